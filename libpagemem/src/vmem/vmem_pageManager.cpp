/*
 * Hands out blocks of virtual pages in one space and backs them with physical pages taken from
 * PMEM. Pages up to _last_premapped_page map virtual page N to physical page N. Those blocks are
 * given out by counting views in _premapped_views, with no virtual allocation. Pages beyond that
 * range come from the first-fit allocator under _mutex, and each virtual page's record in
 * _page_infos says which physical run it maps. allocate_pages goes through allocate_pmem_pages,
 * then either a premapped view or allocate_virtual_block, then map_pages_with_possible_stomp; a
 * failure is undone through free_pages. initialize must come first, and counters are relaxed
 * atomics.
 */
#include "vmem/vmem_pageManager.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <sys/mman.h>

#include "pmem/pmem.hpp"
#include "utils/errno_keeper.hpp"
#include "utils/internalMemoryUsage.hpp"
#include "utils/log.hpp"
#include "utils/mutex_locker.hpp"
#include "vmem/vmem_page.hpp"

namespace {

// Relaxed add that returns the new value; only the counter word itself is atomic, and no other
// memory is ordered by it.
template <typename T>
T atomic_inc(T& counter) {
  return __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
}
template <typename T>
T atomic_get(const T& counter) {
  return __atomic_load_n(&counter, __ATOMIC_RELAXED);
}

}  // namespace

// Called for each free run of the allocator, with start and size in pages. size << page_shift
// gives the byte length, so start 10 and size 3 unmap pages 10 to 12 in every listed alias. A
// failed munmap is fatal.
void UnmapFreePages_Closure::do_closure(uint64_t start, uint64_t size) {
  for (int i = 0; i < _bases.count; i++) {
    if (munmap(vmem_page_addr(_bases.base[i], static_cast<long>(start)), size << page_shift) != 0) {
      QV_FATAL("munmap failed");
    }
  }
}

// -1 for the last premapped page means no page counts as premapped until initialize. -1 for the
// watermark means nothing has been handed out yet.
VMEM_PageManager::VMEM_PageManager()
    : _allocator(nullptr),
      _premapped_views(nullptr),
      _num_pages(0),
      _mutex(),
      _last_premapped_page(-1),
      _high_watermark_page(-1),
      _map_count(0),
      _map_stomp_count(0),
      _premap_reuse_count(0),
      _premap_fail_count(0),
      _zone_count(0),
      _initialized(0) {
  // Every slot starts empty; only the first _zone_count slots are ever read.
  for (uint8_t& zone : _allowed_zones) zone = PMEM_PageInfo::no_zone;
}

// Internal usage is given back with the same sizes that were counted at allocation. The view
// array's length is rebuilt as _last_premapped_page + 1, which equals the num_premapped passed to
// initialize.
VMEM_PageManager::~VMEM_PageManager() {
  if (_allocator != nullptr) {
    delete _allocator;
    InternalMemoryUsage::dec_internal_usage(sizeof(AOFirstFitAllocator));
  }
  if (_premapped_views != nullptr) {
    delete[] _premapped_views;
    InternalMemoryUsage::dec_internal_usage(sizeof(uint32_t) * static_cast<uint64_t>(_last_premapped_page + 1));
  }
  if (_initialized) pthread_mutex_destroy(&_mutex);
}

