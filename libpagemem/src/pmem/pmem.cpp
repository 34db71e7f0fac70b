// The physical memory facade, and the consistency checks of the accounts it owns.
#include "pmem/pmem.hpp"

#include <cerrno>
#include <new>

#include "pmem/pmem_backingStorage.hpp"
#include "pmem/pmem_helper.hpp"
#include "pmem/pmem_pageManager.hpp"
#include "utils/errno_keeper.hpp"
#include "utils/internalMemoryUsage.hpp"
#include "utils/log.hpp"
#include "utils/mutex_locker.hpp"
#include "utils/os.hpp"

// ===================== PMEM_Account consistency =====================
// The account's bookkeeping is in pmem_account.cpp; fatal reports of a broken
// account name this unit, so its consistency checks stay here.

void PMEM_Account::check_invariant() {
  // Every fund page is either allocated or still in the balance. For example, a fund of 10 with 7
  // allocated pages must leave a balance of exactly 3.
  if (_fund_pages != _allocated_pages + _balance_pages) QV_FATAL("account stats are inconsistent");
}

void PMEM_Account::check_fund_covers_funded_and_balance() {
  // Neither the funded part nor the balance may exceed the fund.
  if (funded_pages() > _fund_pages) QV_FATAL("Funded pages in account more than fund pages");
  if (_balance_pages > _fund_pages) QV_FATAL("Balance pages in account more than fund pages");
}

void PMEM_Account::check_fund_within_maximum() {
  if (_fund_pages > _max_pages) QV_FATAL("Expanded account to more than maximum");
}

void PMEM_Account::check_balance_within_watermarks() {
  // The balance must stay within the low and high watermarks, which are inclusive.
  if (_balance_pages > _balance_high_watermark || _balance_low_watermark > _balance_pages)
    QV_FATAL("unexpected inconsistency in balance");
}

void PMEM_Account::check_initialized_for_funding() {
  // Takes the account mutex so the read of _fund_pages does not race with a concurrent change to
  // the fund.
  MutexLocker locker(&_mutex);
  if (_fund_pages == 0) QV_FATAL("funding before initialization");
}

void PMEM_Account::check_funding_left(uint64_t left) {
  // The count left to fund must fit in a signed 32-bit int, whose largest value is 0x7fffffff.
  if (left > 0x7fffffff) QV_FATAL("overflow of counter during funding");
}

void PMEM_Account::check_used_max_covers(uint64_t pages) {
  // Guards the subtraction the caller does next, which would otherwise wrap below zero.
  if (pages > _used_max_pages) QV_FATAL("_used_max_pages is less than the size to be decremented");
}

// ===================== PMEM =====================

bool PMEM::_initialized = false;
// Copied from the configuration by initialize and passed to the page manager.
bool PMEM::_prefund = false;
// Chunk size, in pages, used by map_pages when chunked mapping is asked for. It stays 0 until
// initialize succeeds.
uint64_t PMEM::_map_chunk_pages = 0;
// One slot per account id, null until the account is created. initialize_or_modify_account fills a
// slot at most once, by compare-exchange.
std::atomic<PMEM_Account*> PMEM::_accounts[PMEM::max_accounts];
// Counts backing-storage regions mapped, one per chunk, so one map_pages call may add several.
std::atomic<uint64_t> PMEM::_total_map_count{0};
// Sum of per-page mapping references; it becomes the mapped byte totals after shifting by
// page_shift.
std::atomic<int64_t> PMEM::_total_ref_count{0};
// Grows by one for each page unmap attempted, including ones whose reference update failed, and is
// never reduced.
std::atomic<uint64_t> PMEM::_unmapped_page_count{0};
// Sum of per-page populated references. uncommit_memory also lowers it for pages that lose their
// population.
std::atomic<uint64_t> PMEM::_populated_page_count{0};

