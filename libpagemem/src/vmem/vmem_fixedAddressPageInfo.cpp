/*
 * Keeps one record per page of the user address space in a single anonymous mapping and moves runs
 * of consecutive records between Untracked, Free, Allocating and Allocated. A range becomes Free
 * once add_address_range_to_track accepts it. It then goes to Allocated, directly or through
 * Allocating, and back to Free as pages are mapped and released. Each transition checks every
 * record it touches and treats a record whose state or physical page disagrees as fatal.
 */
#include "vmem/vmem_fixedAddressPageInfo.hpp"

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

#include "utils/errno_keeper.hpp"
#include "utils/internalMemoryUsage.hpp"
#include "utils/log.hpp"
#include "vmem/vmem.hpp"
#include "vmem/vmem_page.hpp"

VMEM_FixedAddressPageInfo* VMEM_FixedAddressPageInfoManager::_base = nullptr;
VMEM_FixedAddressPageInfo* VMEM_FixedAddressPageInfoManager::_top = nullptr;
char* VMEM_FixedAddressPageInfoManager::_end = nullptr;
bool VMEM_FixedAddressPageInfoManager::_initialized = false;

// Each field is written separately as a relaxed atomic, so a concurrent reader may see some fields
// of a record changed and others not.
void VMEM_FixedAddressPageInfo::set(States state, int prot, int64_t pmem_page) {
  __atomic_store_n(&_prot, prot, __ATOMIC_RELAXED);
  __atomic_store_n(&_pmem_page, pmem_page, __ATOMIC_RELAXED);
  __atomic_store_n(&_state, static_cast<uint8_t>(state), __ATOMIC_RELAXED);
}

int VMEM_FixedAddressPageInfo::change_state_to_tracked(long n) {
  // Check the whole range first: a range that overlaps an earlier reservation
  // must leave no record of the new one behind.
  for (long i = 0; i < n; i++) {
    if (this[i].state() != Untracked) return -1;
  }
  // -1 is the no-physical-page value that check_state_is_free requires of every Free record.
  for (long i = 0; i < n; i++) this[i].set(Free, 0, -1);
  return 0;
}

int VMEM_FixedAddressPageInfo::change_state_to_allocated_from_free(long n, int64_t pmem_page, int prot) {
  for (long i = 0; i < n; i++) {
    if (this[i].state() != Free || this[i].pmem_page_offset() != -1) {
      QV_FATAL("Invalid pageinfo values for free page");
    }
    // Consecutive records get consecutive physical pages: with pmem_page 40 and n 3, they hold 40,
    // 41 and 42.
    this[i].set(Allocated, prot, pmem_page + i);
  }
  return 0;
}

int VMEM_FixedAddressPageInfo::change_state_to_allocating_from_free(long n, int64_t pmem_page) {
  for (long i = 0; i < n; i++) {
    if (this[i].state() != Free || this[i].pmem_page_offset() != -1) {
      QV_FATAL("Invalid pageinfo values for free page");
    }
    // prot stays 0 until change_state_to_allocated_from_allocating sets it.
    this[i].set(Allocating, 0, pmem_page + i);
  }
  return 0;
}

int VMEM_FixedAddressPageInfo::change_state_to_allocated_from_allocating(long n, int prot) {
  for (long i = 0; i < n; i++) {
    if (this[i].state() != Allocating || this[i].pmem_page_offset() < 0) {
      QV_FATAL("Invalid pageinfo values for allocating page");
    }
    this[i].set(Allocated, prot, this[i].pmem_page_offset());
  }
  return 0;
}

int VMEM_FixedAddressPageInfo::change_state_to_free_from_allocating(long n) {
  for (long i = 0; i < n; i++) {
    if (this[i].state() != Allocating || this[i].pmem_page_offset() < 0) {
      QV_FATAL("Invalid pageinfo values for allocating page");
    }
    // The physical page is dropped, but the stored prot is kept.
    this[i].set(Free, this[i].prot(), -1);
  }
  return 0;
}

int VMEM_FixedAddressPageInfo::change_state_to_free_from_allocated(long n) {
  for (long i = 0; i < n; i++) {
    if (this[i].state() != Allocated || this[i].pmem_page_offset() < 0) {
      QV_FATAL("Invalid pageinfo values for allocating page");
    }
    this[i].set(Free, 0, -1);
  }
  return 0;
}

