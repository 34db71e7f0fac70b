/*
 * Keeps the table of zones and the shared page-count setup, and sends each page operation to the
 * zone whose id that page's record carries. add_zone validates the request and builds the
 * allocator and zone record outside the lock. Under the mutex it then claims the zone's pages and
 * publishes the zone. Commit, recommit and uncommit requests are first split among zones in
 * proportion to what each can give. spread_rest then asks zones in id order for any shortfall.
 * Per-page queries end the process for a page without a record.
 */
#include "pmem/pmem_pageManager.hpp"

#include <cerrno>
#include <cstdio>
#include <new>

#include "pmem/pmem_backingStorage.hpp"
#include "utils/errno_keeper.hpp"
#include "utils/internalMemoryUsage.hpp"
#include "utils/log.hpp"
#include "utils/mutex_locker.hpp"

std::atomic<PMEM_PageZone*> PMEM_PageManager::_zones[max_zones];
std::atomic<uint8_t> PMEM_PageManager::_num_zones{0};
uint64_t PMEM_PageManager::_total_pages = 0;
uint64_t PMEM_PageManager::_initial_funding_pages = 0;
bool PMEM_PageManager::_initialized = false;
pthread_mutex_t PMEM_PageManager::_mutex = PTHREAD_MUTEX_INITIALIZER;

int PMEM_PageManager::initialize(uint64_t total_pages, uint64_t initial_pages, bool prefund) {
  if (pthread_mutex_init(&_mutex, nullptr) != 0) return -1;
  _total_pages = total_pages;
  // Without prefund the budget is capped at default_initial_funding_pages: initial_pages 100 gives
  // 32, while prefund keeps 100. add_zone takes each zone's funding from this one budget, so later
  // zones get only what earlier ones left.
  _initial_funding_pages =
      prefund ? initial_pages
              : (initial_pages < default_initial_funding_pages ? initial_pages : default_initial_funding_pages);
  int result = PMEM_PageInfo::initialize(total_pages, prefund);
  // Set only on success; validate_new_zone refuses every zone until then.
  if (result == 0) _initialized = true;
  return result;
}