namespace {

constexpr uint64_t chunk_pages_when_chunked = 8;

// A run of pages that all have records.
bool valid_page_run(int64_t first, uint64_t count) {
  // Written as first <= total - count rather than first + count <= total, and with count checked
  // first, so neither side can overflow or wrap. With 100 pages in total, first 95 and count 5
  // passes, while count 6 fails.
  return first >= 0 && count != 0 && count <= PMEM_PageManager::total_pages() &&
         static_cast<uint64_t>(first) <= PMEM_PageManager::total_pages() - count;
}

// A credit list names accounts one per byte from the lowest; 0xFF ends it.
constexpr uint64_t credit_list_end = 0xFF;

// Picks byte index from the lowest end. For the list 0xFF0302, index 0 is account 2, index 1 is
// account 3 and index 2 is the end marker.
uint64_t credit_list_entry(uint64_t list, int index) { return (list >> (8 * index)) & 0xFF; }

}  // namespace

int64_t PMEM::initialize(qv_tall_configuration_t* config) {
  // A second call fails with -1 and does not set errno here.
  if (_initialized) return -1;
  if (bytes_to_pages(config->max_committed_bytes) == 0) return fail(EINVAL);  // no page to manage
  // Backing storage is set up before the page manager, which is sized in pages of that same
  // maximum.
  if (PMEM_BackingStorage::initialize(config->initial_committed_bytes, config->max_committed_bytes,
                                      config->use_explicit_huge_pages, config->use_transparent_huge_pages,
                                      config->aggressively_acquire_thp, config->backing_storage_path) != 0)
    return -1;
  _prefund = config->prefund;
  if (PMEM_PageManager::initialize(bytes_to_pages(config->max_committed_bytes),
                                   bytes_to_pages(config->initial_committed_bytes), _prefund) != 0)
    return -1;
  // Marked initialized only after both parts succeed, so a failed start-up can be retried.
  _map_chunk_pages = chunk_pages_when_chunked;
  _initialized = true;
  return 0;
}

uint64_t PMEM::native_small_page_size() { return PMEM_Helper::native_small_page_size(); }

// ---- accounts ----

int64_t PMEM::initialize_or_modify_account(int account, int64_t bytes, bool partial) {
  // Called before initialize, this fails with EFAULT rather than EINVAL.
  if (!_initialized) return fail(EFAULT);
  if (!valid_account_id(account)) return fail(EINVAL);
  if (account_enabled(account)) {
    uint64_t done = 0;
    // For an existing account the sign picks the action: negative uncommits and positive commits,
    // with the byte count turned into pages.
    int64_t result = bytes < 0 ? uncommit_memory(account, bytes_to_pages(static_cast<uint64_t>(-bytes)), done)
                               : commit_memory(account, bytes_to_pages(static_cast<uint64_t>(bytes)), done);
    // In partial mode the pages actually done are returned, as a page count, both on full success
    // and when memory ran out part way.
    if (partial && (result == 0 || errno == ENOMEM)) return static_cast<int64_t>(done);
    return result;
  }
  // The first call for an id creates the account, and bytes becomes its initial size.
  PMEM_Account* created = new (std::nothrow) PMEM_Account();
  if (created == nullptr) return fail(ENOMEM);
  InternalMemoryUsage::inc_internal_usage(sizeof(PMEM_Account));
  if (created->initialize(static_cast<uint64_t>(bytes)) != 0) {
    delete created;
    InternalMemoryUsage::dec_internal_usage(sizeof(PMEM_Account));
    return -1;
  }
  // The new account credits itself first: its own id is entry 0, with empty_credit_list shifted
  // above it.
  created->set_accounts_to_credit((PMEM_Account::empty_credit_list << 8) | static_cast<uint64_t>(account));
  PMEM_Account* expected = nullptr;
  // If another thread installed an account first, that one is kept, this copy is freed and its
  // usage is given back; the call still reports success.
  if (!_accounts[account].compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    delete created;  // another thread created it first
    InternalMemoryUsage::dec_internal_usage(sizeof(PMEM_Account));
  }
  return 0;
}

int64_t PMEM::set_account_max(int account, uint64_t bytes) {
  if (!_initialized) return fail(EFAULT);
  // An account that does not exist gets no maximum and grows no file.
  if (!valid_account_id(account) || !account_enabled(account)) return fail(EINVAL);
  // The file grows by the requested bytes before the maximum is set. If resizing fails, the
  // maximum stays unchanged.
  if (PMEM_BackingStorage::resize(PMEM_BackingStorage::size() + bytes) != 0) return -1;
  accounts(account)->set_max_pages(bytes);
  return 0;
}