// Rejects a second call, more than INT_MAX pages, and a premapped count below 0 or above
// num_pages. Premapped pages never enter the allocator. With 100 pages and 20 premapped,
// _last_premapped_page becomes 19 and the allocator is seeded with the free block [20, 100). A
// failure partway leaves _initialized set, so a later call gets EINVAL.
int VMEM_PageManager::initialize(long num_pages, long num_premapped) {
  if (_initialized || num_pages > INT_MAX || num_premapped < 0 || num_premapped > num_pages) {
    return fail(EINVAL);
  }
  _initialized = 1;
  const int rc = pthread_mutex_init(&_mutex, nullptr);
  if (rc != 0) return fail(rc);
  _allocator = new (std::nothrow) AOFirstFitAllocator();
  if (_allocator == nullptr) return fail(ENOMEM);
  InternalMemoryUsage::inc_internal_usage(sizeof(AOFirstFitAllocator));
  if (num_premapped > 0) {
    // The trailing () zero-fills the array, so no premapped block starts with a view.
    _premapped_views = new (std::nothrow) uint32_t[num_premapped]();
    if (_premapped_views == nullptr) return fail(ENOMEM);
    InternalMemoryUsage::inc_internal_usage(sizeof(uint32_t) * static_cast<uint64_t>(num_premapped));
  }
  _num_pages = num_pages;
  _last_premapped_page = num_premapped - 1;
  if (num_pages > num_premapped) {
    // A nonzero result from seeding the allocator is passed straight back as this call's result.
    const int64_t seeded = _allocator->free_block(num_premapped, num_pages - num_premapped);
    if (seeded != 0) return static_cast<int>(seeded);
  }
  return _page_infos.initialize(static_cast<int>(num_pages));
}

// Rejects an invalid zone id with EINVAL and a full table with EFAULT. Order of addition is the
// order in which zones are tried.
int VMEM_PageManager::add_allowed_zone(long zone) {
  if (PMEM::validate_zone(zone) == -1) {
    log(QV_TALL_LOG_FAILURE, "Invalid zone_id for page manager");
    return fail(EINVAL);
  }
  if (_zone_count == PMEM_PageManager::max_zones) {
    log(QV_TALL_LOG_FAILURE, "Zone count for page manager exceeded max");
    return fail(EFAULT);
  }
  _allowed_zones[_zone_count] = static_cast<uint8_t>(zone);
  // The slot is written first and the count is then published with release. Readers load the count
  // with acquire, so every slot they read is already filled.
  __atomic_store_n(&_zone_count, static_cast<uint8_t>(_zone_count + 1), __ATOMIC_RELEASE);
  return 0;
}

// Every allocator call after initialize runs under _mutex. The result is the first page of a free
// run of count pages, or -1.
long VMEM_PageManager::allocate_virtual_pages(int count) {
  MutexLocker locker(&_mutex);
  return _allocator->alloc_block(count);
}

// Gives the same page number in every alias, since only the offset from the alias base is used. An
// offset of 3 pages plus 5 bytes gives page 3. A negative offset is fatal.
long VMEM_PageManager::get_vmem_page_for_addr(void* alias_base, void* addr) const {
  const long offset = static_cast<char*>(addr) - static_cast<char*>(alias_base);
  if (offset < 0) QV_FATAL("Using negative offset into alias");
  return offset >> page_shift;
}

// The record at page must be the base of an allocated block of exactly count pages. Otherwise the
// result is -1, without errno being set. Premapped pages have no records, so asking about one is
// fatal.
int VMEM_PageManager::validate_allocated_block(long page, int count) const {
  if (is_premapped_page(page)) QV_FATAL("Calling validate_allocated_block on premapped region");
  const VMEM_PageInfo* info = _page_infos.vmem_pageinfo(page);
  if (info == nullptr || !info->is_base_page() || info->is_free() || info->block_size() != count) return -1;
  return 0;
}

// One pass over the allowed zones, either those with or those without
// multi-page support; stops at a success or a failure other than ENOMEM.
int64_t VMEM_PageManager::allocate_pmem_in_allowed_zones(int account, int count, bool multi_page_zones) {
  int64_t page = -1;
  // The acquire pairs with the release store in add_allowed_zone.
  const int zones = __atomic_load_n(&_zone_count, __ATOMIC_ACQUIRE);
  for (int i = 0; i < zones; i++) {
    const uint8_t zone = _allowed_zones[i];
    if (PMEM::zone_supports_multi_page(zone) != multi_page_zones) continue;
    page = PMEM::allocate_pages(count, account, zone);
    if (page != -1 || errno != ENOMEM) return page;
  }
  // Only reached with page -1, after every matching zone answered ENOMEM or no zone matched. In
  // the no-match case errno still holds whatever it had before, so it is forced to ENOMEM.
  if (page == -1 && errno != ENOMEM) errno = ENOMEM;
  return page;
}