namespace {

// Says why a zone is refused (when there is something to say) and fails with error.
FailureResult refuse_zone(const char* message, int error) {
  if (message != nullptr) log(QV_TALL_LOG_FAILURE, "%s", message);
  return fail(error);
}

// 0 when max_pages pages from start can become a new zone with initial_pages
// of them usable at once; -1 with errno otherwise.
int validate_new_zone(int64_t start, uint64_t initial_pages, uint64_t max_pages) {
  if (!PMEM_PageManager::initialized()) return refuse_zone("Cannot add zone before initializing page manager", EFAULT);
  if (PMEM_PageManager::num_zones() >= PMEM_PageManager::max_zones)
    return refuse_zone("PMEM zone count exceeded max", EFAULT);
  // Initial pages beyond the zone's range would be handed out without belonging to it.
  if (max_pages == 0 || initial_pages > max_pages) return fail(EINVAL);
  uint64_t total = PMEM_PageManager::total_pages();
  // Written as max_pages > total - start so that start + max_pages cannot overflow. With total
  // 1000 and start 900, max_pages 100 passes and 101 is refused.
  if (start < 0 || static_cast<uint64_t>(start) >= total || max_pages > total - static_cast<uint64_t>(start))
    return refuse_zone("Out of range page for PMEM zone", EFAULT);
  return 0;
}

uint64_t zone_allocator_size(bool supports_blocks) {
  return supports_blocks ? sizeof(PMEM_AOFFList) : sizeof(PMEM_PageQueue);
}

// The free-page structure of a new zone: an address-ordered first-fit list
// where blocks are handed out, else a queue of single pages. Null on failure.
PMEM_PageAllocator* new_zone_allocator(bool supports_blocks) {
  // nothrow new turns a failed allocation into null, and so into ENOMEM, rather than an exception.
  PMEM_PageAllocator* allocator = supports_blocks ? static_cast<PMEM_PageAllocator*>(new (std::nothrow) PMEM_AOFFList)
                                                  : static_cast<PMEM_PageAllocator*>(new (std::nothrow) PMEM_PageQueue);
  if (allocator == nullptr) return refuse_zone("Allocation of PMEM allocator failed", ENOMEM);
  // The allocator is deleted on a failed initialize so nothing is left behind, and the caller only
  // sees null.
  if (allocator->initialize() != 0) {
    log(QV_TALL_LOG_FAILURE, "Initialization of PMEM allocator failed");
    delete allocator;
    return nullptr;
  }
  return allocator;
}

// The zone record, which owns allocator from here on; null with errno (and
// the allocator gone) when the id is out of range or memory is short.
PMEM_PageZone* new_zone(uint8_t id, PMEM_PageAllocator* allocator, bool supports_blocks, int64_t start,
                        uint64_t max_pages, uint64_t initial_pages) {
  // The id is checked again here because validate_new_zone read the zone count before the mutex
  // was taken. Another add_zone may have used the last slot in between.
  PMEM_PageZone* zone = id < PMEM_PageManager::max_zones
                            ? new (std::nothrow)
                                  PMEM_PageZone(id, allocator, supports_blocks, start, max_pages, initial_pages)
                            : nullptr;
  if (zone != nullptr) return zone;
  // Both failure paths delete the allocator, which keeps the ownership rule stated above.
  delete allocator;
  if (id >= PMEM_PageManager::max_zones) return refuse_zone("PMEM zone count exceeded max", EFAULT);
  return refuse_zone("Allocation of PMEM zone failed", ENOMEM);
}

// How far claiming a zone's pages got, so a failure undoes exactly that.
struct ZoneClaim {
  // Message that abandon_zone logs.
  const char* failure = nullptr;
  // Bytes the backing store reported as committed; abandon_zone uncommits exactly this amount.
  uint64_t committed_bytes = 0;
  // Tells abandon_zone to reset zone ids and Free states over the whole range.
  bool records_marked = false;
};

// Takes the pages of a new zone: refuses pages another zone owns, commits the
// first to_fund pages, marks every page with the zone's id and hands the
// initial pages to the zone's free list. 0, or -1 with errno.
int claim_zone_pages(PMEM_PageZone* zone, uint64_t initial_pages, uint64_t to_fund, ZoneClaim& claim) {
  const int64_t start = zone->start_page();
  // Exclusive end of the zone's range.
  const int64_t end = start + static_cast<int64_t>(zone->max_pages());
  // Overlap is checked before anything is committed or marked, so a refused
  // zone never touches the pages of the zone it overlaps.
  for (int64_t page = start; page < end; page++) {
    // page_info would be fatal out of range, but validate_new_zone has kept the range within
    // total_pages, the count the record array was built for.
    if (PMEM_PageInfo::page_info(page)->zone_id() != PMEM_PageInfo::no_zone) {
      claim.failure = "Page added to multiple zones";
      return fail(EFAULT);
    }
  }
  // Commits the bytes of the first to_fund pages, starting at the byte offset of the zone's first
  // page.
  if (to_fund != 0 && PMEM_BackingStorage::commit_memory(pages_to_bytes(static_cast<uint64_t>(start)),
                                                         pages_to_bytes(to_fund), claim.committed_bytes) != 0) {
    claim.failure = "Prefunding failed for zone";
    return -1;
  }
  // Set before the marking loops so that any later failure makes abandon_zone clear the ids.
  claim.records_marked = true;
  // Every page of the range gets the zone id, but only the funded prefix is marked Free; pages
  // past it keep their state.
  for (int64_t page = start; page < end; page++) PMEM_PageInfo::page_info(page)->set_zone(zone->zone_id());
  for (int64_t page = start; page < start + static_cast<int64_t>(to_fund); page++)
    PMEM_PageInfo::page_info(page)->mark_free();
  // add_pages takes an inclusive last page: 10 initial pages from page 100 add pages 100 through
  // 109.
  if (initial_pages != 0 && zone->add_pages(start, start + static_cast<int64_t>(initial_pages) - 1) != 0) {
    claim.failure = "Failed to add pages to the zone";
    return -1;
  }
  return 0;
}

// Undoes what a failed claim did and drops the zone; errno stays that of the
// step that failed.
uint8_t abandon_zone(PMEM_PageZone* zone, const ZoneClaim& claim) {
  // Keeps errno from the failed step across the cleanup calls below.
  ErrnoKeeper keep;
  const int64_t start = zone->start_page();
  if (claim.records_marked) {
    for (int64_t page = start; page < start + static_cast<int64_t>(zone->max_pages()); page++) {
      PMEM_PageInfo* record = PMEM_PageInfo::page_info(page);
      record->set_zone(PMEM_PageInfo::no_zone);
      // Only Free pages go back to NotFunded, which undoes the mark_free of the funded prefix.
      if (record->is_free()) record->mark_not_funded();
    }
  }
  if (claim.committed_bytes != 0)
    PMEM_BackingStorage::uncommit_memory(pages_to_bytes(static_cast<uint64_t>(start)), claim.committed_bytes);
  log(QV_TALL_LOG_FAILURE, "%s", claim.failure);
  // Deleting the zone also disposes of the allocator it owns. no_zone is returned so add_zone can
  // hand it straight back as its failure value.
  delete zone;
  return PMEM_PageInfo::no_zone;
}

}  // namespace