int PMEM::fund_pages(int account, uint32_t pages) {
  if (!valid_account_id(account) || !account_enabled(account)) return fail(EINVAL);
  // An account the host uncommitted down to nothing has no fund to pre-fund
  // into; that is a request in the wrong state, not a broken account.
  if (accounts(account)->fund_pages() == 0) return fail(EFAULT);
  // The page count is taken as unsigned, and the result is narrowed back to int for the caller.
  return static_cast<int>(accounts(account)->fund_physical(pages));
}

bool PMEM::valid_acct_list(uint64_t list) {
  // An empty list, one whose first byte is already the end marker, is rejected.
  if (credit_list_entry(list, 0) == credit_list_end) return false;
  // Entries before the end must name an account slot.
  for (int i = 0; i < max_accounts; i++) {
    uint64_t entry = credit_list_entry(list, i);
    if (entry == credit_list_end) break;
    // At most max_accounts entries are read; a list with no end marker in that range is still
    // accepted if each entry read names a valid slot.
    if (entry >= static_cast<uint64_t>(max_accounts)) return false;
  }
  return true;
}

int64_t PMEM::set_accounts_to_credit(int account, uint64_t list) {
  if (!valid_account_id(account) || !valid_acct_list(list) || !account_enabled(account)) return fail(EINVAL);
  accounts(account)->set_accounts_to_credit(list);
  return 0;
}

void PMEM::credit_accounts(uint64_t pages, int account) {
  if (!valid_account_id(account)) QV_FATAL("Invalid account");
  PMEM_Account* owner = accounts(account);
  if (owner == nullptr) QV_FATAL("account is null");
  uint64_t list = owner->get_accounts_to_credit();
  // Pages go first to the accounts on the owner's credit list in list order. Each credit call
  // returns the pages it absorbed, and the walk stops once none are left.
  for (int i = 0; i < max_accounts && pages > 0; i++) {
    uint64_t entry = credit_list_entry(list, i);
    if (entry == credit_list_end) break;
    if (entry < static_cast<uint64_t>(max_accounts) && account_enabled(static_cast<int>(entry)))
      pages -= accounts(static_cast<int>(entry))->credit(pages);
  }
  // Any pages still left are offered to every enabled account in id order.
  for (int id = 0; id < max_accounts && pages > 0; id++)
    if (account_enabled(id)) pages -= accounts(id)->credit(pages);
}

int64_t PMEM::decrement_used_max_pages(int account, uint64_t pages) {
  // Unlike the user-facing calls, a bad account here is treated as broken state and is fatal.
  if (!valid_account_id(account) || !account_enabled(account)) QV_FATAL("Working on an inactive account");
  accounts(account)->decrement_used_max_pages(pages);
  return 0;
}

int64_t PMEM::reset_account_watermarks(int account) {
  if (!valid_account_id(account) || !account_enabled(account)) return fail(EINVAL);
  accounts(account)->reset_watermarks();
  return 0;
}

int64_t PMEM::get_account_usage(int account, account_usage_t* usage) {
  if (!valid_account_id(account) || !account_enabled(account) || usage == nullptr) return fail(EINVAL);
  accounts(account)->fetch_stats(usage);
  return 0;
}

int64_t PMEM::get_peak_committed(int account, uint64_t* peak_bytes) {
  if (!valid_account_id(account) || !account_enabled(account) || peak_bytes == nullptr) return fail(EINVAL);
  *peak_bytes = accounts(account)->get_peak_committed_bytes();
  return 0;
}

// ---- zones ----

int64_t PMEM::create_zone(int64_t start_page, uint64_t initial_pages, uint64_t max_pages, bool supports_blocks) {
  uint64_t funded = 0;
  // Adding a zone may fund some of its pages at once; funded reports how many.
  uint8_t id = PMEM_PageManager::add_zone(start_page, initial_pages, max_pages, supports_blocks, funded);
  if (id == PMEM_PageInfo::no_zone) return -1;
  // Pages funded at creation are recorded in the prefunding account's fund, but only if that
  // account exists.
  if (funded != 0 && account_enabled(prefunding_account))
    accounts(prefunding_account)->add_funded_pages_within_fund(funded);
  return id;
}