// With no allowed zones, PMEM's default single-page or multi-page allocation is used. A plain
// single page (count 1, multi false) tries every allowed zone in order. Other requests try zones
// with multi-page support first, then, only when count is 1, the other zones. So count 1 with
// multi true falls back, while count 4 never leaves the multi-page zones.
int64_t VMEM_PageManager::allocate_pmem_pages(int account, int count, bool multi) {
  const bool single = count == 1 && !multi;
  const int zones = __atomic_load_n(&_zone_count, __ATOMIC_ACQUIRE);
  if (zones == 0) {
    return single ? PMEM::allocate_single_page(account) : PMEM::allocate_multi_page(count, account);
  }
  if (single) {
    int64_t page = -1;
    for (int i = 0; i < zones; i++) {
      page = PMEM::allocate_pages(1, account, _allowed_zones[i]);
      if (page != -1 || errno != ENOMEM) return page;
    }
    // Every zone answered ENOMEM, so the result is -1 with errno ENOMEM from the last zone tried.
    return page;
  }
  errno = ENOMEM;
  int64_t page = allocate_pmem_in_allowed_zones(account, count, true);
  if (page == -1 && errno == ENOMEM && count == 1) page = allocate_pmem_in_allowed_zones(account, count, false);
  return page;
}

// Tries one contiguous physical run first, asking for multi-page zones when count >= 2. If the
// whole run lies in the premapped range, its identity address is returned and no virtual pages are
// used. With 19 as the last premapped page, a run of 18 to 21 misses that test and gets a virtual
// block instead.
void* VMEM_PageManager::allocate_pages(void* alias_base, int count, int account, int prot, bool populate) {
  const int64_t physical_page = allocate_pmem_pages(account, count, count >= 2);
  if (physical_page == -1) {
    // A block can still be assembled from single pages; a single page cannot.
    if (count == 1) return nullptr;
    return allocate_virtual_block(alias_base, -1, count, account, prot, populate);
  }
  // A newly allocated physical page must have no active mappings left over; one that does is
  // fatal.
  if (PMEM::active_ref_count_for_page(physical_page) != 0) QV_FATAL("Allocating a page that already has active maps");
  if (is_premapped_page(physical_page) && is_premapped_page(physical_page + count - 1)) {
    return premapped_view_of_run(alias_base, physical_page, count);
  }
  // A single page that fell outside the premapped range is counted as a premap miss.
  if (count == 1) atomic_inc(_premap_fail_count);
  return allocate_virtual_block(alias_base, physical_page, count, account, prot, populate);
}

// The premapped range maps virtual page N to physical page N in every alias,
// so a physical run inside it is handed out where it already is.
void* VMEM_PageManager::premapped_view_of_run(void* alias_base, int64_t physical_page, int count) {
  // Only multi-page runs count as reuse of the premapped range.
  if (count >= 2) atomic_inc(_premap_reuse_count);
  // Virtual and physical page numbers are equal here, so the run's last physical page is also the
  // watermark page.
  update_high_watermark_page(physical_page + count - 1);
  // The view is counted on the run's first page; claim_block_for_free takes it back.
  add_premapped_view(physical_page);
  return vmem_page_addr(alias_base, physical_page);
}

