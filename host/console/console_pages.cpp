/*
 * Builds the host's console pages: three servlets write XML content that the console frames, each
 * querying its source anew on every request. The overview page queries the memory module's
 * statistics functions, the history page copies the samples kept by MemoryHistory, and the section
 * page reads libscryvo's static tables. add_console_pages registers the pages first, then the
 * metrics series, then the web files, and stops at the first step that fails.
 */
#include "console/console_pages.hpp"

#include <cstdio>

#include "console/console_metrics.hpp"
#include "console/memory_history.hpp"
#include "console/memory_workload.hpp"
#include "console/web_files.hpp"
#include "io/xml.hpp"
#include "qv_tall.h"
#include "scryvo.hpp"
#include "web/web_server.hpp"

namespace vmhost {
namespace {

using qvprof::Privilege;
using qvprof::Request;
using qvprof::Response;
using qvprof::Servlet;
using qvprof::Xml;

const char* const CATEGORY = "Memory module";

// A content writer of a console page: the console frames what it writes.
class ContentServlet : public Servlet {
 public:
  ContentServlet() : Servlet(0, Privilege(1)) {}
};

void write_pmem(Response* r) {
  qv_tall_pmem_stats_t p{};
  qv_get_stats_for_pmem_tall(&p);
  Xml pmem(r, "pmem");
  // Casts pick the leaf overload that prints an unsigned 64-bit value.
  Xml::leaf(r, "map-count", (unsigned long long)p.map_count);
  Xml::leaf(r, "mapped-bytes", (unsigned long long)p.mapped_bytes);
  Xml::leaf(r, "unmapped-bytes", (unsigned long long)p.unmapped_bytes);
  // Signed here, since these two calls return signed values.
  Xml::leaf(r, "total-mapped-bytes", (long long)qv_get_total_mapped_size_tall());
  Xml::leaf(r, "internal-usage-bytes", (long long)qv_get_internal_usage_tall());
}

void write_zones(Response* r, const MemorySetup& memory) {
  Xml zones(r, "zones");
  for (long id : memory.zones) {
    qv_tall_pzone_stats_t z{};
    // A zone whose statistics call fails is left out, not written with zeros.
    if (qv_get_stats_for_pzone_tall(id, &z) != 0) continue;
    Xml zone(r, "zone");
    Xml::leaf(r, "id", id);
    Xml::leaf(r, "free-bytes", (unsigned long long)z.free_bytes);
    Xml::leaf(r, "allocated-bytes", (unsigned long long)z.allocated_bytes);
    Xml::leaf(r, "allocated-low-bytes", (unsigned long long)z.allocated_low_bytes);
    Xml::leaf(r, "allocated-high-bytes", (unsigned long long)z.allocated_high_bytes);
    Xml::leaf(r, "defunded-bytes", (unsigned long long)z.defunded_bytes);
  }
}

void write_accounts(Response* r) {
  qv_tall_account_usage_buffer_t usage{};
  uint64_t size = sizeof usage;
  // The result is not checked; usage starts zeroed, so a failed call shows zeros.
  qv_pmem_get_account_usage_tall(0, &usage, &size);
  Xml accounts(r, "accounts");
  for (int i = 0; i < 2; i++) {
    const int id = MemorySetup::ACCOUNTS[i];
    // Indexed by the module's account number, not by i.
    const account_usage_t& a = usage.accounts[id];
    Xml account(r, "account");
    Xml::leaf(r, "id", id);
    Xml::leaf(r, "name", MemorySetup::ACCOUNT_NAMES[i]);
    Xml::leaf(r, "committed-bytes", (unsigned long long)a.fund);
    Xml::leaf(r, "allocated-bytes", (unsigned long long)a.allocated);
    Xml::leaf(r, "allocated-max-bytes", (unsigned long long)a.allocated_max);
    Xml::leaf(r, "balance-bytes", (unsigned long long)a.balance);
    Xml::leaf(r, "balance-min-bytes", (unsigned long long)a.balance_min);
    Xml::leaf(r, "balance-max-bytes", (unsigned long long)a.balance_max);
  }
}

void write_spaces(Response* r, const MemorySetup& memory) {
  qv_tall_space_stats_t s{};
  Xml spaces(r, "spaces");
  // spaces is opened before the query, so a failed query leaves an empty spaces element.
  if (qv_get_stats_for_space_tall(memory.space, &s) != 0) return;
  Xml space(r, "space");
  Xml::leaf(r, "id", memory.space);
  Xml::leaf(r, "name", MemorySetup::SPACE_NAME);
  Xml::leaf(r, "map-count", (unsigned long long)s.map_count);
  Xml::leaf(r, "map-stomp-count", (unsigned long long)s.map_stomp_count);
  Xml::leaf(r, "premap-reuse-count", (unsigned long long)s.premap_reuse_count);
  Xml::leaf(r, "watermark-bytes", (unsigned long long)s.watermark_bytes);
  Xml::leaf(r, "cached-bytes", (unsigned long long)s.cached_bytes);
  Xml::leaf(r, "cache-hits", (unsigned long long)s.cache_hits);
  Xml::leaf(r, "cache-misses", (unsigned long long)s.cache_misses);
  // Both kinds of flush are reported as one total.
  Xml::leaf(r, "cache-flushes", (unsigned long long)(s.cache_flushes + s.cache_full_flushes));
}

class MemoryOverviewServlet : public ContentServlet {
 public:
  explicit MemoryOverviewServlet(const MemorySetup& memory) : _memory(memory) {}
  void service(Request*, Response* r) override {
    Xml::leaf(r, "title", "Memory module");
    Xml module(r, "memory-module");
    write_pmem(r);
    write_zones(r, _memory);
    write_accounts(r);
    write_spaces(r, _memory);
  }

