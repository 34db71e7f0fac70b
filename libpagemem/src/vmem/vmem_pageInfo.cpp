/*
 * Maintains the per-page records of one space. A block's base record holds n and the records after
 * it hold their negative offset. A physical run is stored only in its base, and the other records
 * hold -1 so that pmem_page_within_map can walk back and add the distance. Freed pages keep the
 * physical page they stay mapped to, and bit 0 of a per-record byte acts as a spin lock.
 */
#include "vmem/vmem_pageInfo.hpp"

#include <cerrno>
#include <sched.h>
#include <sys/mman.h>

#include "pmem/pmem.hpp"
#include "utils/errno_keeper.hpp"
#include "utils/internalMemoryUsage.hpp"
#include "utils/log.hpp"

// The map size of a run's non-base records, which hold no physical page of their own.
static const uint32_t INSIDE_RUN = 0xFFFFFFFFu;

void VMEM_PageInfo::initialize_as_free() {
  set_state(Free);
  // -1 means no earlier mapping. The other fields stay zero from the anonymous mapping, so the
  // record is not a base page, and its map size of 0 makes pmem_page_within_map return -1.
  set_prev_pmem_page(-1);
}

void VMEM_PageInfo::initialize_as_invalid() { set_state(Invalid); }

void VMEM_PageInfo::set_block_size(int n) {
  set_raw_block_size(n);
  // With n 3, the block size fields read 3, -1 and -2, so is_base_page holds only for the first.
  for (int i = 1; i < n; i++) this[i].set_offset_in_block(i);
}

// The base heads a run of n pages at pmem_page; the other records point back.
void VMEM_PageInfo::mark_run(States state, int64_t pmem_page, int n) {
  set_pmem_map_size(static_cast<uint32_t>(n));
  set_pmem_page(pmem_page);
  set_state(state);
  for (int i = 1; i < n; i++) {
    this[i].set_state(state);
    this[i].set_pmem_page(-1);
    this[i].set_pmem_map_size(INSIDE_RUN);
  }
}

int VMEM_PageInfo::change_state_to_allocating(int64_t pmem_page, int n) {
  if (state() != Free) QV_FATAL("Allocating a non-free page");
  mark_run(Allocating, pmem_page, n);
  return 0;
}

int VMEM_PageInfo::change_state_to_allocated(int64_t pmem_page, int n) {
  if (pmem_page < 0) QV_FATAL("Negative pmem_page");
  if (!is_base_page()) QV_FATAL("Not a base page");
  if (block_size() != n) QV_FATAL("Incorrect block size");
  if (state() != Free) QV_FATAL("Page not in Free state");
  mark_run(Allocated, pmem_page, n);
  return 0;
}

int VMEM_PageInfo::change_state_to_allocated_from_allocating() {
  if (pmem_page() < 0) QV_FATAL("Negative _pmem_page on the base page");
  if (!is_base_page()) QV_FATAL("Not a base page");
  if (state() != Allocating) QV_FATAL("Page not in Allocating state");
  const int n = block_size();
  for (int i = 0; i < n; i++) this[i].set_state(Allocated);
  return 0;
}

int VMEM_PageInfo::change_state_to_free(int n) {
  if (!is_base_page()) QV_FATAL("Not a base page");
  if (block_size() != n) QV_FATAL("Incorrect block size");
  if (pmem_map_size() != static_cast<uint32_t>(n) && pmem_map_size() != 1) {
    QV_FATAL("Unexpected pmem map size");
  }
  const States was = state();
  if (was != Allocated && was != Allocating) QV_FATAL("Freeing an unallocated page");
  if (was == Allocated && pmem_page() < 0) {
    QV_FATAL("Expecting a PMEM page at start of an allocated block");
  }
  for (int i = 0; i < n; i++) {
    VMEM_PageInfo& r = this[i];
    if (was == Allocated) {
      // Every page of a run gets its own physical page: it stays mapped there.
      r.set_pmem_map_size(1);
      // Ascending order matters: the previous record has just received its own page, so a run at
      // 100 with n 3 becomes 100, 101 and 102. The base's page is checked above, so i is never 0
      // here.
      if (r.pmem_page() == -1) r.set_pmem_page(this[i - 1].pmem_page() + 1);
      r.set_prev_pmem_page(r.pmem_page());
    } else {
      // A rolled-back allocation mapped nothing: restore the old mapping's view.
      r.set_pmem_page(r.prev_pmem_page());
      r.set_pmem_map_size(r.prev_pmem_page() == -1 ? 0 : 1);
    }
    r.set_state(Free);
  }
  return 0;
}