// Takes count virtual pages and maps them to the physical run at
// physical_page, or, with physical_page -1, to single pages gathered one by
// one. On failure everything taken is given back and errno tells why.
void* VMEM_PageManager::allocate_virtual_block(void* alias_base, int64_t physical_page, int count, int account,
                                               int prot, bool populate) {
  const long virtual_page = allocate_virtual_pages(count);
  if (virtual_page == -1) {
    // No virtual pages are left to map the physical run, so it is given back. ErrnoKeeper keeps
    // the allocator's errno through the free.
    if (physical_page != -1) {
      ErrnoKeeper keep;
      PMEM::free_pages(physical_page, count, account);
    }
    return nullptr;
  }
  VMEM_PageInfo* first_record = _page_infos.vmem_pageinfo(virtual_page);
  if (first_record == nullptr) QV_FATAL("NULL VMEM PageInfo");
  // Only the base record holds the block size; validate_allocated_block checks that size on later
  // calls.
  first_record->set_block_size(count);
  char* addr = vmem_page_addr(alias_base, virtual_page);
  int result;
  if (physical_page != -1) {
    // The records must hold the new run before mapping, because map_pages_with_possible_stomp
    // reads each page's previous physical page and map size from them.
    first_record->change_state_to_allocated(physical_page, count);
    result = map_pages_with_possible_stomp(addr, virtual_page, physical_page, count, prot, populate);
  } else {
    result = assemble_block(addr, virtual_page, count, account, prot, populate) == nullptr ? -1 : 0;
  }
  if (result != 0) {
    // rollback frees the physical pages that have no active references and returns the virtual
    // block to the allocator, while keeping the failure's errno.
    rollback(alias_base, addr, count, account);
    return nullptr;
  }
  update_high_watermark_page(virtual_page + count - 1);
  return addr;
}

// No contiguous physical run was free: take single pages and map each.
void* VMEM_PageManager::assemble_block(void* addr, long virtual_page, int count, int account, int prot, bool populate) {
  // Each virtual page gets its own physical page, from multi-page zones first. The records start
  // in the allocating state and turn allocated only after every page was obtained.
  VMEM_PageInfo* base = _page_infos.vmem_pageinfo(virtual_page);
  for (int i = 0; i < count; i++) {
    const int64_t physical_page = allocate_pmem_pages(account, 1, true);
    // The record is written before the -1 check, so a failed page is recorded too. free_pages
    // stops its walk over single pages at that -1.
    base[i].change_state_to_allocating(physical_page, 1);
    if (physical_page == -1) return nullptr;
    if (PMEM::active_ref_count_for_page(physical_page) != 0) QV_FATAL("Allocating a page that already has active maps");
  }
  base->change_state_to_allocated_from_allocating();
  for (int i = 0; i < count;) {
    // The run length comes from each record; pages gathered here are runs of 1, so each page is
    // mapped alone.
    const int run = static_cast<int>(base[i].pmem_map_size());
    if (map_pages_with_possible_stomp(vmem_page_addr(addr, i), virtual_page + i, base[i].pmem_page(), run, prot,
                                      populate) != 0) {
      return nullptr;
    }
    i += run;
  }
  return addr;
}

void VMEM_PageManager::rollback(void* alias_base, void* addr, int count, int account) {
  // Keeps the errno of the failure that led here while free_pages runs.
  ErrnoKeeper keep;
  free_pages(alias_base, addr, count, account);
}

// Maps through PMEM and, on success, settles the bookkeeping of each virtual page. A physical page
// recorded as previously mapped there has just lost that mapping, so its reference count drops.
// Its populated count drops as well when populate is set. Pages whose record shows a positive map
// size add to the map count, and to the stomp count when they replaced a page.
int VMEM_PageManager::map_pages_with_possible_stomp(void* addr, long vpage, int64_t pmem_page, int count, int prot,
                                                    bool populate) {
  const int rc = static_cast<int>(PMEM::map_pages(addr, pmem_page, count, prot, populate, true));
  if (rc != 0) return rc;
  // Keeps errno unchanged through the reference-count updates after a successful map.
  ErrnoKeeper keep;
  for (int i = 0; i < count; i++) {
    const VMEM_PageInfo* info = _page_infos.vmem_pageinfo(vpage + i);
    const int64_t prev = info->prev_pmem_page();
    if (prev != -1) {
      // The mapping just replaced held a reference to the page freed here.
      PMEM::decrement_ref_count_for_page(prev);
      if (populate) PMEM::decrement_populated_ref_count_for_page(prev);
    }
    if (static_cast<int32_t>(info->pmem_map_size()) > 0) {
      atomic_inc(_map_count);
      if (prev != -1) atomic_inc(_map_stomp_count);
    }
  }
  return 0;
}