uint8_t PMEM_PageManager::add_zone(int64_t start, uint64_t initial_pages, uint64_t max_pages, bool supports_blocks,
                                   uint64_t& funded) {
  // Zeroed first so every failure path reports nothing funded.
  funded = 0;
  if (validate_new_zone(start, initial_pages, max_pages) != 0) return PMEM_PageInfo::no_zone;
  PMEM_PageAllocator* allocator = new_zone_allocator(supports_blocks);
  if (allocator == nullptr) return PMEM_PageInfo::no_zone;

  // Serializes zone creation: reading the id, claiming pages and raising the count happen
  // together. Two zones therefore never get the same id, and the overlap check sees every earlier
  // zone's ids.
  MutexLocker locker(&_mutex);
  uint8_t id = num_zones();
  PMEM_PageZone* zone = new_zone(id, allocator, supports_blocks, start, max_pages, initial_pages);
  if (zone == nullptr) return PMEM_PageInfo::no_zone;
  // to_fund is the smaller of the remaining budget and initial_pages. With a budget of 32,
  // initial_pages 50 funds 32 and leaves 0 for later zones; initial_pages 10 funds 10 and leaves
  // 22.
  uint64_t to_fund = _initial_funding_pages < initial_pages ? _initial_funding_pages : initial_pages;
  ZoneClaim claim;
  if (claim_zone_pages(zone, initial_pages, to_fund, claim) != 0) return abandon_zone(zone, claim);

  _initial_funding_pages -= to_fund;
  // The zone's fund cursor moves by the same count just committed.
  zone->increment_fund_cursor(to_fund);
  funded = to_fund;
  // The slot is stored before the count is raised with release ordering. zone() rejects ids at or
  // above the count, so a reader that sees the new count then finds the slot already set.
  set_zone(id, zone);
  // Internal memory is counted only for a zone that succeeded, sized by which kind of allocator it
  // got.
  InternalMemoryUsage::inc_internal_usage(sizeof(PMEM_PageZone) + zone_allocator_size(supports_blocks));
  _num_zones.store(static_cast<uint8_t>(id + 1), std::memory_order_release);
  zone->reset_watermarks();
  return id;
}

