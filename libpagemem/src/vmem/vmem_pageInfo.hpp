// Per-virtual-page records of a space: whether the page is free or part of a
// block, how the block is laid out, which physical page is mapped at it and
// which one it still maps after being freed (mappings are dropped lazily).
#pragma once

#include <cstdint>

class VMEM_PageInfo {
 public:
  enum States : uint8_t { Free = 0, Allocating = 1, Allocated = 2, Invalid = 3 };

  // Fields are read by look-ups on other threads while a block changes, so
  // every access is a relaxed atomic one.
  States state() const { return static_cast<States>(load(_state)); }
  bool is_free() const { return state() == Free; }
  bool is_allocated() const { return state() == Allocated; }
  bool is_base_page() const { return block_size() >= 1; }
  int32_t block_size() const { return load(_block_size); }
  int64_t pmem_page() const { return load(_pmem_page); }
  uint32_t pmem_map_size() const { return load(_pmem_map_size); }
  int64_t prev_pmem_page() const { return load(_prev_pmem_page); }

  void set_state(States state) { store(_state, static_cast<uint8_t>(state)); }
  void set_pmem_page(int64_t page) { store(_pmem_page, page); }
  void set_pmem_map_size(uint32_t size) { store(_pmem_map_size, size); }
  void set_prev_pmem_page(int64_t page) { store(_prev_pmem_page, page); }
  void set_raw_block_size(int32_t size) { store(_block_size, size); }
  void set_offset_in_block(int32_t offset) { store(_block_size, -offset); }

  void initialize_as_free();
  void initialize_as_invalid();

  // Lays out a block of n pages starting at this (base) record.
  void set_block_size(int n);

  int change_state_to_allocating(int64_t pmem_page, int n);
  int change_state_to_allocated(int64_t pmem_page, int n);
  int change_state_to_allocated_from_allocating();
  int change_state_to_free(int n);

  int try_lock();
  int lock();
  int unlock();

 private:
  template <typename T>
  static T load(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
  }
  template <typename T, typename V>
  static void store(T& field, V value) {
    __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELAXED);
  }
  void mark_run(States state, int64_t pmem_page, int n);

  uint8_t _state;
  uint8_t _lock;
  int32_t _block_size;
  uint32_t _pmem_map_size;
  int64_t _pmem_page;
  int64_t _prev_pmem_page;
};

// The record array of one page manager: one anonymous mapping, created once.
class VMEM_PageInfoManager {
 public:
  VMEM_PageInfoManager() = default;
  // The array goes with its page manager, when a space is unregistered.
  ~VMEM_PageInfoManager();
  VMEM_PageInfoManager(const VMEM_PageInfoManager&) = delete;
  VMEM_PageInfoManager& operator=(const VMEM_PageInfoManager&) = delete;

  int initialize(int count);
  // The record of a page index, or null with EINVAL outside the valid records.
  VMEM_PageInfo* vmem_pageinfo(long index) const;
  // The physical page mapped at a virtual page, or -1.
  int64_t pmem_page_within_map(long index) const;
  VMEM_PageInfo* vmem_pageinfo_base() const { return _base; }

 private:
  VMEM_PageInfo* _base = nullptr;
  VMEM_PageInfo* _top = nullptr;
  char* _end = nullptr;
};