int VMEM_PageManager::multimap_pages(void* addr, void* src_alias_base, void* dst_alias_base, int count, int prot,
                                     bool populate) {
  // Maps an allocated block of this manager at the same page offset in another alias.
  const long vpage = get_vmem_page_for_addr(src_alias_base, addr);
  // A premapped block is already identity-mapped in every alias, so there is nothing to map.
  if (is_premapped_page(vpage)) return 0;
  if (validate_allocated_block(vpage, count) != 0) return fail(EFAULT);
  char* target = static_cast<char*>(dst_alias_base) + (static_cast<char*>(addr) - static_cast<char*>(src_alias_base));
  const VMEM_PageInfo* base = _page_infos.vmem_pageinfo(vpage);
  // A block on one physical run is mapped with a single call. Otherwise every page must be its own
  // run of 1, as assemble_block builds it.
  if (base->pmem_map_size() == static_cast<uint32_t>(count)) {
    return map_pages_with_possible_stomp(target, vpage, base->pmem_page(), count, prot, populate);
  }
  for (int i = 0; i < count; i++) {
    // The whole layout is checked before any page is mapped, so a bad layout stops before a
    // partial mapping.
    if (base[i].pmem_map_size() != 1) QV_FATAL("Unexpected map size");
  }
  for (int i = 0; i < count; i++) {
    if (map_pages_with_possible_stomp(vmem_page_addr(target, i), vpage + i, base[i].pmem_page(), 1, prot, populate) !=
        0) {
      return -1;
    }
  }
  return 0;
}

// Takes virtual pages for a block of count pages that lies on one physical
// run starting at pmem_page, and maps it; -1 after undoing on failure.
void* VMEM_PageManager::map_new_block(void* alias_base, int64_t pmem_page, int count, int prot, bool populate,
                                      int account) {
  const long w = allocate_virtual_pages(count);
  if (w == -1) return nullptr;
  VMEM_PageInfo* info = _page_infos.vmem_pageinfo(w);
  if (info == nullptr) QV_FATAL("NULL target VMEM page info");
  info->set_block_size(count);
  // The run is recorded before mapping so the stomp bookkeeping reads the new run from the
  // records.
  info->change_state_to_allocated(pmem_page, count);
  char* target = vmem_page_addr(alias_base, w);
  if (map_pages_with_possible_stomp(target, w, pmem_page, count, prot, populate) != 0) {
    rollback(alias_base, target, count, account);
    return nullptr;
  }
  return target;
}

// Copies a block laid out in runs of single pages from another manager.
void* VMEM_PageManager::copy_block_layout(void* alias_base, const VMEM_PageManager* source, long source_page, int count,
                                          int prot, bool populate) {
  const long w = allocate_virtual_pages(count);
  if (w == -1) return nullptr;
  VMEM_PageInfo* info = _page_infos.vmem_pageinfo(w);
  if (info == nullptr) QV_FATAL("NULL target VMEM page info");
  info->set_block_size(count);
  char* target = vmem_page_addr(alias_base, w);
  // Each run of the source block is copied into this manager's record at the same index and
  // mapped. For count 3 laid out as single pages, there are three runs of 1.
  const VMEM_PageInfo* src = source->get_vmem_page_info(source_page);
  for (int i = 0; i < count;) {
    if (!src[i].is_allocated()) QV_FATAL("Unexpected state");
    const int64_t run_page = src[i].pmem_page();
    const int run = static_cast<int>(src[i].pmem_map_size());
    // A run must be at least one page, fit in the pages left, and start at a real physical page.
    if (run < 1 || run > count - i || run_page < 0) QV_FATAL("Unexpected map size");
    info[i].change_state_to_allocating(run_page, run);
    if (map_pages_with_possible_stomp(vmem_page_addr(target, i), w + i, run_page, run, prot, populate) != 0) {
      // The rollback frees under the account that owns the failing run's physical page.
      rollback(alias_base, target, count, static_cast<int>(PMEM::account_id_for_page(run_page)));
      return nullptr;
    }
    i += run;
  }
  // The base turns allocated only after every run has been mapped.
  info->change_state_to_allocated_from_allocating();
  return target;
}