int VMEM_FixedAddressPageInfo::check_state_is_free(long n) const {
  for (long i = 0; i < n; i++) {
    // Stops at the first record that is not Free. A Free record still holding a physical page is
    // fatal instead, because the table is then inconsistent.
    if (this[i].state() != Free) return -1;
    if (this[i].pmem_page_offset() != -1) QV_FATAL("page offset on free page?");
  }
  return 0;
}

int VMEM_FixedAddressPageInfo::check_state_is_allocated(long n) const {
  for (long i = 0; i < n; i++) {
    if (this[i].state() != Allocated) return -1;
    if (this[i].pmem_page_offset() < 0) QV_FATAL("no page offset on allocated page?");
  }
  return 0;
}

int VMEM_FixedAddressPageInfoManager::initialize() {
  if (_initialized) return 0;
  _initialized = true;
  // There is one record per page up to max_virtual_address, so every page index below it has a
  // record.
  const uint64_t count = VMEM::max_virtual_address() >> page_shift;
  const uint64_t small_page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t bytes = count * sizeof(VMEM_FixedAddressPageInfo);
  // Rounded up to whole small pages: 4100 bytes with 4096-byte pages maps 8192.
  const uint64_t length = (bytes + small_page - 1) / small_page * small_page;
  // Anonymous memory reads as zero, so every record starts Untracked, whose value is 0, until its
  // range is tracked.
  void* table = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (table == MAP_FAILED) {
    log(QV_TALL_LOG_FAILURE, "Failed to map VMEM fixed address pageinfo, errno %d", errno);
    return -1;
  }
  _base = static_cast<VMEM_FixedAddressPageInfo*>(table);
  _top = _base + count;
  _end = static_cast<char*>(table) + length;
  return 0;
}

VMEM_FixedAddressPageInfo* VMEM_FixedAddressPageInfoManager::vmem_fixed_address_pageinfo_base() {
  // Creates the table on first use; later calls return at once.
  initialize();
  return _base;
}

VMEM_FixedAddressPageInfo* VMEM_FixedAddressPageInfoManager::vmem_fixed_address_pageinfo(long index) {
  if (_base == nullptr) QV_FATAL("VMEM fixed_address_pageinfo_base is NULL");
  if (index < 0 || index >= _top - _base) return fail(EINVAL);
  return _base + index;
}

long VMEM_FixedAddressPageInfoManager::vmem_fixed_address_pageinfo_to_pagenum(const VMEM_FixedAddressPageInfo* info) {
  if (info < _base || info >= _top) QV_FATAL("Invalid page info");
  return info - _base;
}

void* VMEM_FixedAddressPageInfoManager::vmem_fixed_address_pageinfo_to_addr(const VMEM_FixedAddressPageInfo* info) {
  // The inverse of taking the page index from an address: it gives the first byte of the record's
  // page.
  return reinterpret_cast<void*>(vmem_fixed_address_pageinfo_to_pagenum(info) << page_shift);
}

int VMEM_FixedAddressPageInfoManager::add_address_range_to_track(void* addr, unsigned long len) {
  const uint64_t start = reinterpret_cast<uint64_t>(addr);
  // A partial last page of len is not tracked.
  const long pages = static_cast<long>(len >> page_shift);
  VMEM_FixedAddressPageInfo* first = vmem_fixed_address_pageinfo(static_cast<long>(start >> page_shift));
  // The last page must lie in the table as well, or tracking would run past it.
  VMEM_FixedAddressPageInfo* last =
      pages > 0 ? vmem_fixed_address_pageinfo(static_cast<long>(start >> page_shift) + pages - 1) : first;
  if (first == nullptr || last == nullptr) {
    log(QV_TALL_LOG_FAILURE, "Request to track invalid address range [0x%lx, 0x%lx) failed, errno %d", start,
        start + len, errno);
    return fail(EFAULT);
  }
  if (first->change_state_to_tracked(pages) != 0) {
    // Some page of the range was tracked by an earlier reservation.
    return fail(EFAULT);
  }
  // Internal usage grows by the records of the tracked range, not by the size of the whole table
  // mapping.
  InternalMemoryUsage::inc_internal_usage(sizeof(VMEM_FixedAddressPageInfo) * pages);
  return 0;
}