int64_t PMEM::validate_zone(int64_t zone) { return PMEM_PageManager::validate_zone(zone); }

bool PMEM::zone_supports_multi_page(uint8_t zone) { return PMEM_PageManager::zone_supports_blocks(zone); }

int64_t PMEM::get_zone_stats(uint8_t zone, qv_tall_pzone_stats_t* stats) {
  return PMEM_PageManager::get_zone_stats(zone, stats);
}

int64_t PMEM::reset_zone_watermarks(uint8_t zone) { return PMEM_PageManager::reset_zone_watermarks(zone); }

// ---- pages ----

int64_t PMEM::allocate_pages(uint64_t count, int account, uint8_t zone) {
  // An invalid zone fails with EINVAL; a valid account id whose slot is still empty fails with
  // ENOMEM just below.
  if (!valid_account_id(account) || count == 0 || PMEM_PageManager::validate_zone(zone) != 0) return fail(EINVAL);
  PMEM_Account* charged = accounts(account);
  if (charged == nullptr) return fail(ENOMEM);
  // The account is debited before any page is taken, so a failed debit leaves the page manager
  // untouched.
  if (charged->debit(count) != 0) return -1;
  uint64_t funded = 0;
  int64_t first = PMEM_PageManager::allocate_pages(zone, count, funded);
  // Pages funded during the attempt are recorded even when the allocation then fails.
  if (funded != 0) charged->add_funded_pages_within_fund(funded);
  if (first == -1) {
    ErrnoKeeper keep;
    // The debit is undone through the usual credit path, with errno from the failed allocation
    // kept for the caller.
    credit_accounts(count, account);
    return -1;
  }
  // Each page's record is tagged with the charged account; free_pages later reads this owner back.
  for (uint64_t i = 0; i < count; i++)
    PMEM_PageInfo::page_info(first + static_cast<int64_t>(i))->set_acct(static_cast<uint8_t>(account));
  return first;
}

int64_t PMEM::allocate_from_zones(uint64_t count, int account, bool blocks) {
  // Preset so that a search finding no zone with matching block support fails with ENOMEM.
  int64_t result = fail(ENOMEM);
  for (uint8_t zone = 0; zone < PMEM_PageManager::num_zones(); zone++) {
    if (PMEM_PageManager::zone_supports_blocks(zone) != blocks) continue;
    result = allocate_pages(count, account, zone);
    // Moves on to the next zone only on ENOMEM; success or any other error ends the search.
    if (result != -1 || errno != ENOMEM) break;
  }
  return result;
}

int64_t PMEM::allocate_single_page(int account) {
  if (PMEM_PageManager::num_zones() == 0) return fail(ENOMEM);
  int64_t result = fail(ENOMEM);
  for (uint8_t zone = 0; zone < PMEM_PageManager::num_zones(); zone++) {
    result = allocate_pages(1, account, zone);
    if (result != -1 || errno != ENOMEM) break;
  }
  // Only after every zone ran out of memory is the account asked to shrink, with errno kept for
  // the caller.
  if (result == -1 && errno == ENOMEM && valid_account_id(account) && account_enabled(account)) {
    ErrnoKeeper keep;
    accounts(account)->shrink_if_required();
  }
  return result;
}

int64_t PMEM::allocate_multi_page(uint64_t count, int account) {
  if (PMEM_PageManager::num_zones() == 0) return fail(ENOMEM);
  int64_t result = allocate_from_zones(count, account, true);
  // Block zones are tried first. Only a one-page request falls back to zones without block
  // support.
  if (result == -1 && errno == ENOMEM && count == 1) result = allocate_from_zones(count, account, false);
  return result;
}