 private:
  // Held by reference: the MemorySetup must outlive the servlet.
  const MemorySetup& _memory;
};

// The chart's vertical scale: the largest value rounded up to 16 MiB.
uint64_t chart_scale(const MemoryHistory::Sample* samples, int count) {
  // 16 MiB.
  const uint64_t step = uint64_t(16) << 20;
  // Starts at one step, so an empty or all-small history still gets a 16 MiB scale.
  uint64_t top = step;
  for (int i = 0; i < count; i++)
    for (int a = 0; a < MemoryHistory::ACCOUNTS; a++)
      if (samples[i].committed[a] > top) top = samples[i].committed[a];
  // Rounds up to a multiple of step: a top of 40 MiB gives (40 + 15) / 16 * 16 = 48 MiB, while
  // exactly 32 MiB stays 32 MiB.
  return (top + step - 1) / step * step;
}

class MemoryHistoryServlet : public ContentServlet {
 public:
  explicit MemoryHistoryServlet(const MemoryHistory& history) : _history(history) {}
  void service(Request*, Response* r) override {
    // 600 samples of 40 bytes each, about 24 KB, kept off the stack; thread_local gives each
    // serving thread its own buffer, so concurrent requests do not overwrite each other.
    static thread_local MemoryHistory::Sample samples[MemoryHistory::CAPACITY];
    // Copies under the history's lock, so writing the page never holds it.
    const int count = _history.snapshot(samples);
    Xml::leaf(r, "title", "Memory history");
    Xml history(r, "memory-history");
    Xml::leaf(r, "window-seconds", MemoryHistory::CAPACITY);
    // The oldest sample's time; each point's seconds below count from it.
    Xml::leaf(r, "first-seconds", (long long)(count > 0 ? samples[0].seconds : 0));
    Xml::leaf(r, "scale-bytes", (unsigned long long)chart_scale(samples, count));
    // a is a position 0 or 1, matching ACCOUNT_NAMES because serve builds MemoryHistory from
    // MemorySetup::ACCOUNTS in that same order.
    for (int a = 0; a < MemoryHistory::ACCOUNTS; a++) {
      write_series(r, a, "committed", samples, count);
      write_series(r, a, "allocated", samples, count);
    }
  }

 private:
  static void write_series(Response* r, int account, const char* kind, const MemoryHistory::Sample* samples,
                           int count) {
    Xml series(r, "series");
    Xml::leaf(r, "account", MemorySetup::ACCOUNT_NAMES[account]);
    Xml::leaf(r, "kind", kind);
    // Only the two kinds passed above reach here, and just "committed" starts with 'c'.
    const bool committed = kind[0] == 'c';
    for (int i = 0; i < count; i++) {
      Xml point(r, "point");
      Xml::leaf(r, "seconds", (long long)(samples[i].seconds - samples[0].seconds));
      Xml::leaf(r, "bytes",
                (unsigned long long)(committed ? samples[i].committed[account] : samples[i].allocated[account]));
    }
  }

  // Held by reference: the history must outlive the servlet.
  const MemoryHistory& _history;
};

class SectionTableServlet : public ContentServlet {
 public:
  void service(Request*, Response* r) override {
    Xml::leaf(r, "title", "Section types");
    Xml table(r, "section-types");
    // Prints the four version parts dotted, major first.
    Xml::leaff(r, "current-version", "%lu.%lu.%lu.%lu", (unsigned long)Scryvo::_current_sw_ver.major,
               (unsigned long)Scryvo::_current_sw_ver.minor, (unsigned long)Scryvo::_current_sw_ver.micro,
               (unsigned long)Scryvo::_current_sw_ver.patch);
    Xml sections(r, "sections");
    // Bounded by both the table's count and the array size, so a count above SECTION_TYPES never
    // reads past the array.
    for (uint64_t i = 0; i < Scryvo::_section_types_cnt && i < Scryvo::SECTION_TYPES; i++) {
      const Scryvo::SECTION_CONSTANTS_T& c = Scryvo::_constants_by_type[i];
      Xml section(r, "section");
      Xml::leaf(r, "type", int(c.type));
      Xml::leaf(r, "name", c.name);
      Xml::leaf(r, "constant", int(c.constant));
      Xml::leaf(r, "words", int(c.words[1]));
    }
  }
};

}  // namespace

bool add_console_pages(qvprof::WebServer* console, const MemorySetup& memory, const MemoryHistory& history,
                       const std::string& web_dir) {
  console->add_web_servlet("/memory", CATEGORY, "Overview", "shared", new MemoryOverviewServlet(memory));
  console->add_web_servlet("/memory/history", CATEGORY, "History", "shared", new MemoryHistoryServlet(history));
  console->add_web_servlet("/scryvo/sections", "Monitoring", "Section types", "shared", new SectionTableServlet());
  // Pages added above stay registered when this fails.
  if (!add_memory_metrics(memory)) {
    std::fprintf(stderr, "vmhost: the console refused the memory module's metrics\n");
    return false;
  }
  // The last step, so its result is the function's result.
  return add_web_files(console, web_dir, "vmhost");
}

}  // namespace vmhost
