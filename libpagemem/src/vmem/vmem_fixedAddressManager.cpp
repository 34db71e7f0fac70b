/*
 * Maps physical pages at addresses the host chooses, keeping one fixed-address record per page.
 * records_of checks that a range lies in the table, and allocate and free move the range's records
 * between Free and Allocated while taking or returning PMEM pages. Allocation first tries one
 * contiguous physical run. Failing that, it takes single pages, staged as Allocating so that a
 * shortfall can be undone.
 */
#include "vmem/vmem_fixedAddressManager.hpp"

#include <cerrno>
#include <cstdint>

#include "pmem/pmem.hpp"
#include "utils/errno_keeper.hpp"
#include "utils/log.hpp"
#include "vmem/vmem.hpp"
#include "vmem/vmem_fixedAddressPageInfo.hpp"
#include "vmem/vmem_page.hpp"

static VMEM_FixedAddressPageInfo* record_of(void* addr) {
  return VMEM_FixedAddressPageInfoManager::vmem_fixed_address_pageinfo(
      static_cast<long>(reinterpret_cast<uint64_t>(addr) >> page_shift));
}

// The records of [addr, addr + pages pages), or null with EINVAL when the
// range leaves the table.
static VMEM_FixedAddressPageInfo* records_of(void* addr, long pages) {
  if (static_cast<uint64_t>(pages) > (VMEM::max_virtual_address() >> page_shift)) {
    return fail(EINVAL);
  }
  VMEM_FixedAddressPageInfo* first = record_of(addr);
  if (first == nullptr || pages < 1) return first;
  // For 3 pages, the records of the first page and of the page two pages later must both lie in
  // the table; a zero count skips this check.
  if (record_of(vmem_page_addr(addr, pages - 1)) == nullptr) return nullptr;
  return first;
}

int VMEM_FixedAddressManager::initialize() { return VMEM_FixedAddressPageInfoManager::initialize(); }

static void map_or_die(void* addr, int64_t page, long count, int prot) {
  if (PMEM::map_pages(addr, page, count, prot, false, false) != 0) {
    QV_FATAL("mapping of pages failed?");
  }
}

int VMEM_FixedAddressManager::allocate(void* addr, unsigned long len, int prot, int account) {
  // len is truncated to whole pages, so a trailing partial page is not allocated.
  const long pages = static_cast<long>(len >> page_shift);
  VMEM_FixedAddressPageInfo* first = records_of(addr, pages);
  if (first == nullptr) return -1;
  if (first->check_state_is_free(pages) != 0) return fail(EFAULT);
  const int64_t page = pages == 1 ? PMEM::allocate_single_page(account) : PMEM::allocate_multi_page(pages, account);
  if (page == -1) {
    // A single page cannot be split any further, so its failure is final.
    if (pages == 1) return -1;
    return allocate_page_by_page(addr, pages, prot, account);
  }
  map_or_die(addr, page, pages, prot);
  // Record i gets physical page page + i, matching the contiguous run just mapped.
  first->change_state_to_allocated_from_free(pages, page, prot);
  return 0;
}

// No contiguous run was free: take the pages one by one, and give back the
// ones obtained when the zones run dry part way.
int VMEM_FixedAddressManager::allocate_page_by_page(void* addr, long pages, int prot, int account) {
  VMEM_FixedAddressPageInfo* first = record_of(addr);
  long obtained = 0;
  for (; obtained < pages; obtained++) {
    const int64_t page = PMEM::allocate_multi_page(1, account);
    if (page == -1) break;
    // Records turn Allocating as each page arrives, so the rollback below knows which physical
    // pages to return.
    first[obtained].change_state_to_allocating_from_free(1, page);
  }
  if (obtained == pages) {
    // Pages are mapped one at a time because pages obtained singly need not be adjacent.
    for (long i = 0; i < pages; i++) {
      const int64_t page = first[i].pmem_page_offset();
      if (page < 0) QV_FATAL("should really have a valid pmem page to map");
      map_or_die(vmem_page_addr(addr, i), page, 1, prot);
    }
    first->change_state_to_allocated_from_allocating(pages, prot);
    return 0;
  }
  ErrnoKeeper keep;
  // Nothing has been mapped yet, so undoing only returns the physical pages and sets the records
  // Free again.
  for (long i = 0; i < obtained; i++) {
    const int64_t page = first[i].pmem_page_offset();
    if (page < 0) QV_FATAL("should really have a vaild page");
    PMEM::free_pages(page, 1, account);
    first[i].change_state_to_free_from_allocating(1);
  }
  return -1;
}

int VMEM_FixedAddressManager::free(void* addr, unsigned long len, int account) {
  if (addr == nullptr || len == 0) return fail(EINVAL);
  const long pages = static_cast<long>(len >> page_shift);
  VMEM_FixedAddressPageInfo* first = records_of(addr, pages);
  if (first == nullptr) return -1;
  if (first->check_state_is_allocated(pages) != 0) return fail(EFAULT);
  // Every account is checked before any page is freed, so a mismatch leaves the whole range
  // allocated.
  for (long i = 0; i < pages; i++) {
    if (PMEM::account_id_for_page(first[i].pmem_page_offset()) != account) return fail(EINVAL);
  }
  // Pages are freed one by one because a page-by-page allocation may hold non-adjacent physical
  // pages.
  for (long i = 0; i < pages; i++) {
    const int64_t page = first[i].pmem_page_offset();
    if (page < 0) QV_FATAL("NoPage on an allocated page?");
    if (PMEM::free_pages(page, 1, account) != 0) QV_FATAL("free of pmem page failed");
  }
  first->change_state_to_free_from_allocated(pages);
  return 0;
}

long VMEM_FixedAddressManager::get_bs_offset_of_mapped_page(void* addr) {
  VMEM_FixedAddressPageInfo* info = record_of(addr);
  if (info == nullptr) return -1;
  if (!info->is_allocated()) return fail(EFAULT);
  const int64_t page = info->pmem_page_offset();
  if (page < 0) QV_FATAL("NoPage on an allocated page?");
  return PMEM::backing_store_offset_of_page(page);
}