int64_t PMEM::allocate_specific_page(int64_t page, int account) {
  if (!valid_account_id(account)) return fail(EINVAL);
  PMEM_Account* charged = accounts(account);
  if (charged == nullptr) return fail(ENOMEM);
  // Same order as allocate_pages: debit, try the page, record any funding, and credit back on
  // failure.
  if (charged->debit(1) != 0) return -1;
  bool funded = false;
  int64_t result = PMEM_PageManager::allocate_specific_page(page, funded);
  if (funded) charged->add_funded_pages_within_fund(1);
  if (result == -1) {
    ErrnoKeeper keep;
    credit_accounts(1, account);
    return -1;
  }
  PMEM_PageInfo::page_info(page)->set_acct(static_cast<uint8_t>(account));
  return page;
}

// The owner is read from the first page's record, so the account argument plays no part; all count
// pages are credited to that owner.
int64_t PMEM::free_pages(int64_t first_page, uint64_t count, int /*account*/) {
  PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(first_page);
  if (record == nullptr) return fail(EINVAL);
  int owner = record->get_acct();
  if (!valid_account_id(owner) || !account_enabled(owner)) return fail(EINVAL);
  int result = PMEM_PageManager::free_pages(first_page, count);
  if (result != 0) return result;
  credit_accounts(count, owner);
  return 0;
}

int64_t PMEM::map_pages(void* address, int64_t first_page, uint64_t count, int protection, bool populate,
                        bool chunked) {
  if (!_initialized) return -1;
  if (!valid_page_run(first_page, count)) return fail(EINVAL);
  char* at = static_cast<char*>(address);
  uint64_t offset = static_cast<uint64_t>(first_page) << page_shift;
  // Chunked mapping splits the run into regions of _map_chunk_pages. With a chunk of 8, 20 pages
  // map as 8, 8 and 4; otherwise one region covers the whole run.
  uint64_t step = (chunked && count > _map_chunk_pages) ? _map_chunk_pages : count;
  for (uint64_t mapped = 0; mapped < count; mapped += step) {
    uint64_t pages = count - mapped < step ? count - mapped : step;
    if (PMEM_BackingStorage::map_region(at + (mapped << page_shift), offset + (mapped << page_shift),
                                        pages << page_shift, protection, populate) != 0) {
      ErrnoKeeper keep;
      log(QV_TALL_LOG_FAILURE, "Mapping to backing storage failed with errno %d", errno);
      // Undoes the regions already mapped, so a failure leaves nothing mapped. The reference
      // counts have not been touched yet at this point.
      if (mapped != 0) PMEM_BackingStorage::unmap_region(address, offset, mapped << page_shift);
      return -1;
    }
    _total_map_count.fetch_add(1, std::memory_order_relaxed);
  }
  // References are counted only once every region has mapped, one per page, plus a populated
  // reference when populate was asked.
  for (uint64_t i = 0; i < count; i++) {
    int64_t page = first_page + static_cast<int64_t>(i);
    increment_ref_count_for_page(page);
    if (populate) increment_populated_ref_count_for_page(page);
  }
  return 0;
}

int64_t PMEM::populate_maps(void* address, int64_t first_page, uint64_t count, bool initial_only) {
  char* at = static_cast<char*>(address);
  for (uint64_t i = 0; i < count; i++, at += page_size) {
    PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(first_page + static_cast<int64_t>(i));
    // Unfunded pages, and pages with no record, are skipped without touching their address.
    if (record == nullptr || !record->is_funded()) continue;
    if (initial_only && !PMEM_PageManager::is_initially_funded_page(record->page_num())) continue;
    record->lock();
    // A page that cannot be faulted in is not counted as populated. A page no
    // mapping has populated since it was committed is most likely untouched.
    const bool untouched = record->populated_ref_count() == 0;
    // Funding is checked again under the lock, since it may change between the first check and
    // taking the lock.
    if (record->is_funded() && PMEM_BackingStorage::touch_region_unsafe(at, page_size, untouched) == 0)
      increment_populated_ref_count_for_page(record->page_num());
    record->unlock();
  }
  return 0;
}

int64_t PMEM::unmap_pages(void* address, int64_t first_page, uint64_t count) {
  if (!_initialized) return -1;
  if (!valid_page_run(first_page, count)) return fail(EINVAL);
  // The whole run is unmapped in one call, and reference counts drop only if that call succeeds.
  if (PMEM_BackingStorage::unmap_region(address, static_cast<uint64_t>(first_page) << page_shift,
                                        count << page_shift) != 0)
    return -1;
  for (uint64_t i = 0; i < count; i++) decrement_ref_count_for_page(first_page + static_cast<int64_t>(i));
  return 0;
}

