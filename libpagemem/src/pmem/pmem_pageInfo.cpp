/*
 * Keeps one record per page in a single anonymous mapping that is set up once, and enforces the
 * page state changes between NotFunded, Free and Allocated by ending the process on any other
 * transition. Each record carries a spin lock in its flags byte. Committing or uncommitting a
 * page's memory through the backing storage moves the record between NotFunded and Free, and the
 * funding helpers do this lazily under the record lock with a second state check.
 */
#include "pmem/pmem_pageInfo.hpp"

#include <cerrno>
#include <cstdio>
#include <sched.h>
#include <sys/mman.h>

#include "pmem/pmem_backingStorage.hpp"
#include "pmem/pmem_helper.hpp"
#include "utils/errno_keeper.hpp"
#include "utils/internalMemoryUsage.hpp"
#include "utils/log.hpp"

PMEM_PageInfo* PMEM_PageInfo::_page_info_base = nullptr;
PMEM_PageInfo* PMEM_PageInfo::_page_info_top = nullptr;
PMEM_PageInfo* PMEM_PageInfo::_page_info_end = nullptr;

int PMEM_PageInfo::initialize(uint64_t pages, bool /*prefund*/) {
  uint64_t small_page = PMEM_Helper::native_small_page_size();
  // Each record must lie inside one small page, so the record size has to divide the small page
  // size.
  if (small_page % page_info_size() != 0) QV_FATAL("PMEM PageInfo may span physical pages");
  if (pages == 0) return -1;
  // Rounds the mapping up to whole small pages; with 4096-byte pages and 32-byte records, 100
  // pages need 3200 bytes and map 4096.
  uint64_t bytes = (pages * page_info_size() + small_page - 1) / small_page * small_page;
  void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return -1;
  InternalMemoryUsage::inc_internal_usage(bytes);

  // Fresh anonymous memory is zero: only state and zone need setting.
  PMEM_PageInfo* base = static_cast<PMEM_PageInfo*>(mapping);
  PMEM_PageInfo* top = base + pages;
  // The slack records from rounding up lie between top and end and are marked Disallowed;
  // check_in_bounds rejects them by testing against top.
  PMEM_PageInfo* end = base + bytes / page_info_size();
  for (PMEM_PageInfo* record = base; record < end; record++) {
    record->_state = record < top ? NotFunded : Disallowed;
    record->_zone_id = no_zone;
  }
  _page_info_top = top;
  _page_info_end = end;
  // Base is published last, with release ordering, so a reader that sees it non-null also sees the
  // initialised records, top and end.
  __atomic_store_n(&_page_info_base, base, __ATOMIC_RELEASE);
  return 0;
}

int PMEM_PageInfo::expand(uint64_t pages, bool prefund) {
  // Only the first call maps anything; later calls fail with EINVAL.
  if (_page_info_base != nullptr) return fail(EINVAL);
  return initialize(pages, prefund);
}

int PMEM_PageInfo::expand_and_mark_free(uint64_t pages, bool prefund) {
  int result = expand(pages, prefund);
  if (result != 0) return result;
  for (uint64_t page = 0; page < pages; page++) _page_info_base[page].change_state_to_free_from_notfunded();
  return 0;
}

void PMEM_PageInfo::check_in_bounds() const {
  if (this >= _page_info_top) QV_FATAL("Out of bounds PMEM PageInfo");
}

void PMEM_PageInfo::change_state_to_allocated() {
  check_in_bounds();
  switch (state()) {
    case Free:
      set_state(Allocated);
      return;
    case NotFunded:
      QV_FATAL("Trying to allocate a not funded page");
    case Allocated:
      QV_FATAL("Trying to allocate an allocated page");
    case Disallowed:
      QV_FATAL("Trying to allocate a disallowed page");
    default:
      QV_FATAL("Unexpected state of page");
  }
}

void PMEM_PageInfo::change_state_to_free_from_notfunded() {
  check_in_bounds();
  if (state() != NotFunded) QV_FATAL("Already a funded page");
  set_state(Free);
}

void PMEM_PageInfo::change_state_to_free_from_allocated() {
  check_in_bounds();
  if (state() != Allocated) QV_FATAL("Page not in allocated state");
  set_state(Free);
}