int VMEM_PageInfo::try_lock() {
  const uint8_t value = __atomic_load_n(&_lock, __ATOMIC_ACQUIRE);
  uint8_t expected = value & ~uint8_t(1);
  // Bit 0 is the lock; the other bits of the byte are kept.
  if ((value & 1) != 0 ||
      !__atomic_compare_exchange_n(&_lock, &expected, uint8_t(value | 1), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    // There is no retry: a held lock and a lost compare-exchange both fail with EBUSY.
    return fail(EBUSY);
  }
  return 0;
}

int VMEM_PageInfo::lock() {
  for (;;) {
    uint8_t value = __atomic_load_n(&_lock, __ATOMIC_ACQUIRE);
    if ((value & 1) != 0) {
      // Yields while another holder has bit 0 set; a failed compare-exchange reloads value and
      // loops.
      sched_yield();
      continue;
    }
    if (__atomic_compare_exchange_n(&_lock, &value, uint8_t(value | 1), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      return 0;
    }
  }
}

int VMEM_PageInfo::unlock() {
  uint8_t value = __atomic_load_n(&_lock, __ATOMIC_RELAXED);
  if ((value & 1) == 0) QV_FATAL("Attempting to unlock VMEM PageInfo that was not locked");
  // The release pairs with the acquire in lock and try_lock; any change to the byte while it is
  // held is fatal.
  if (!__atomic_compare_exchange_n(&_lock, &value, uint8_t(value & ~1), false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    QV_FATAL("CAS failure when attempting to unlock VMEM PageInfo");
  }
  return 0;
}

VMEM_PageInfoManager::~VMEM_PageInfoManager() {
  if (_base == nullptr) return;
  const uint64_t length = static_cast<uint64_t>(_end - reinterpret_cast<char*>(_base));
  munmap(_base, length);
  InternalMemoryUsage::dec_internal_usage(length);
}

int VMEM_PageInfoManager::initialize(int count) {
  const uint64_t small_page = PMEM::native_small_page_size();
  if (small_page % sizeof(VMEM_PageInfo) != 0) {
    QV_FATAL("VMEM PageInfo may span physical pages");
  }
  const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(VMEM_PageInfo);
  // Rounded to whole small pages: with 32-byte records and 4096-byte pages, 100 records take 3200
  // bytes, mapped as 4096, and the 28 records past them become Invalid.
  const uint64_t length = (bytes + small_page - 1) / small_page * small_page;
  void* array =
      length == 0 ? MAP_FAILED : mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (array == MAP_FAILED) {
    if (length == 0) errno = EINVAL;
    return -1;
  }
  InternalMemoryUsage::inc_internal_usage(length);
  _base = static_cast<VMEM_PageInfo*>(array);
  _top = _base + count;
  _end = static_cast<char*>(array) + length;
  for (VMEM_PageInfo* r = _base; r < _top; r++) r->initialize_as_free();
  for (VMEM_PageInfo* r = _top; reinterpret_cast<char*>(r) < _end; r++) r->initialize_as_invalid();
  return 0;
}

VMEM_PageInfo* VMEM_PageInfoManager::vmem_pageinfo(long index) const {
  if (_base == nullptr) QV_FATAL("VMEM pageinfo_base is NULL");
  if (index < 0 || index >= _top - _base) return fail(EINVAL);
  return _base + index;
}

int64_t VMEM_PageInfoManager::pmem_page_within_map(long index) const {
  const VMEM_PageInfo* r = vmem_pageinfo(index);
  if (r == nullptr) return -1;
  int32_t distance = 0;
  // Walks back over run members to their base. For a run at 100 with map size 4, looking up two
  // records in gives distance 2 and page 102. A distance not below the map size, or reaching _base
  // without a page, gives -1.
  while (r->pmem_page() == -1) {
    if (r == _base) return -1;
    r--;
    distance++;
  }
  if (distance < static_cast<int32_t>(r->pmem_map_size())) return r->pmem_page() + distance;
  return -1;
}
