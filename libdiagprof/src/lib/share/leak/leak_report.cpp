// The leak reports: sites collected from the live table by type and filter,
// sorted by a key, written as XML (paged, with totals per type), as text, or
// as folded stacks for flame-graph tools. Sites keep changing while they are
// written; each one is copied word by word, with its threads' counts summed,
// before it is shown. Only claimed sites are visited, through the table's
// list of them, so a report touches no slot that was never used.
#include <cxxabi.h>
#include <stdlib.h>

#include "io/xml.hpp"
#include "leak/leak.hpp"
#include "leak/leak_atomic.hpp"
#include "leak/leak_threads.hpp"
#include "leak/leak_views.hpp"
#include "os_posix.hpp"
#include "util.hpp"

namespace qvprof {

namespace {

// NAME_SIZE is the buffer size for resolved frame names. COUNTERS is the number of consecutive
// counters, starting at alloc_count, that add_totals reads as one array.
const int NAME_SIZE = 128;
const int COUNTERS = 6;

// Counters per site number in the sums: alloc and dealloc counts and bytes.
const int SUMMED = 4;

// A site's words and its summed counters.
LeakSite counted_copy(const LeakSite* site, const unsigned long* counts) {
  // Copies every word of the live site through leak_load, then overwrites the four per-thread
  // counters with the summed values passed in.
  LeakSite copy;
  const unsigned long* from = &site->state;
  unsigned long* to = &copy.state;
  for (unsigned long i = 0; i < sizeof(LeakSite) / sizeof(unsigned long); i++) to[i] = leak_load(&from[i]);
  copy.alloc_count = counts[0];
  copy.alloc_bytes = counts[1];
  copy.dealloc_count = counts[2];
  copy.dealloc_bytes = counts[3];
  return copy;
}

// The function that holds the address; "?" style fallbacks are the
// caller's.
bool frame_name(unsigned long frame, char* buffer) { return leak_frame_name(frame, buffer, NAME_SIZE); }

// Released bytes are subtracted as well: 1000 allocated, 200 freed and 100 released give 700.
unsigned long live_bytes(const LeakSite* site) { return site->alloc_bytes - site->dealloc_bytes - site->release_bytes; }

// TYPE_ALL accepts any state at or above TYPE_MALLOC, so states below it are never reported; any
// other type must match the state exactly.
bool in_report(unsigned long state, int type) {
  return type == Leak::TYPE_ALL ? state >= Leak::TYPE_MALLOC : state == static_cast<unsigned long>(type);
}

// Adds the six counters in this order: alloc count, alloc bytes, dealloc count, dealloc bytes,
// release count, release bytes. write_totals reads them in the same order.
void add_totals(const LeakSite& site, unsigned long* totals) {
  const unsigned long* counters = &site.alloc_count;
  for (int i = 0; i < COUNTERS; i++) totals[i] += counters[i];
}

}  // namespace

namespace {
bool keeps_live(const LeakSite* site) { return site->alloc_count != site->dealloc_count; }
bool keeps_never_freed(const LeakSite* site) { return site->dealloc_count == 0; }
bool keeps_all(const LeakSite*) { return true; }
}  // namespace

// Filter 1 keeps sites with live allocations and 2 keeps sites that were never freed; any other
// id, 0 included, keeps every site.
LeakSite::Filter LeakSite::filt_by_id(int id) {
  if (id == 1) return keeps_live;
  if (id == 2) return keeps_never_freed;
  return keeps_all;
}

namespace {
unsigned long key_live_count(const LeakSite* s) { return s->alloc_count - s->dealloc_count; }
unsigned long key_alloc_bytes(const LeakSite* s) { return s->alloc_bytes; }
unsigned long key_alloc_count(const LeakSite* s) { return s->alloc_count; }
unsigned long key_dealloc_bytes(const LeakSite* s) { return s->dealloc_bytes; }
unsigned long key_dealloc_count(const LeakSite* s) { return s->dealloc_count; }
unsigned long key_release_bytes(const LeakSite* s) { return s->release_bytes; }
unsigned long key_release_count(const LeakSite* s) { return s->release_count; }

const LeakSite::SortKey SORT_KEYS[] = {key_live_count,    key_alloc_bytes,   key_alloc_count,  key_dealloc_bytes,
                                       key_dealloc_count, key_release_bytes, key_release_count};
}  // namespace

// Sort ids 1 to 7 select from SORT_KEYS; every other id, 0 included, sorts by live bytes.
LeakSite::SortKey LeakSite::cmp_by_id(int id) {
  if (id >= 1 && id <= 7) return SORT_KEYS[id - 1];
  return live_bytes;
}

// The comparison is reversed, so larger keys sort first. Equal keys return 0, and qsort gives no
// fixed order among them.
int LeakSiteRef::cmp(const void* a, const void* b) {
  unsigned long x = static_cast<const LeakSiteRef*>(a)->key, y = static_cast<const LeakSiteRef*>(b)->key;
  return x < y ? 1 : (x > y ? -1 : 0);
}

// Returns one row of SUMMED counters per site number, with the row for number k starting at k *
// SUMMED, summed over every registered thread. Chunks a thread has not yet published are skipped.
// The caller frees the result with Memory::free.
unsigned long* Leak::sum_counts(unsigned long* sites) const {
  unsigned long n = site_count();
  if (n > SITE_SLOTS) n = SITE_SLOTS;
  unsigned long* sums = static_cast<unsigned long*>(Memory::calloc(n + 1, SUMMED * sizeof(unsigned long)));
  if (sums == nullptr) return nullptr;
  for (const LeakThread* thread = LeakThread::first(); thread != nullptr; thread = thread->next) {
    for (unsigned long chunk = 0; chunk * LeakThread::CHUNK_SITES < n; chunk++) {
      const LeakCounts* counts = __atomic_load_n(&thread->chunks[chunk], __ATOMIC_ACQUIRE);
      if (counts == nullptr) continue;
      unsigned long first = chunk * LeakThread::CHUNK_SITES;
      for (unsigned long i = 0; i < LeakThread::CHUNK_SITES && first + i < n; i++) {
        unsigned long* sum = &sums[(first + i) * SUMMED];
        sum[0] += leak_load(&counts[i].alloc_count);
        sum[1] += leak_load(&counts[i].alloc_bytes);
        sum[2] += leak_load(&counts[i].dealloc_count);
        sum[3] += leak_load(&counts[i].dealloc_bytes);
      }
    }
  }
  *sites = n;
  return sums;
}

// Copies and filters the claimed sites, then returns references sorted by key. room starts at the
// next power of two of the site count, but no lower than min_room, and doubles whenever it fills.
// On any allocation failure everything is freed and null is returned; otherwise the caller owns
// both refs and *sums_out.
LeakSiteRef* Leak::collect(int type, int filter, int sort, unsigned long* count, unsigned long min_room,
                           unsigned long totals[][6], unsigned long** sums_out) {
  LeakSite::Filter keep = LeakSite::filt_by_id(filter);
  LeakSite::SortKey key = LeakSite::cmp_by_id(sort);
  unsigned long sites = 0;
  unsigned long* sums = sum_counts(&sites);
  if (sums == nullptr) return nullptr;
  unsigned long room = next_power_of_2(static_cast<unsigned int>(sites));
  if (room < min_room) room = min_room;
  LeakSiteRef* refs = static_cast<LeakSiteRef*>(Memory::alloc(room * sizeof(LeakSiteRef)));
  if (refs == nullptr) {
    Memory::free(sums);
    return nullptr;
  }
  unsigned long n = 0;
  for (unsigned long number = 0; number < sites; number++) {
    // _claimed[number] holds the slot plus one, or 0 while the number is unclaimed.
    unsigned long slot = __atomic_load_n(&_claimed[number], __ATOMIC_ACQUIRE);
    if (slot == 0 || !in_report(leak_state(&_sites[slot - 1].state), type)) continue;
    const unsigned long* counts = &sums[number * SUMMED];
    LeakSite site = counted_copy(&_sites[slot - 1], counts);
    if (site.number != number) continue;  // cleared and claimed again meanwhile
    // Totals are added before the filter runs, so they cover every site of the type, not only the
    // ones listed.
    if (totals != nullptr) add_totals(site, totals[site.state - TYPE_MALLOC]);
    if (!keep(&site)) continue;
    if (n == room) {
      LeakSiteRef* grown = static_cast<LeakSiteRef*>(Memory::realloc(refs, 2 * room * sizeof(LeakSiteRef)));
      if (grown == nullptr) {
        Memory::free(refs);
        Memory::free(sums);
        return nullptr;
      }
      refs = grown;
      room *= 2;
    }
    // The key comes from the copy taken now, so the sort order stays fixed while the live counters
    // keep changing.
    refs[n++] = {&_sites[slot - 1], key(&site), counts};
  }
  qsort(refs, n, sizeof(LeakSiteRef), LeakSiteRef::cmp);
  *count = n;
  *sums_out = sums;
  return refs;
}

// Counts leading non-zero frames, up to the smaller of RPC_CNT and MAX_FRAMES.
int LeakSite::frames_in_use() const {
  int limit = RPC_CNT < MAX_FRAMES ? RPC_CNT : MAX_FRAMES;
  int n = 0;
  while (n < limit && frames[n] != 0) n++;
  return n;
}

// Sorts by live bytes (sort 0) and passes each visitor a fresh copy with the counts summed during
// collect, plus the site's slot index. It returns false only when memory runs out.
bool Leak::each_site(int type, int filter, SiteVisitor each, void* context) {
  unsigned long count = 0, *counts = nullptr;
  LeakSiteRef* refs = collect(type, filter, 0, &count, 1, nullptr, &counts);
  if (refs == nullptr) return false;
  for (unsigned long i = 0; i < count; i++)
    each(counted_copy(refs[i].site, refs[i].counts), refs[i].site - _sites, context);
  Memory::free(refs);
  Memory::free(counts);
  return true;
}

// Sums a single site's row. number >> CHUNK_BITS picks the chunk and the masked low bits pick the
// entry, which relies on CHUNK_SITES being 1 << CHUNK_BITS.
LeakSite Leak::figures(const LeakSite* site) const {
  unsigned long counts[SUMMED] = {};
  unsigned long number = leak_load(&site->number);
  for (const LeakThread* thread = LeakThread::first(); thread != nullptr; thread = thread->next) {
    const LeakCounts* chunk = __atomic_load_n(&thread->chunks[number >> LeakThread::CHUNK_BITS], __ATOMIC_ACQUIRE);
    if (chunk == nullptr) continue;
    const LeakCounts& own = chunk[number & (LeakThread::CHUNK_SITES - 1)];
    counts[0] += leak_load(&own.alloc_count);
    counts[1] += leak_load(&own.alloc_bytes);
    counts[2] += leak_load(&own.dealloc_count);
    counts[3] += leak_load(&own.dealloc_bytes);
  }
  return counted_copy(site, counts);
}

namespace {

void write_totals(Response* response, int type, const unsigned long* sums, unsigned long dealloc_misses,
                  unsigned long release_misses) {
  Xml element(response, "leak-type-totals");
  Xml::leaf(response, "type", Leak::type_to_name(type));
  Xml::leaf(response, "alloc-count", sums[0]);
  Xml::leaf(response, "alloc-bytes", sums[1]);
  Xml::leaf(response, "dealloc-count", sums[2]);
  Xml::leaf(response, "dealloc-bytes", sums[3]);
  Xml::leaf(response, "dealloc-miss-count", dealloc_misses);
  Xml::leaf(response, "release-count", sums[4]);
  Xml::leaf(response, "release-bytes", sums[5]);
  Xml::leaf(response, "release-miss-count", release_misses);
}

void write_pagination(Response* response, int start, int stride, unsigned long count) {
  Xml pagination(response, "pagination");
  Xml::leaf(response, "start", start);
  Xml::leaf(response, "stride", stride);
  Xml::leaf(response, "count", count);
}

}  // namespace

void Leak::sites_to_xml(Response* response, int type, int filter, int sort, int start, int stride) {
  MutexLocker locker(_lock);
  // One row per type from TYPE_MALLOC to TYPE_MMAP_4K, filled by collect.
  unsigned long sums[3][6] = {};
  unsigned long count = 0, *counts = nullptr;
  LeakSiteRef* refs = collect(type, filter, sort, &count, 8, sums, &counts);
  if (refs == nullptr) {
    Xml::leaf(response, "error", "Out of memory");
    return;
  }
  Xml sites(response, "leak-sites");
  write_pagination(response, start, stride, count);
  {
    Xml totals(response, "leak-totals");
    for (int t = TYPE_MALLOC; t <= TYPE_MMAP_4K; t++) {
      bool selected = type == TYPE_ALL || type == t;
      // Totals are written for every type, but miss counts only for the selected types; the others
      // show 0.
      write_totals(response, t, sums[t - TYPE_MALLOC], selected ? dealloc_misses(t) : 0,
                   selected ? release_misses(t) : 0);
    }
  }
  // start is 1-based and the last index is clamped to count. For example, start 11, stride 10 and
  // count 15 write sites 11 to 15, taken from refs[10] to refs[14].
  long last = static_cast<long>(start) + stride - 1;
  if (last > static_cast<long>(count)) last = static_cast<long>(count);
  for (long i = start; i <= last; i++) {
    const LeakSiteRef& ref = refs[i - 1];
    counted_copy(ref.site, ref.counts).to_xml(response, ref.site - _sites);
  }
  Memory::free(refs);
  Memory::free(counts);
}

void Leak::sites_to_txt(Response* response, int type, int filter, int sort) {
  dump_sites(response, type, filter, sort, &LeakSite::to_txt);
}

void Leak::sites_to_folded(Response* response, int type, int filter, int sort) {
  dump_sites(response, type, filter, sort, &LeakSite::to_folded);
}

// Every collected site in order, in a chunked plain-text answer.
void Leak::dump_sites(Response* response, int type, int filter, int sort, SiteWriter writer) {
  // The text and folded output lists every collected site; there is no paging.
  MutexLocker locker(_lock);
  unsigned long count = 0, *counts = nullptr;
  LeakSiteRef* refs = collect(type, filter, sort, &count, 1, nullptr, &counts);
  if (refs == nullptr) {
    response->internal_server_error();
    return;
  }
  response->ok("text/plain", -1);
  response->end_header();
  // In sampling mode a header line warns that the figures below are scaled estimates.
  if (sampling())
    response->print("# estimates: one heap allocation sampled per %lu bytes, counts and bytes scaled\n\n",
                    sample_bytes());
  for (unsigned long i = 0; i < count; i++) {
    LeakSite site = counted_copy(refs[i].site, refs[i].counts);
    (site.*writer)(response);
  }
  Memory::free(refs);
  Memory::free(counts);
}

void LeakSite::to_xml(Response* response, long id) const {
  const LeakSite& site = *this;
  Xml element(response, "leak-site");
  Xml::leaf(response, "id", id);
  Xml::leaf(response, "type", Leak::type_to_name(static_cast<int>(site.state)));
  write_site_counts(response, site);
  Xml frames(response, "frames");
  int n = site.frames_in_use();
  // A site with no frames still gets one frame element, with an empty rpc and a placeholder name.
  if (n == 0) {
    Xml frame(response, "frame");
    Xml::leaf(response, "rpc", "");
    Xml::leaf(response, "name", "no frames available");
  }
  char name[NAME_SIZE];
  for (int i = 0; i < n; i++) {
    Xml frame(response, "frame");
    Xml::leaff(response, "rpc", "0x%lx", site.frames[i]);
    // The name element is omitted when the address does not resolve.
    if (frame_name(site.frames[i], name)) Xml::leaf(response, "name", name);
  }
}

void LeakSite::to_txt(Response* response) const {
  const LeakSite& site = *this;
  // Heap sites are labelled malloc and free, all others mmap and munmap. "Used" here is alloc
  // minus dealloc, without subtracting released bytes.
  bool heap = site.state == static_cast<unsigned long>(Leak::TYPE_MALLOC);
  response->print("Used: %llu (%llu), %s: %llu (%llu), %s: %llu (%llu)\n",
                  (unsigned long long)(site.alloc_bytes - site.dealloc_bytes),
                  (unsigned long long)(site.alloc_count - site.dealloc_count), heap ? "malloc" : "mmap",
                  (unsigned long long)site.alloc_bytes, (unsigned long long)site.alloc_count, heap ? "free" : "munmap",
                  (unsigned long long)site.dealloc_bytes, (unsigned long long)site.dealloc_count);
  char name[NAME_SIZE];
  for (int i = 0, n = site.frames_in_use(); i < n; i++)
    response->print("\t* %s (0x%lx)\n", frame_name(site.frames[i], name) ? name : "?", site.frames[i]);
  response->print("\n");
}

// Frame names may hold spaces (argument lists) but not the separator.
void LeakSite::to_folded(Response* response) const {
  const LeakSite& site = *this;
  char name[NAME_SIZE];
  int n = site.frames_in_use();
  if (n == 0) response->print("[no frames]");
  // Frames are printed from the last stored to the first, joined by ';'. An unresolved frame
  // prints as its hex address.
  for (int i = n - 1; i >= 0; i--) {
    if (!frame_name(site.frames[i], name)) snprintf(name, sizeof name, "0x%lx", site.frames[i]);
    for (char* c = name; *c != '\0'; c++)
      if (*c == ';' || *c == '\n') *c = ' ';
    response->print("%s%s", name, i == 0 ? "" : ";");
  }
  // The line ends with the site's live bytes, for example "a;b;c 4096".
  response->print(" %llu\n", (unsigned long long)live_bytes(&site));
}

}  // namespace qvprof