// Maps a block of another manager's space into this manager's space. It first finds the physical
// run behind the block: in the source's premapped range the run starts at vpage itself. In an
// allocated block on one run, it is the recorded page. Otherwise run_page stays -1 and the layout
// is copied run by run.
void* VMEM_PageManager::multimap_block_from_manager(void* target_alias_base, VMEM_PageManager* source,
                                                    void* source_alias_base, void* addr, int count, int prot,
                                                    bool populate) {
  const long vpage = source->get_vmem_page_for_addr(source_alias_base, addr);
  int64_t run_page = -1;
  if (source->is_premapped_page(vpage)) {
    if (!source->is_premapped_page(vpage + count - 1)) QV_FATAL("Block partially premapped");
    run_page = vpage;
  } else {
    if (source->validate_allocated_block(vpage, count) != 0) return fail(EFAULT);
    const VMEM_PageInfo* r = source->get_vmem_page_info(vpage);
    if (r->pmem_map_size() == static_cast<uint32_t>(count)) {
      run_page = r->pmem_page();
      if (run_page == -1) QV_FATAL("No PMEM page in VMEM pageinfo");
    }
  }
  char* result;
  // If the run lies wholly in this manager's premapped range, it is already at its identity
  // address, and only a view is counted. With source page 5, count 2 and 9 as the last premapped
  // page here, the result is page 5 of the target alias.
  if (run_page != -1 && is_premapped_page(run_page) && is_premapped_page(run_page + count - 1)) {
    add_premapped_view(run_page);
    result = vmem_page_addr(target_alias_base, run_page);
  } else if (run_page != -1) {
    result = static_cast<char*>(map_new_block(target_alias_base, run_page, count, prot, populate,
                                              static_cast<int>(PMEM::account_id_for_page(run_page))));
  } else {
    result = static_cast<char*>(copy_block_layout(target_alias_base, source, vpage, count, prot, populate));
  }
  if (result == nullptr) return nullptr;
  // The watermark follows the last page of the block just handed out, whichever branch produced
  // it.
  update_high_watermark_page(get_vmem_page_for_addr(target_alias_base, result) + count - 1);
  return result;
}

// Adds delta to the active count of pages [page, page + count), which must
// all end at `expected` (-2: the first page sets it). The new count or -1.
long VMEM_PageManager::add_active_ref_count_to_run(int64_t page, int count, int delta, long expected) {
  for (int i = 0; i < count; i++) {
    // Example: delta 1 and page 7 reaching 3 sets expected to 3, and page 8 must then also reach
    // 3. A -1 from PMEM only ends the call early on the first page of a fresh run.
    const long a = static_cast<long>(PMEM::add_active_ref_count_for_page(page + i, delta));
    if (expected == -2) {
      if (a == -1) return -1;
      if (a < 0) QV_FATAL("Negative active reference count");
      expected = a;
    } else if (a != expected) {
      QV_FATAL("Mismatch in active ref counts between base page and sub page");
    }
  }
  return expected;
}

// A premapped page is its own physical page. A block on one run is updated in one pass. A block of
// several runs passes each run's result into the next, so every page of the block must end at the
// same count. The result is that count, or -1.
long VMEM_PageManager::add_active_ref_count(void* alias_base, void* addr, int count, int delta) {
  const long v = get_vmem_page_for_addr(alias_base, addr);
  if (is_premapped_page(v)) return add_active_ref_count_to_run(v, count, delta, -2);
  if (validate_allocated_block(v, count) != 0) return fail(EFAULT);
  const VMEM_PageInfo* base = _page_infos.vmem_pageinfo(v);
  if (base->pmem_map_size() == static_cast<uint32_t>(count)) {
    return add_active_ref_count_to_run(base->pmem_page(), count, delta, -2);
  }
  long a = -2;
  for (int i = 0; i < count;) {
    const int run = static_cast<int>(base[i].pmem_map_size());
    if (run < 1 || run > count - i) QV_FATAL("Unexpected PMEM map size");
    a = add_active_ref_count_to_run(base[i].pmem_page(), run, delta, a);
    if (a == -1) return -1;
    i += run;
  }
  return a;
}

void VMEM_PageManager::add_premapped_view(long page) {
  // Counted atomically without taking _mutex.
  __atomic_add_fetch(&_premapped_views[page], 1, __ATOMIC_RELAXED);
}