int PMEM_PageManager::validate_zone(int64_t zone_id) {
  // zone() returns null both for an id not yet published and for an empty slot, so both give
  // EINVAL.
  if (zone_id < 0 || zone_id >= max_zones || zone(static_cast<uint64_t>(zone_id)) == nullptr) {
    return fail(EINVAL);
  }
  return 0;
}

PMEM_PageZone* PMEM_PageManager::zone(uint64_t id) {
  // Ids at or above the published count are treated as absent.
  if (id >= num_zones()) return nullptr;
  return _zones[id].load(std::memory_order_acquire);
}

PMEM_PageZone* PMEM_PageManager::existing_zone(uint64_t id) {
  if (id >= num_zones()) QV_FATAL("Zone id larger than configured number of zones");
  PMEM_PageZone* found = _zones[id].load(std::memory_order_acquire);
  if (found == nullptr) QV_FATAL("No zone created for the given zone id");
  return found;
}

bool PMEM_PageManager::zone_supports_blocks(uint8_t zone_id) { return existing_zone(zone_id)->supports_blocks(); }

PMEM_PageInfo* PMEM_PageManager::record_of_page(int64_t page) {
  PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(page);
  if (record == nullptr) QV_FATAL("NULL PMEM PageInfo");
  return record;
}

PMEM_PageZone* PMEM_PageManager::zone_of_page(PMEM_PageInfo* record, const char* null_zone_message) {
  uint8_t id = record->zone_id();
  if (id == PMEM_PageInfo::no_zone) return nullptr;  // a page of no zone: the caller reports EINVAL
  PMEM_PageZone* found = zone(id);
  // A published id whose slot is empty is fatal here, unlike the no_zone case above.
  if (found == nullptr) QV_FATAL(null_zone_message);
  return found;
}

int64_t PMEM_PageManager::allocate_pages(uint8_t zone_id, uint64_t count, uint64_t& funded) {
  funded = 0;
  PMEM_PageZone* target = existing_zone(zone_id);
  int64_t first = -1;
  // A request for exactly one page goes through allocate_page even in a zone that supports blocks.
  // funded becomes 1 only if that page was newly committed.
  if (count == 1) {
    bool newly = false;
    if (target->allocate_page(first, newly) != 0) return -1;
    funded = newly ? 1 : 0;
    return first;
  }
  return target->allocate_block(first, count, funded) == 0 ? first : -1;
}

int64_t PMEM_PageManager::allocate_specific_page(int64_t page, bool& funded) {
  funded = false;
  PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(page);
  // A page without a record, or one in no zone, gives EINVAL.
  PMEM_PageZone* owner = record == nullptr ? nullptr : zone_of_page(record, "NULL zone for the page");
  if (owner == nullptr) return fail(EINVAL);
  return owner->allocate_specific_page(page, funded) == 0 ? page : -1;
}

int PMEM_PageManager::free_pages(int64_t first, uint64_t count) {
  PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(first);
  PMEM_PageZone* owner = record == nullptr ? nullptr : zone_of_page(record, "NULL zone");
  if (owner == nullptr) return fail(EINVAL);
  // The zone of the first page is used for the whole block.
  return count == 1 ? owner->free_page(first) : owner->free_block(first, count);
}

uint8_t PMEM_PageManager::account_id_for_page(int64_t page) { return record_of_page(page)->get_acct(); }
uint64_t PMEM_PageManager::backing_store_offset_of_page(int64_t page) {
  return record_of_page(page)->backing_store_offset();
}
uint32_t PMEM_PageManager::ref_count_for_page(int64_t page) { return record_of_page(page)->ref_count(); }
uint32_t PMEM_PageManager::active_ref_count_for_page(int64_t page) { return record_of_page(page)->active_ref_count(); }
uint32_t PMEM_PageManager::populated_ref_count_for_page(int64_t page) {
  return record_of_page(page)->populated_ref_count();
}
int64_t PMEM_PageManager::add_ref_count_for_page(int64_t page, int32_t delta) {
  return record_of_page(page)->atomic_add_ref_count(delta);
}
int64_t PMEM_PageManager::add_active_ref_count_for_page(int64_t page, int32_t delta) {
  return record_of_page(page)->atomic_add_active_ref_count(delta);
}
int64_t PMEM_PageManager::add_populated_ref_count_for_page(int64_t page, int32_t delta) {
  return record_of_page(page)->atomic_add_populated_ref_count(delta);
}
uint32_t PMEM_PageManager::zone_id_for_page(int64_t page) {
  PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(page);
  // A page without a record reports 0xFFFFFFFF. A record that belongs to no zone reports 255
  // instead.
  return record == nullptr ? 0xFFFFFFFFu : record->zone_id();
}

