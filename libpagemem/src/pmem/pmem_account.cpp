// An account's bookkeeping: debit and credit against the fund, fund changes,
// pre-funding and watermarks. The consistency checks are in pmem.cpp.
#include "pmem/pmem_account.hpp"

#include <cerrno>

#include "pmem/pmem_pageManager.hpp"
#include "utils/errno_keeper.hpp"
#include "utils/log.hpp"
#include "utils/mutex_locker.hpp"
#include "utils/os.hpp"

namespace {

// Page counts as the megabytes the log reports.
long megabytes(uint64_t pages) { return static_cast<long>(pages_to_bytes(pages) >> 20); }

// Logs an increase under the growth group and a decrease under the degradation group, both in
// whole megabytes from pages_to_bytes shifted right by 20; an unchanged fund logs nothing.
void log_fund_change(uint64_t old_fund, uint64_t new_fund) {
  if (new_fund > old_fund)
    log(QV_TALL_LOG_GROWTH, "Increased account size from %ld MB to %ld MB", megabytes(old_fund), megabytes(new_fund));
  else if (new_fund < old_fund)
    log(QV_TALL_LOG_DEGRADATION, "Decreased account size from %ld MB to %ld MB", megabytes(old_fund),
        megabytes(new_fund));
}

}  // namespace

PMEM_Account::PMEM_Account() = default;

PMEM_Account::~PMEM_Account() { pthread_mutex_destroy(&_mutex); }

// A failed mutex init returns -1 before any field is set. The page count keeps only its low 43
// bits, and fund, peak, balance and both balance watermarks all start at it while allocated stays
// 0.
int PMEM_Account::initialize(uint64_t bytes) {
  if (pthread_mutex_init(&_mutex, nullptr) != 0) return -1;
  uint64_t pages = bytes_to_pages(bytes) & ((uint64_t{1} << 43) - 1);
  _fund_pages = pages;
  _peak_fund_pages = pages;
  _balance_pages = pages;
  _balance_high_watermark = pages;
  _balance_low_watermark = pages;
  return 0;
}

void PMEM_Account::set_max_pages(uint64_t bytes) {
  MutexLocker locker(&_mutex);
  _max_pages = bytes_to_pages(bytes);
}

// Adds only up to the room left under the fund, with room clamped to 0 when funded already exceeds
// the fund. Example: fund 10, funded 8, pages 5 adds 2.
void PMEM_Account::add_funded_pages_within_fund(uint64_t pages) {
  MutexLocker locker(&_mutex);
  uint64_t funded = funded_pages();
  uint64_t room = _fund_pages > funded ? _fund_pages - funded : 0;
  _funded_pages.fetch_add(pages < room ? pages : room, std::memory_order_relaxed);
}

// The first test keeps max minus pages from wrapping. Example: max 100, fund 90 gives true for 10
// pages and false for 11.
bool PMEM_Account::has_room_below_maximum(uint64_t pages) {
  MutexLocker locker(&_mutex);
  return pages <= _max_pages && _fund_pages <= _max_pages - pages;
}

// A debit larger than the fund or the balance changes nothing and fails with ENOMEM. Otherwise the
// pages move from balance to allocated, and the used maximum and the balance low watermark follow.
int PMEM_Account::debit(uint64_t pages) {
  MutexLocker locker(&_mutex);
  if (pages > _fund_pages || pages > _balance_pages) return fail(ENOMEM);
  _balance_pages -= pages;
  _allocated_pages += pages;
  check_invariant();
  if (_allocated_pages > _used_max_pages) _used_max_pages = _allocated_pages;
  if (_balance_pages < _balance_low_watermark) _balance_low_watermark = _balance_pages;
  return 0;
}

// With a zero fund nothing is credited and 0 is returned. The balance is clamped at the fund.
// Example: fund 10, balance 7, pages 5 credits 3, and allocated drops by 3.
uint64_t PMEM_Account::credit(uint64_t pages) {
  MutexLocker locker(&_mutex);
  if (_fund_pages == 0) return 0;
  if (_balance_pages + pages > _fund_pages) pages = _fund_pages - _balance_pages;
  _balance_pages += pages;
  _allocated_pages -= pages;
  check_invariant();
  if (_allocated_pages < _allocated_low_watermark) _allocated_low_watermark = _allocated_pages;
  if (_balance_pages > _balance_high_watermark) _balance_high_watermark = _balance_pages;
  return pages;
}

// Fund, funded and balance all grow by the same count. The consistency checks run under the mutex
// before and after the fund changes.
int PMEM_Account::expand_fund(uint64_t pages) {
  MutexLocker locker(&_mutex);
  check_fund_covers_funded_and_balance();
  _fund_pages += pages;
  check_fund_within_maximum();
  if (_fund_pages > _peak_fund_pages) _peak_fund_pages = _fund_pages;
  _funded_pages.fetch_add(pages, std::memory_order_relaxed);
  _balance_pages += pages;
  if (_balance_pages > _balance_high_watermark) _balance_high_watermark = _balance_pages;
  return 0;
}

// Fails with ENOMEM and no change unless the fund, the funded pages and the balance each cover
// pages.
int PMEM_Account::shrink_fund(uint64_t pages) {
  MutexLocker locker(&_mutex);
  if (pages > _fund_pages || pages > funded_pages() || pages > _balance_pages) return fail(ENOMEM);
  _fund_pages -= pages;
  _funded_pages.fetch_sub(pages, std::memory_order_relaxed);
  _balance_pages -= pages;
  if (_balance_pages < _balance_low_watermark) _balance_low_watermark = _balance_pages;
  return 0;
}