int VMEM_PageManager::claim_block_for_free(void* alias_base, void* addr, int count, int account) {
  const long v = get_vmem_page_for_addr(alias_base, addr);
  const bool premapped = is_premapped_page(v);
  if (!premapped && validate_allocated_block(v, count) != 0) return fail(EFAULT);
  // The account is checked on the physical page behind the block's first page. For a premapped
  // block, that page is the virtual page itself.
  if (PMEM::account_id_for_page(physical_page_at(v)) != account) return fail(EINVAL);
  if (!premapped) return 0;
  // A premapped page without a view of ours may hold another space's block.
  uint32_t views = atomic_get(_premapped_views[v]);
  // The view count is decremented only while it is above 0. A failed compare-exchange reloads
  // views and retries. With 2 views the count drops to 1; with 0 views the call fails with EINVAL.
  do {
    if (views == 0) return fail(EINVAL);
  } while (
      !__atomic_compare_exchange_n(&_premapped_views[v], &views, views - 1, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return 0;
}

uint64_t VMEM_PageManager::pages_in_use() {
  CountFreePages_Closure free_pages;
  {
    MutexLocker locker(&_mutex);
    _allocator->free_blocks_do_closure(&free_pages);
  }
  // Pages outside the premapped range minus the free pages counted by the allocator. With 100
  // pages, 20 premapped and 70 free, this gives 10. The views are read after the mutex is
  // released, so the total is not one consistent snapshot.
  uint64_t in_use = static_cast<uint64_t>(_num_pages - (_last_premapped_page + 1)) - free_pages.pages();
  for (long page = 0; page <= _last_premapped_page; page++) in_use += atomic_get(_premapped_views[page]);
  return in_use;
}

int VMEM_PageManager::free_pages(void* alias_base, void* addr, int count, int account) {
  const long offset = static_cast<char*>(addr) - static_cast<char*>(alias_base);
  // A negative offset returns EFAULT here, where get_vmem_page_for_addr treats it as fatal.
  if (offset < 0) return fail(EFAULT);
  return free_pages(offset, count, account);
}

int VMEM_PageManager::free_pages(long offset, int count, int account) {
  const long v = offset >> page_shift;
  // A premapped block is its own physical run. It is left in place, with 0 returned, while its
  // first page has active references.
  if (is_premapped_page(v)) {
    if (PMEM::active_ref_count_for_page(v) != 0) return 0;
    return static_cast<int>(PMEM::free_pages(v, count, account));
  }
  if (validate_allocated_block(v, count) != 0) return fail(EFAULT);
  VMEM_PageInfo* base = _page_infos.vmem_pageinfo(v);
  // Physical pages with active references stay allocated. In every case the virtual block is still
  // freed below.
  if (base->pmem_map_size() == static_cast<uint32_t>(count)) {
    const int64_t p = base->pmem_page();
    if (p != -1 && PMEM::active_ref_count_for_page(p) == 0) {
      const int rc = static_cast<int>(PMEM::free_pages(p, count, account));
      if (rc != 0) return rc;
    }
  } else {
    for (int i = 0; i < count; i++) {
      // Stops at the first free record or -1 page, which marks where a partly assembled block
      // ends.
      if (base[i].is_free() || base[i].pmem_page() == -1) break;
      if (base[i].pmem_map_size() != 1) QV_FATAL("Unexpected PMEM map size");
      if (PMEM::active_ref_count_for_page(base[i].pmem_page()) == 0) {
        const int rc = static_cast<int>(PMEM::free_pages(base[i].pmem_page(), 1, account));
        if (rc != 0) return rc;
      }
    }
  }
  return free_virtual_block(v, count);
}

int VMEM_PageManager::free_virtual_block(long vpage, int count) {
  // The records turn free before the mutex is taken; only the allocator update needs it. The
  // mapping stays until a later map replaces it or munmap_free_pages removes it.
  _page_infos.vmem_pageinfo(vpage)->change_state_to_free(count);
  MutexLocker locker(&_mutex);
  return static_cast<int>(_allocator->free_block(vpage, count));
}

int VMEM_PageManager::populate_maps(void* alias_base, void* addr, long count, bool initially_funded_only) {
  const long v = get_vmem_page_for_addr(alias_base, addr);
  // Only blocks lying wholly in the premapped range can be populated. Other blocks get -1 without
  // errno being set.
  if (!is_premapped_page(v) || !is_premapped_page(v + count - 1)) return -1;
  return static_cast<int>(PMEM::populate_maps(addr, v, count, initially_funded_only));
}

int VMEM_PageManager::munmap_free_pages(const VMEM_AliasBases& alias_bases) {
  UnmapFreePages_Closure closure(alias_bases);
  // The closure runs under the mutex, so no virtual block can be handed out of a free run while
  // that run is being unmapped. A munmap failure is fatal inside the closure, so the result here
  // is always 0.
  MutexLocker locker(&_mutex);
  _allocator->free_blocks_do_closure(&closure);
  return 0;
}

int64_t VMEM_PageManager::physical_page_at(long vpage) const {
  // A premapped page is its own physical page; other pages are looked up in the records.
  if (is_premapped_page(vpage)) return vpage;
  return _page_infos.pmem_page_within_map(vpage);
}

long VMEM_PageManager::get_zone_id_for_mapped_page(void* alias_base, void* addr) const {
  const int64_t page = physical_page_at(get_vmem_page_for_addr(alias_base, addr));
  if (page == -1) return -1;
  // The zone id is narrowed to uint8_t, so it comes back in 0 to 255.
  return static_cast<uint8_t>(PMEM::zone_id_for_page(page));
}

long VMEM_PageManager::get_ref_count_on_mapped_page(void* alias_base, void* addr) const {
  const int64_t page = physical_page_at(get_vmem_page_for_addr(alias_base, addr));
  if (page == -1) return -1;
  return static_cast<long>(PMEM::ref_count_for_page(page));
}

long VMEM_PageManager::get_bs_offset_of_mapped_page(void* alias_base, void* addr) const {
  const int64_t page = physical_page_at(get_vmem_page_for_addr(alias_base, addr));
  if (page == -1) return -1;
  return static_cast<long>(PMEM::backing_store_offset_of_page(page));
}

void VMEM_PageManager::get_stats(qv_tall_space_stats_t* stats) const {
  stats->map_count = atomic_get(_map_count);
  stats->map_stomp_count = atomic_get(_map_stomp_count);
  stats->premap_reuse_count = atomic_get(_premap_reuse_count);
  stats->premap_fail_count = static_cast<int64_t>(atomic_get(_premap_fail_count));
  // Nothing handed out yet (watermark page -1) reads as 0 bytes.
  const long watermark = atomic_get(_high_watermark_page);
  stats->watermark_bytes = watermark < 0 ? 0 : static_cast<uint64_t>(watermark) << page_shift;
}

void VMEM_PageManager::report_stats() const {
  log(QV_TALL_LOG_INFO,
      "VMEM map count %lu, map stomp count %lu, premap reuse count %lu, premap fail count %ld, watermark page %ld",
      static_cast<unsigned long>(atomic_get(_map_count)), static_cast<unsigned long>(atomic_get(_map_stomp_count)),
      static_cast<unsigned long>(atomic_get(_premap_reuse_count)), static_cast<long>(atomic_get(_premap_fail_count)),
      atomic_get(_high_watermark_page));
}

void VMEM_PageManager::update_high_watermark_page(long page) {
  // Only ever raises the watermark. A failed compare-exchange reloads current and retries while
  // page is still higher. With current 9, page 12 stores 12, and page 5 changes nothing.
  long current = atomic_get(_high_watermark_page);
  while (page > current && !__atomic_compare_exchange_n(&_high_watermark_page, &current, page, true, __ATOMIC_RELAXED,
                                                        __ATOMIC_RELAXED)) {
  }
}

void VMEM_PageManager::print_free_blocks() {
  // Walked under the mutex so the free list does not change while it is printed.
  MutexLocker locker(&_mutex);
  _allocator->print_freeblocks();
}