uint64_t PMEM_PageManager::pages_remaining_for_funding() {
  uint64_t total = 0;
  for (uint8_t id = 0; id < num_zones(); id++) total += zone(id)->pages_remaining_for_funding();
  return total;
}

int PMEM_PageManager::fund_pages(uint64_t count, uint64_t& funded, uint64_t& processed) {
  funded = 0;
  processed = 0;
  uint64_t remaining = count;
  int result = 0;
  // remaining drops by the pages each zone processed, not by those it funded. With count 100, if
  // zone 0 processes 60 but funds 40, zone 1 is asked for 40. A failure stops the loop, and the
  // totals still include the failing zone's partial work.
  for (uint8_t id = 0; id < num_zones() && remaining > 0; id++) {
    uint64_t zone_funded = 0;
    uint64_t zone_processed = 0;
    result = zone(id)->fund_pages(remaining, zone_funded, zone_processed);
    funded += zone_funded;
    processed += zone_processed;
    if (result == -1) break;
    remaining -= zone_processed;
  }
  return result;
}

bool PMEM_PageManager::is_initially_funded_page(int64_t page) {
  // A page with no record is fatal. A page in no zone gives false.
  PMEM_PageZone* owner = zone_of_page(record_of_page(page), "NULL zone for the page");
  return owner != nullptr && owner->is_initially_funded_page(page);
}

template <typename Step>
int PMEM_PageManager::spread_rest(uint64_t count, uint64_t& total, Step step) {
  int result = 0;
  // Each zone is asked for what is still missing, count minus total. With count 100 and 97 done
  // after the first pass, zone 0 is asked for 3. The result is that of the last step tried.
  for (uint8_t id = 0; id < num_zones() && total < count; id++) {
    uint64_t done = 0;
    result = step(zone(id), count - total, done);
    total += done;
    if (result == -1) break;
  }
  return result;
}

int PMEM_PageManager::commit_pages(uint64_t count, uint64_t& committed) {
  committed = 0;
  if (count == 0) return 0;
  if (num_zones() == 0) return fail(ENOMEM);
  uint64_t not_committed = pages_not_committed();
  // Nothing uncommitted means success with nothing done.
  if (not_committed == 0) return 0;
  // The denominator also counts pages outside any zone, while shares are taken only from zones, so
  // the first pass can fall short. Truncation also loses pages: count 3 over zones with 7 and 3
  // uncommitted gives ratio 0.3 and shares 2 and 0. The second pass makes up the rest.
  double ratio = static_cast<double>(count) / static_cast<double>(not_committed);
  for (uint8_t id = 0; id < num_zones(); id++) {
    PMEM_PageZone* z = zone(id);
    uint64_t share = static_cast<uint64_t>(static_cast<double>(z->max_pages() - z->watermark_pages()) * ratio);
    uint64_t done = 0;
    int result = z->commit_pages(share, done);
    committed += done;
    if (result == -1) return -1;
  }
  // The second pass runs only when the first fell short and uncommitted pages remain.
  if (committed >= count || pages_not_committed() == 0) return 0;
  return spread_rest(count, committed,
                     [](PMEM_PageZone* z, uint64_t rest, uint64_t& done) { return z->commit_pages(rest, done); });
}