uint64_t PMEM_Account::shrink_target() const {
  // Allocated pages stay covered: the fund never drops below them.
  uint64_t funded = funded_pages();
  // Example: funded 6 with allocated 9 gives 9, so the fund stays at least the allocated count.
  return funded > _allocated_pages ? funded : _allocated_pages;
}

void PMEM_Account::shrink_to_funded_pages() {
  _fund_pages = shrink_target();
  // This cannot go negative because the target is never below the allocated pages. The used
  // maximum is then capped at the new fund.
  _balance_pages = _fund_pages - _allocated_pages;
  if (_balance_low_watermark > _balance_pages) _balance_low_watermark = _balance_pages;
  if (_used_max_pages > _fund_pages) _used_max_pages = _fund_pages;
}

void PMEM_Account::grow_to_funded_pages() {
  // Only reached when the fund is below the funded pages, so the fund only grows here and the
  // balance is recomputed from it.
  _fund_pages = funded_pages();
  _balance_pages = _fund_pages - _allocated_pages;
  if (_balance_pages > _balance_high_watermark) _balance_high_watermark = _balance_pages;
  check_balance_within_watermarks();
  if (_fund_pages > _peak_fund_pages) _peak_fund_pages = _fund_pages;
}

void PMEM_Account::shrink_if_required() {
  // Stands aside while fund_physical is running, since that call fits the fund itself once funding
  // ends.
  if (_funding_in_progress.load(std::memory_order_acquire)) return;
  uint64_t old_fund;
  uint64_t new_fund;
  {
    MutexLocker locker(&_mutex);
    if (shrink_target() >= _fund_pages) return;
    old_fund = _fund_pages;
    shrink_to_funded_pages();
    check_balance_within_watermarks();
    new_fund = _fund_pages;
  }
  // The log call is made after the mutex is released.
  log_fund_change(old_fund, new_fund);
}

void PMEM_Account::fit_fund_after_funding(bool short_of_memory) {
  uint64_t old_fund;
  uint64_t new_fund;
  {
    MutexLocker locker(&_mutex);
    old_fund = _fund_pages;
    // Growth takes precedence, and shrinking happens only after funding ran short of memory.
    // Example: fund 10, funded 6, allocated 4 and short of memory gives fund 6 and balance 2.
    if (_fund_pages < funded_pages()) {
      grow_to_funded_pages();
    } else if (short_of_memory && shrink_target() < old_fund) {
      shrink_to_funded_pages();
      check_balance_within_watermarks();
    }
    new_fund = _fund_pages;
  }
  log_fund_change(old_fund, new_fund);
}

// The request is capped at what the page manager still has to fund, and 0 is returned when nothing
// remains. The flag brackets both the funding and the fit.
uint64_t PMEM_Account::fund_physical(uint32_t pages) {
  check_initialized_for_funding();
  uint64_t remaining = PMEM_PageManager::pages_remaining_for_funding();
  if (remaining == 0) return 0;
  uint64_t wanted = pages < remaining ? pages : remaining;
  _funding_in_progress.store(true, std::memory_order_release);

  uint64_t newly_funded = 0;
  uint64_t processed = 0;
  int result = PMEM_PageManager::fund_pages(wanted, newly_funded, processed);
  // errno is read straight after fund_pages, before later calls can change it.
  bool short_of_memory = processed < wanted && result == -1 && errno == ENOMEM;
  add_funded_pages(newly_funded);
  fit_fund_after_funding(short_of_memory);

  _funding_in_progress.store(false, std::memory_order_release);
  // A shortfall sleeps 1000 microseconds before returning. Example: remaining 50 with 20 processed
  // returns 30.
  if (short_of_memory) TimerUtils::sleep_micros(1000);
  uint64_t left = remaining - processed;
  check_funding_left(left);
  return left;
}

void PMEM_Account::fetch_stats(account_usage_t* usage) {
  {
    MutexLocker locker(&_mutex);
    usage->balance = pages_to_bytes(_balance_pages);
    usage->balance_min = pages_to_bytes(_balance_low_watermark);
    usage->balance_max = pages_to_bytes(_balance_high_watermark);
    usage->allocated = pages_to_bytes(_allocated_pages);
    usage->allocated_min = pages_to_bytes(_allocated_low_watermark);
    usage->allocated_max = pages_to_bytes(_used_max_pages);
    usage->fund = pages_to_bytes(_fund_pages);
    usage->accounts_to_credit = _accounts_to_credit;
  }
  // These fields are not tracked by the account, so they get constant values outside the mutex.
  usage->unused_limit = -1;
  usage->unused_reserve = -1;
  usage->unused_flags = 0;
}

uint64_t PMEM_Account::get_peak_committed_bytes() {
  MutexLocker locker(&_mutex);
  return pages_to_bytes(_peak_fund_pages);
}

void PMEM_Account::reset_watermarks() {
  MutexLocker locker(&_mutex);
  // Every watermark, and the peak fund, collapses to the current values.
  _balance_low_watermark = _balance_high_watermark = _balance_pages;
  _used_max_pages = _allocated_low_watermark = _allocated_pages;
  _peak_fund_pages = _fund_pages;
}

void PMEM_Account::decrement_used_max_pages(uint64_t pages) {
  MutexLocker locker(&_mutex);
  // Runs under the mutex before the subtraction, and a failing check ends the process.
  check_used_max_covers(pages);
  _used_max_pages -= pages;
}

void PMEM_Account::set_accounts_to_credit(uint64_t list) {
  MutexLocker locker(&_mutex);
  // The list is stored exactly as given.
  _accounts_to_credit = list;
}

uint64_t PMEM_Account::get_accounts_to_credit() {
  MutexLocker locker(&_mutex);
  return _accounts_to_credit;
}
