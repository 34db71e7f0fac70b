// One record per 2 MiB page of the whole user address space, telling whether
// the host reserved the page and which physical page is mapped at it; the
// table behind fixed-address mappings (qv_mmap_tall / qv_munmap_tall).
#pragma once

#include <cstddef>
#include <cstdint>

class VMEM_FixedAddressPageInfo {
 public:
  enum States : uint8_t { Untracked = 0, Free = 1, Allocating = 2, Allocated = 3 };

  States state() const { return static_cast<States>(__atomic_load_n(&_state, __ATOMIC_RELAXED)); }
  bool is_free() const { return state() == Free; }
  bool is_allocated() const { return state() == Allocated; }
  int prot() const { return __atomic_load_n(&_prot, __ATOMIC_RELAXED); }
  int64_t pmem_page_offset() const { return __atomic_load_n(&_pmem_page, __ATOMIC_RELAXED); }

  // Each change covers n consecutive records starting at this one.
  // Tracking either marks all n records Free or, when one of them was tracked
  // before, changes nothing and returns -1.
  int change_state_to_tracked(long n);
  int change_state_to_allocated_from_free(long n, int64_t pmem_page, int prot);
  int change_state_to_allocating_from_free(long n, int64_t pmem_page);
  int change_state_to_allocated_from_allocating(long n, int prot);
  int change_state_to_free_from_allocating(long n);
  int change_state_to_free_from_allocated(long n);

  // 0 when all n records are in the state, else -1; inconsistent records are fatal.
  int check_state_is_free(long n) const;
  int check_state_is_allocated(long n) const;

 private:
  void set(States state, int prot, int64_t pmem_page);

  uint8_t _state;
  int32_t _prot;
  int64_t _pmem_page;
};

// The table itself: one anonymous MAP_NORESERVE mapping created at start-up,
// so only the parts of the address space the host reserves cost memory.
class VMEM_FixedAddressPageInfoManager {
 public:
  static int initialize();
  static VMEM_FixedAddressPageInfo* vmem_fixed_address_pageinfo_base();
  // The table exists: the module was started.
  static bool has_table() { return _base != nullptr; }
  // The record of a page index, or null with EINVAL outside the table.
  static VMEM_FixedAddressPageInfo* vmem_fixed_address_pageinfo(long index);
  static long vmem_fixed_address_pageinfo_to_pagenum(const VMEM_FixedAddressPageInfo* info);
  static void* vmem_fixed_address_pageinfo_to_addr(const VMEM_FixedAddressPageInfo* info);
  // Marks the pages of a reserved range as usable for fixed-address mappings.
  static int add_address_range_to_track(void* addr, unsigned long len);

 private:
  static VMEM_FixedAddressPageInfo* _base;
  static VMEM_FixedAddressPageInfo* _top;
  static char* _end;
  static bool _initialized;
};