int PMEM_PageManager::recommit_pages(uint64_t count, uint64_t& recommitted) {
  recommitted = 0;
  if (count == 0) return 0;
  if (num_zones() == 0) return fail(ENOMEM);
  uint64_t defunded = defunded_page_count();
  // Unlike commit_pages, this returns 0 with nothing done but leaves ENOMEM in errno.
  if (defunded == 0) {
    errno = ENOMEM;
    return 0;
  }
  double ratio = static_cast<double>(count) / static_cast<double>(defunded);
  for (uint8_t id = 0; id < num_zones(); id++) {
    PMEM_PageZone* z = zone(id);
    uint64_t share = static_cast<uint64_t>(static_cast<double>(z->defunded_pages()) * ratio);
    uint64_t done = 0;
    // Zones whose proportional share truncates to zero are skipped rather than called with 0.
    int result = share == 0 ? 0 : z->recommit_pages(share, done);
    recommitted += done;
    if (result == -1) return -1;
  }
  if (recommitted >= count || defunded_page_count() == 0) return 0;
  return spread_rest(count, recommitted, [](PMEM_PageZone* z, uint64_t rest, uint64_t& done) {
    return z->defunded_pages() == 0 ? 0 : z->recommit_pages(rest, done);
  });
}

int PMEM_PageManager::uncommit_pages(uint64_t count, uint64_t& uncommitted, uint64_t& unpopulated) {
  uncommitted = 0;
  unpopulated = 0;
  if (count == 0) return 0;
  if (num_zones() == 0) return fail(ENOMEM);
  // Any zone failure is fatal, so the step always returns 0. unpopulated gathers counts from both
  // passes through the capture.
  auto step = [&unpopulated](PMEM_PageZone* z, uint64_t share, uint64_t& done) {
    uint64_t zone_unpopulated = 0;
    if (share != 0 && z->uncommit_pages(share, done, zone_unpopulated) != 0)
      QV_FATAL("Uncommit failure not handled yet");
    unpopulated += zone_unpopulated;
    return 0;
  };
  uint64_t free = free_page_count();
  // Shares are proportional to free pages; with none free, nothing can be uncommitted.
  if (free == 0) return 0;
  double ratio = static_cast<double>(count) / static_cast<double>(free);
  for (uint8_t id = 0; id < num_zones(); id++) {
    PMEM_PageZone* z = zone(id);
    uint64_t done = 0;
    step(z, static_cast<uint64_t>(static_cast<double>(z->free_pages()) * ratio), done);
    uncommitted += done;
  }
  // spread_rest's result is not used since the step cannot fail; once a zone exists, this function
  // returns 0.
  if (uncommitted < count && free_page_count() != 0) spread_rest(count, uncommitted, step);
  return 0;
}

uint64_t PMEM_PageManager::pages_not_committed() {
  uint64_t watermarks = 0;
  for (uint8_t id = 0; id < num_zones(); id++) watermarks += zone(id)->watermark_pages();
  // Pages in no zone count as not committed, because only zone watermarks are subtracted from the
  // total.
  return _total_pages - watermarks;
}

uint64_t PMEM_PageManager::free_page_count() {
  uint64_t total = 0;
  for (uint8_t id = 0; id < num_zones(); id++) total += zone(id)->free_pages();
  return total;
}

uint64_t PMEM_PageManager::defunded_page_count() {
  uint64_t total = 0;
  for (uint8_t id = 0; id < num_zones(); id++) total += zone(id)->defunded_pages();
  return total;
}

