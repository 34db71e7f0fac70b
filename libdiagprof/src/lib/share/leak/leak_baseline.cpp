// The leak baseline and the pages that show growth. The baseline is a side
// table keyed by site id holding what each site had at that moment; a site's
// first frame and kind are kept too, so that a slot reused by another stack
// after a reset counts as new instead of showing a bogus difference.
#include "leak/leak_baseline.hpp"

#include <algorithm>
#include <mutex>

#include "io/http_request.hpp"
#include "io/xml.hpp"

namespace qvprof {

namespace {

// What a site had when the baseline was taken. A site with no frames keeps 0 as its first frame,
// so two frameless sites of the same type and id still compare equal.
struct Kept {
  int type;
  unsigned long first_frame;
  unsigned long live_bytes, live_count, alloc_bytes, alloc_count;
};

// Guards both the map pointer and the time. take() builds the new map before locking, so readers
// wait only for the swap.
std::mutex baseline_mutex;
std::unordered_map<unsigned long, Kept>* baseline = nullptr;
time_t baseline_time = 0;

// Upper bound for page_of, so that start plus stride stays within a 32-bit int.
const int MAX_INT = 2147483647;

}  // namespace

// Copies the sites of all types with filter 0. If the copy fails, the old baseline is left as it
// was and false is returned. The map reserves twice the site count in buckets so the inserts do
// not rehash.
bool LeakBaseline::take() {
  std::vector<LeakSiteCopy> sites;
  if (!leak_copy_sites(Leak::TYPE_ALL, 0, &sites)) return false;
  auto* kept = new std::unordered_map<unsigned long, Kept>(sites.size() * 2);
  for (const LeakSiteCopy& s : sites)
    (*kept)[s.id] = {s.type,       s.frame_count > 0 ? s.frames[0] : 0, s.live_bytes(), s.live_count(), s.alloc_bytes,
                     s.alloc_count};
  // The old map is deleted only under the lock, so no growth() call can be reading it at that
  // moment.
  std::lock_guard<std::mutex> lock(baseline_mutex);
  delete baseline;
  baseline = kept;
  baseline_time = time(nullptr);
  return true;
}

// Afterwards taken_at() answers 0, which each page treats as no baseline.
void LeakBaseline::drop() {
  std::lock_guard<std::mutex> lock(baseline_mutex);
  delete baseline;
  baseline = nullptr;
  baseline_time = 0;
}

time_t LeakBaseline::taken_at() {
  std::lock_guard<std::mutex> lock(baseline_mutex);
  return baseline_time;
}

// Counts only grow while a table records; fewer allocations than at the
// baseline means the table was cleared since, and the site started afresh.
LeakGrowth LeakBaseline::growth(const LeakSiteCopy& site) {
  // The site's current totals, returned whenever no comparable baseline entry exists.
  LeakGrowth all = {static_cast<long>(site.live_bytes()), static_cast<long>(site.live_count()),
                    static_cast<long>(site.alloc_bytes), static_cast<long>(site.alloc_count)};
  std::lock_guard<std::mutex> lock(baseline_mutex);
  if (baseline == nullptr) return all;
  auto found = baseline->find(site.id);
  if (found == baseline->end()) return all;
  const Kept& then = found->second;
  unsigned long first_frame = site.frame_count > 0 ? site.frames[0] : 0;
  // Example: the baseline held alloc_count 50 and the site now has 30. The table was cleared
  // since, so the full 30 is returned instead of -20.
  if (then.type != site.type || then.first_frame != first_frame || then.alloc_count > site.alloc_count) return all;
  // Live values may come out negative when frees outran allocations. For example, 1000 live bytes
  // then and 400 now gives -600.
  return {all.live_bytes - static_cast<long>(then.live_bytes), all.live_count - static_cast<long>(then.live_count),
          all.alloc_bytes - static_cast<long>(then.alloc_bytes), all.alloc_count - static_cast<long>(then.alloc_count)};
}

// The baseline is taken, and the caller is sent back to the page it came from so the growth
// columns show up.
void SetLeakBaselineServlet::service(Request*, Response* response) {
  LeakBaseline::take();
  response->redirect_to_referer();
}

namespace {

// The key is computed once per site, so the sort does not call growth(), and lock the mutex, for
// every comparison.
struct Row {
  const LeakSiteCopy* site;
  LeakGrowth growth;
  __int128 key;
};

// Codes 1 to 7 select a raw counter and the two growth codes select growth. Any other value, 0
// included, sorts by live bytes. __int128 holds both the unsigned and the signed counters without
// changing their sign.
__int128 sort_key(const LeakSiteCopy& s, const LeakGrowth& g, int sort) {
  switch (sort) {
    case 1:
      return s.live_count();
    case 2:
      return s.alloc_bytes;
    case 3:
      return s.alloc_count;
    case 4:
      return s.dealloc_bytes;
    case 5:
      return s.dealloc_count;
    case 6:
      return s.release_bytes;
    case 7:
      return s.release_count;
    case LeakSitesPageServlet::SORT_GROWTH_BYTES:
      return g.live_bytes;
    case LeakSitesPageServlet::SORT_GROWTH_COUNT:
      return g.live_count;
    default:
      return s.live_bytes();
  }
}

// A site without frames still gets one frame element, with an empty rpc and a placeholder name.
void write_frames(Response* response, const LeakSiteCopy& site, LeakFrameNames* names) {
  Xml frames(response, "frames");
  if (site.frame_count == 0) {
    Xml frame(response, "frame");
    Xml::leaf(response, "rpc", "");
    Xml::leaf(response, "name", "no frames available");
  }
  for (int i = 0; i < site.frame_count; i++) {
    Xml frame(response, "frame");
    Xml::leaff(response, "rpc", "0x%lx", site.frames[i]);
    Xml::leaf(response, "name", names->name(site.frames[i]).c_str());
  }
}

void write_site(Response* response, const Row& row, LeakFrameNames* names) {
  const LeakSiteCopy& s = *row.site;
  Xml element(response, "leak-site");
  Xml::leaf(response, "id", static_cast<long>(s.id));
  Xml::leaf(response, "type", Leak::type_to_name(s.type));
  write_site_counts(response, s);
  Xml::leaf(response, "growth-bytes", row.growth.live_bytes);
  Xml::leaf(response, "growth-count", row.growth.live_count);
  write_frames(response, s, names);
}

// start is 1-based, and stride is the number of rows to show.
struct Page {
  long start;
  long stride;
};

// The same paging as the tracker's report: from 1, 100 by default, all when
// the stride is negative.
Page page_of(const Request* request) {
  // Examples: start 0 and stride 0 become {1, 100}. Stride -1 becomes {1, MAX_INT-1}. Start
  // 2147483600 with stride 100 is cut to stride 47.
  Page page = {request->int32_parameter_by_name("start"), request->int32_parameter_by_name("stride")};
  if (page.start < 1) page.start = 1;
  if (page.stride == 0) page.stride = 100;
  if (page.stride < 0) page = {1, MAX_INT - 1};
  if (page.start + page.stride > MAX_INT) page.stride = MAX_INT - page.start;
  return page;
}

// Formats a time as UTC into a fixed 64-byte buffer. gmtime_r keeps it independent of other
// threads' calls.
struct UtcText {
  char text[64];
  explicit UtcText(time_t when) {
    struct tm utc;
    gmtime_r(&when, &utc);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  }
};

}  // namespace

// The growth section is appended after the tracker's own report. It is written only when a
// baseline exists, tracking is on, and the request does not name a single site.
void LeakSitesPageServlet::service(Request* request, Response* response) {
  _report->service(request, response);
  time_t taken = LeakBaseline::taken_at();
  if (taken == 0 || !leak_tracking() || request->parameter_index("id") >= 0) return;
  std::vector<LeakSiteCopy> sites;
  if (!leak_copy_sites(leak_request_type(request), request->int32_parameter_by_name("show"), &sites)) return;
  int sort = request->int32_parameter_by_name("sort");
  std::vector<Row> rows;
  rows.reserve(sites.size());
  for (const LeakSiteCopy& s : sites) {
    LeakGrowth g = LeakBaseline::growth(s);
    rows.push_back({&s, g, sort_key(s, g, sort)});
  }
  // Sorted in descending order. stable_sort keeps sites with equal keys in the order they were
  // copied.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.key > b.key; });
  Page page = page_of(request);
  Xml growth(response, "leak-growth");
  Xml::leaf(response, "baseline-time", UtcText(taken).text);
  Xml::leaf(response, "baseline-seconds", static_cast<long>(taken));
  {
    Xml pagination(response, "pagination");
    Xml::leaf(response, "start", page.start);
    Xml::leaf(response, "stride", page.stride);
    Xml::leaf(response, "count", static_cast<unsigned long>(rows.size()));
  }
  LeakFrameNames names;
  // The page is clamped to the row count, so a start past the end writes no rows. Rows are
  // numbered from 1, hence rows[i - 1].
  long last = std::min(page.start + page.stride - 1, static_cast<long>(rows.size()));
  for (long i = page.start; i <= last; i++) write_site(response, rows[i - 1], &names);
}

// The tracking state is read before the report runs, and that earlier reading decides whether the
// summary line is printed.
void LeakSitesTextPageServlet::service(Request* request, Response* response) {
  bool answered = leak_tracking();
  _report->service(request, response);
  time_t taken = LeakBaseline::taken_at();
  if (!answered || taken == 0) return;
  std::vector<LeakSiteCopy> sites;
  leak_copy_sites(leak_request_type(request), request->int32_parameter_by_name("show"), &sites);
  long bytes = 0, count = 0;
  for (const LeakSiteCopy& s : sites) {
    LeakGrowth g = LeakBaseline::growth(s);
    bytes += g.live_bytes;
    count += g.live_count;
  }
  // The sums are over every copied site. %+ld always prints a sign, so shrinkage shows as a
  // negative number.
  response->print("Baseline: %s; live since then: %+ld bytes in %+ld allocations\n", UtcText(taken).text, bytes, count);
}

}  // namespace qvprof