int64_t PMEM::increment_ref_count_for_page(int64_t page) {
  if (!_initialized) return fail(EINVAL);
  int64_t result = PMEM_PageManager::add_ref_count_for_page(page, 1);
  // The global total follows only the page updates that succeed.
  if (result != -1) _total_ref_count.fetch_add(1, std::memory_order_relaxed);
  return result;
}

int64_t PMEM::decrement_ref_count_for_page(int64_t page) {
  if (!_initialized) return fail(EINVAL);
  int64_t result = PMEM_PageManager::add_ref_count_for_page(page, -1);
  // Counted whether or not the page's reference update succeeds.
  _unmapped_page_count.fetch_add(1, std::memory_order_relaxed);
  if (result != -1) _total_ref_count.fetch_sub(1, std::memory_order_relaxed);
  return result;
}

int64_t PMEM::ref_count_for_page(int64_t page) { return PMEM_PageManager::ref_count_for_page(page); }

int64_t PMEM::add_active_ref_count_for_page(int64_t page, int32_t delta) {
  if (!_initialized) return fail(EINVAL);
  return PMEM_PageManager::add_active_ref_count_for_page(page, delta);
}

int64_t PMEM::active_ref_count_for_page(int64_t page) { return PMEM_PageManager::active_ref_count_for_page(page); }

int64_t PMEM::increment_populated_ref_count_for_page(int64_t page) {
  int64_t result = PMEM_PageManager::add_populated_ref_count_for_page(page, 1);
  if (result != -1) _populated_page_count.fetch_add(1, std::memory_order_relaxed);
  return result;
}

int64_t PMEM::decrement_populated_ref_count_for_page(int64_t page) {
  int64_t result = PMEM_PageManager::add_populated_ref_count_for_page(page, -1);
  if (result != -1) _populated_page_count.fetch_sub(1, std::memory_order_relaxed);
  return result;
}

int64_t PMEM::populated_ref_count_for_page(int64_t page) {
  return PMEM_PageManager::populated_ref_count_for_page(page);
}

int64_t PMEM::is_funded_page(int64_t page) {
  PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(page);
  return record != nullptr && record->is_funded() ? 1 : 0;
}

int64_t PMEM::account_id_for_page(int64_t page) { return PMEM_PageManager::account_id_for_page(page); }

uint32_t PMEM::zone_id_for_page(int64_t page) { return PMEM_PageManager::zone_id_for_page(page); }

int64_t PMEM::backing_store_offset_of_page(int64_t page) {
  return static_cast<int64_t>(PMEM_PageManager::backing_store_offset_of_page(page));
}

// ---- memory ----

int64_t PMEM::commit_memory(int account, uint64_t pages, uint64_t& done) {
  done = 0;
  if (!valid_account_id(account) || !account_enabled(account)) return fail(EINVAL);
  PMEM_Account* target = accounts(account);
  // A request that would take the account past its maximum fails with ENOMEM before anything is
  // committed.
  if (!target->has_room_below_maximum(pages)) return fail(ENOMEM);
  uint64_t recommitted = 0;
  // Recommitting is tried first, and only the remainder is newly committed. For example, a request
  // for 10 pages with 4 recommitted commits 6 more.
  int64_t result = recommit_memory(account, pages, recommitted);
  done = recommitted;
  if (result == 0 && pages > recommitted) {
    uint64_t committed = 0;
    result = PMEM_PageManager::commit_pages(pages - recommitted, committed);
    // Keeps the errno from commit_pages while the fund is expanded.
    ErrnoKeeper keep;
    done += committed;
    if (committed != 0 && target->expand_fund(committed) != 0) QV_FATAL("funded but not expanded");
  }
  // Succeeding while doing no pages at all is reported as ENOMEM.
  if (result == 0 && done == 0 && pages != 0) return fail(ENOMEM);
  return result;
}