int PMEM_PageManager::get_zone_stats(uint64_t zone_id, qv_tall_pzone_stats_t* stats) {
  // The id is checked against the count first, so a bad id gives EINVAL instead of existing_zone's
  // fatal stop.
  if (zone_id >= num_zones() || stats == nullptr) return fail(EINVAL);
  uint64_t max, watermark, free, free_low, free_high, defunded;
  existing_zone(zone_id)->get_stats(max, watermark, free, free_low, free_high, defunded);
  stats->free_bytes = pages_to_bytes(free);
  // Allocated pages are those below the watermark that are neither free nor defunded.
  stats->allocated_bytes = pages_to_bytes(watermark - free - defunded);
  // The most pages free gives the fewest allocated. With max 100, free_low 20 and free_high 60,
  // allocated_low is 40 and allocated_high 80.
  stats->allocated_low_bytes = pages_to_bytes(max - free_high);
  stats->allocated_high_bytes = pages_to_bytes(max - free_low);
  stats->defunded_bytes = pages_to_bytes(defunded);
  return 0;
}

int PMEM_PageManager::reset_zone_watermarks(uint64_t zone_id) {
  if (zone_id >= num_zones()) return fail(EINVAL);
  existing_zone(zone_id)->reset_watermarks();
  return 0;
}

int64_t PMEM_PageManager::refresh_free_pages() {
  int64_t total = 0;
  for (uint8_t id = 0; id < num_zones(); id++) {
    uint64_t refreshed = 0;
    int result = zone(id)->refresh_free_pages(refreshed);
    total += static_cast<int64_t>(refreshed);
    // The loop stops at the first failing zone; that zone's partial count is still added. The
    // caller gets a page count, not an error code.
    if (result == -1) break;
  }
  return total;
}

int64_t PMEM_PageManager::get_page_from_needs_pretouch_list() {
  PMEM_PageInfo* record = PMEM_PageAllocator::remove_page_from_needs_pretouch_list();
  // An empty list gives -1.
  return record == nullptr ? -1 : record->page_num();
}

int64_t PMEM_PageManager::needs_pretouch_list_size() { return PMEM_PageAllocator::needs_pretouch_list_size(); }

void PMEM_PageManager::print_zone_info() {
  printf("\nNumber of zones: %u\n", static_cast<unsigned>(num_zones()));
  for (uint8_t id = 0; id < num_zones(); id++) {
    PMEM_PageZone* z = zone(id);
    printf("Zone #%u, Free : %lu, Block support : %d\n", static_cast<unsigned>(id), z->free_pages(),
           z->supports_blocks() ? 1 : 0);
  }
}

void PMEM_PageManager::print_free_pages() {
  for (uint8_t id = 0; id < num_zones(); id++) {
    printf("Freelist for Zone #%u\n", static_cast<unsigned>(id));
    zone(id)->print_free_pages();
  }
}

int PMEM_PageManager::test_uncommit_single_page(int64_t page, uint64_t& unpopulated) {
  unpopulated = 0;
  int result = record_of_page(page)->uncommit_memory();
  // The populated count is read and zeroed only if the uncommit succeeded.
  if (result == 0) unpopulated = record_of_page(page)->atomic_fetch_reset_populated_ref_count();
  return result;
}

int PMEM_PageManager::test_uncommit_pages_and_record(uint8_t zone_id, int64_t* pages, uint64_t count,
                                                     uint64_t& uncommitted, uint64_t& unpopulated) {
  // Each listed page is locked first, waiting on any busy lock. This function releases none of
  // those locks itself.
  for (uint64_t i = 0; i < count; i++) record_of_page(pages[i])->lock();
  return existing_zone(zone_id)->allocator()->uncommit_pages_and_record(pages, count, uncommitted, unpopulated);
}

int PMEM_PageManager::test_uncommit_memory_chunk(uint8_t zone_id, uint64_t count, uint64_t& uncommitted,
                                                 uint64_t& unpopulated) {
  // Calls the zone's allocator directly rather than going through the zone.
  return existing_zone(zone_id)->allocator()->uncommit_memory_chunk(count, uncommitted, unpopulated);
}

int PMEM_PageManager::test_uncommit_memory_in_zone(uint8_t zone_id, uint64_t count, uint64_t& uncommitted,
                                                   uint64_t& unpopulated) {
  return existing_zone(zone_id)->allocator()->uncommit_memory(count, uncommitted, unpopulated);
}