void PMEM_PageInfo::change_state_to_not_funded_from_free() {
  check_in_bounds();
  if (state() != Free) QV_FATAL("Page not in free state");
  set_state(NotFunded);
}

int64_t PMEM_PageInfo::atomic_add(uint32_t* count, int32_t delta) {
  // A decrement larger than the current count is refused with EINVAL; otherwise the new count is
  // returned.
  if (delta < 0 && static_cast<uint64_t>(-static_cast<int64_t>(delta)) > __atomic_load_n(count, __ATOMIC_RELAXED)) {
    return fail(EINVAL);
  }
  return static_cast<uint32_t>(__atomic_add_fetch(count, static_cast<uint32_t>(delta), __ATOMIC_ACQ_REL));
}

int PMEM_PageInfo::try_lock() {
  uint8_t flags = __atomic_load_n(&_flags, __ATOMIC_ACQUIRE);
  // The exchange is only tried when the lock bit is clear, and a lost race is not retried but
  // reported as EBUSY.
  if ((flags & lock_bit) == 0 && __atomic_compare_exchange_n(&_flags, &flags, static_cast<uint8_t>(flags | lock_bit),
                                                             false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    return 0;
  return fail(EBUSY);
}

int PMEM_PageInfo::lock() {
  for (;;) {
    uint8_t flags = __atomic_load_n(&_flags, __ATOMIC_ACQUIRE);
    if ((flags & lock_bit) != 0) {
      sched_yield();
      continue;
    }
    if (__atomic_compare_exchange_n(&_flags, &flags, static_cast<uint8_t>(flags | lock_bit), false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      return 0;
  }
}

void PMEM_PageInfo::unlock() {
  uint8_t flags = __atomic_load_n(&_flags, __ATOMIC_ACQUIRE);
  if ((flags & lock_bit) == 0) QV_FATAL("Attempting to unlock PMEM PageInfo that was not locked");
  // The exchange also fails if another flag bit changed meanwhile, which is treated as fatal.
  if (!__atomic_compare_exchange_n(&_flags, &flags, static_cast<uint8_t>(flags & ~lock_bit), false, __ATOMIC_RELEASE,
                                   __ATOMIC_RELAXED))
    QV_FATAL("Unexpected CAS failure while attempting to unlock PMEM PageInfo");
}

int PMEM_PageInfo::commit_memory() {
  uint64_t committed = 0;
  int result = PMEM_BackingStorage::commit_memory(backing_store_offset(), page_size, committed);
  if (result == 0) change_state_to_free_from_notfunded();
  return result;
}

int PMEM_PageInfo::uncommit_memory() {
  int result = PMEM_BackingStorage::uncommit_memory(backing_store_offset(), page_size);
  if (result == 0) change_state_to_not_funded_from_free();
  return result;
}

int PMEM_PageInfo::fund_if_necessary_for_allocate(bool& funded) {
  funded = false;
  for (;;) {
    // An already funded page is returned without locking; otherwise this loops until the page gets
    // funded elsewhere or the lock is won.
    if (!is_not_funded()) return 0;
    if (try_lock() == 0) break;
    sched_yield();
  }
  int result = 0;
  // Checked again under the lock, because another thread may have committed the page between the
  // first check and try_lock.
  if (is_not_funded()) {
    result = commit_memory();
    funded = (result == 0);
  }
  unlock();
  return result;
}

int PMEM_PageInfo::fund_if_necessary_for_init(bool& funded) {
  funded = false;
  // Unlike the allocate variant, this gives up when the lock is held elsewhere, reporting 0 with
  // funded false.
  if (!is_not_funded() || try_lock() != 0) return 0;
  int result = 0;
  if (is_not_funded()) {
    result = commit_memory();
    funded = (result == 0);
  }
  unlock();
  return result;
}

void PMEM_PageInfo::print() {
  // Taking the record lock keeps the printed state and link consistent with each other.
  lock();
  const char* name = is_allocated() ? "Allocated" : is_free() ? "Free" : is_not_funded() ? "NotFunded" : "Disallowed";
  printf("0x%lx page= %ld, state= %s, zone= %u, ref=%u, next=0x%lx\n", reinterpret_cast<uintptr_t>(this), page_num(),
         name, static_cast<unsigned>(zone_id()), ref_count(), reinterpret_cast<uintptr_t>(_next));
  unlock();
}