int64_t PMEM::recommit_memory(int account, uint64_t pages, uint64_t& done) {
  done = 0;
  if (!valid_account_id(account) || !account_enabled(account)) return fail(EINVAL);
  PMEM_Account* target = accounts(account);
  if (!target->has_room_below_maximum(pages)) return fail(ENOMEM);
  int result = PMEM_PageManager::recommit_pages(pages, done);
  if (result == 0) errno = 0;  // the caller tells a partial commit by ENOMEM
  ErrnoKeeper keep;
  // The fund grows by exactly the pages recommitted; a failure to expand it after they were funded
  // is fatal.
  if (done != 0 && target->expand_fund(done) != 0) QV_FATAL("funded but not expanded");
  return result;
}

int64_t PMEM::uncommit_memory(int account, uint64_t pages, uint64_t& done) {
  done = 0;
  if (!valid_account_id(account) || !account_enabled(account)) return fail(EINVAL);
  PMEM_Account* target = accounts(account);
  // The fund is shrunk by the full request before any page is released.
  if (target->shrink_fund(pages) != 0) return -1;
  uint64_t unpopulated = 0;
  if (PMEM_PageManager::uncommit_pages(pages, done, unpopulated) != 0) QV_FATAL("Uncommit failure not handled yet");
  uint64_t populated = _populated_page_count.load(std::memory_order_relaxed);
  if (unpopulated > populated) QV_FATAL("Unpopulated counter too high");
  _populated_page_count.fetch_sub(unpopulated, std::memory_order_relaxed);
  // Fund taken for pages that were not uncommitted is given back. For example, asking for 10 with
  // 7 done returns 3.
  if (done < pages) target->expand_fund(pages - done);
  return 0;
}

int64_t PMEM::uncommit_all_memory() {
  if (!_initialized) return fail(EFAULT);
  // Done before: the storage is closed and nothing is left to release.
  if (PMEM_BackingStorage::backing_storage_fd() == -1) return 0;
  if (PMEM_BackingStorage::uncommit_all_memory() != 0) QV_FATAL("releasing backing storage failed");
  return PMEM_BackingStorage::close_fd();
}

int64_t PMEM::refresh_free_pages() { return PMEM_PageManager::refresh_free_pages(); }

int64_t PMEM::get_page_from_needs_pretouch_list() { return PMEM_PageManager::get_page_from_needs_pretouch_list(); }

int64_t PMEM::needs_pretouch_list_size() { return PMEM_PageManager::needs_pretouch_list_size(); }

int PMEM::backing_storage_fd() { return PMEM_BackingStorage::backing_storage_fd(); }

bool PMEM::using_transparent_huge_pages() { return PMEM_BackingStorage::using_transparent_huge_pages(); }

bool PMEM::using_explicit_huge_pages() { return PMEM_BackingStorage::using_explicit_huge_pages(); }

// ---- statistics ----

int64_t PMEM::get_stats(qv_tall_pmem_stats_t* stats) {
  if (stats == nullptr) return fail(EINVAL);
  stats->map_count = _total_map_count.load(std::memory_order_relaxed);
  // The mapped bytes are the total reference count shifted by page_shift, so a page mapped twice
  // counts twice.
  stats->mapped_bytes = static_cast<uint64_t>(_total_ref_count.load(std::memory_order_relaxed)) << page_shift;
  stats->unmapped_bytes = pages_to_bytes(_unmapped_page_count.load(std::memory_order_relaxed));
  return 0;
}

void PMEM::report_stats() {
  log(QV_TALL_LOG_INFO, "PMEM total map count %lu total ref count %ld, unmapped page count %lu",
      _total_map_count.load(std::memory_order_relaxed),
      static_cast<long>(_total_ref_count.load(std::memory_order_relaxed)),
      _unmapped_page_count.load(std::memory_order_relaxed));
}

uint64_t PMEM::get_total_mapped_size() {
  // The same reference count as get_stats, so pages mapped more than once count once per mapping.
  return static_cast<uint64_t>(_total_ref_count.load(std::memory_order_relaxed)) << page_shift;
}

uint64_t PMEM::get_total_populated_size() {
  return pages_to_bytes(_populated_page_count.load(std::memory_order_relaxed));
}
