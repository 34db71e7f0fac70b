/*
 * Publishes the memory module's figures as console metrics: each series pairs a reader function
 * with a heap-allocated Figure that says which object and which of its figures to report, and the
 * console calls reader(context) at every scrape, so values are always fresh. Series tables give
 * each series its name, help text, kind and field index, and add_all registers one whole table for
 * one zone, account or space under a single label pair. Every reader returns 0 when the module's
 * statistics call fails.
 */
#include "console/console_metrics.hpp"

#include <string>

#include "console/memory_workload.hpp"
#include "qv_tall.h"
#include "web/metrics.hpp"

namespace vmhost {
namespace {

using qvprof::Metrics;

// What a reader needs: the module object's id and which of its figures.
struct Figure {
  // The zone id, the account number that indexes usage.accounts, or the space id, depending on the
  // reader.
  long id;
  // Index into the reader's local fields array, so each table's field numbers must follow that
  // array's order.
  int field;
};

double zone_figure(void* context) {
  const Figure* f = static_cast<const Figure*>(context);
  qv_tall_pzone_stats_t z{};
  // A zone the module no longer reports yields 0 rather than an error.
  if (qv_get_stats_for_pzone_tall(f->id, &z) != 0) return 0;
  const uint64_t fields[] = {z.free_bytes, z.allocated_bytes, z.defunded_bytes};
  return double(fields[f->field]);
}

double account_figure(void* context) {
  const Figure* f = static_cast<const Figure*>(context);
  qv_tall_account_usage_buffer_t usage{};
  uint64_t size = sizeof usage;
  // Reads every account at once; id picks one, so account 2 reads usage.accounts[2].
  if (qv_pmem_get_account_usage_tall(0, &usage, &size) != 0) return 0;
  const account_usage_t& a = usage.accounts[f->id];
  // fund is what the "committed" series reports.
  const uint64_t fields[] = {a.fund, a.allocated, a.balance};
  return double(fields[f->field]);
}

double space_figure(void* context) {
  const Figure* f = static_cast<const Figure*>(context);
  qv_tall_space_stats_t s{};
  if (qv_get_stats_for_space_tall(f->id, &s) != 0) return 0;
  // The order here fixes SPACE_SERIES' field numbers 0 to 4.
  const uint64_t fields[] = {s.watermark_bytes, s.cached_bytes, s.map_count, s.cache_hits, s.cache_misses};
  return double(fields[f->field]);
}

double pmem_mapped_bytes(void*) {
  qv_tall_pmem_stats_t p{};
  // The return value is not checked; p starts zeroed.
  qv_get_stats_for_pmem_tall(&p);
  return double(p.mapped_bytes);
}

struct Series {
  const char* name;
  const char* help;
  // Chooses add_counter over add_gauge; only monotonic figures are marked true.
  bool counter;
  Metrics::Reader reader;
  int field;
};

const Series ZONE_SERIES[] = {
    {"vmhost_memory_zone_free_bytes", "Bytes on the zone's free list.", false, zone_figure, 0},
    {"vmhost_memory_zone_allocated_bytes", "Bytes of the zone's pages in use.", false, zone_figure, 1},
    {"vmhost_memory_zone_defunded_bytes", "Bytes of the zone's pages whose memory was given back.", false, zone_figure,
     2},
};
const Series ACCOUNT_SERIES[] = {
    {"vmhost_memory_account_committed_bytes", "Bytes committed to the account.", false, account_figure, 0},
    {"vmhost_memory_account_allocated_bytes", "Bytes the account has allocated.", false, account_figure, 1},
    {"vmhost_memory_account_balance_bytes", "Bytes the account may still allocate.", false, account_figure, 2},
};
const Series SPACE_SERIES[] = {
    {"vmhost_memory_space_watermark_bytes", "Highest page handed out in the space.", false, space_figure, 0},
    {"vmhost_memory_space_cached_bytes", "Bytes of freed blocks kept for reuse.", false, space_figure, 1},
    {"vmhost_memory_space_mappings_total", "Mappings made for blocks.", true, space_figure, 2},
    {"vmhost_memory_space_cache_hits_total", "Allocations served from the cache.", true, space_figure, 3},
    {"vmhost_memory_space_cache_misses_total", "Allocations the cache could not serve.", true, space_figure, 4},
};

template <size_t N>
bool add_all(const Series (&series)[N], const char* label, const std::string& value, long id) {
  // One string per call, shared by every series in the table.
  auto* kept = new std::string(value);  // the labels live as long as the registration
  // Null-terminated name/value pair, for example {"zone", "7", nullptr} for zone 7.
  const char* labels[] = {label, kept->c_str(), nullptr};
  for (const Series& s : series) {
    // Allocated once per series and never freed, since the reader receives it at every scrape.
    auto* figure = new Figure{id, s.field};
    bool added = s.counter ? Metrics::add_counter(s.name, s.help, labels, s.reader, figure)
                           : Metrics::add_gauge(s.name, s.help, labels, s.reader, figure);
    // Stops at the first refusal; series already registered stay registered.
    if (!added) return false;
  }
  return true;
}

}  // namespace

bool add_memory_metrics(const MemorySetup& memory) {
  bool ok = Metrics::add_gauge("vmhost_memory_mapped_bytes", "Bytes of physical pages mapped by the module.", nullptr,
                               pmem_mapped_bytes, nullptr);
  // Because of ok &&, nothing further is registered after the first failure.
  for (long zone : memory.zones) ok = ok && add_all(ZONE_SERIES, "zone", std::to_string(zone), zone);
  // The position i pairs a name with an account number, so "heap" reads account 1 and "metadata"
  // account 2.
  for (int i = 0; i < 2; i++)
    ok = ok && add_all(ACCOUNT_SERIES, "account", MemorySetup::ACCOUNT_NAMES[i], MemorySetup::ACCOUNTS[i]);
  return ok && add_all(SPACE_SERIES, "space", MemorySetup::SPACE_NAME, memory.space);
}

}  // namespace vmhost
