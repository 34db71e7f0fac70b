// One 32-byte record per 2 MiB physical page, in a single array mapped at
// start-up: funding state, zone, account, reference counts, the free-queue
// link, the needs-pretouch link and a one-bit lock taken by compare-and-swap.
#pragma once

#include <cstdint>

#include "utils/page_geometry.hpp"

class PMEM_PageInfo {
 public:
  enum State : uint8_t { NotFunded = 0, Free = 1, Allocated = 2, Disallowed = 3 };
  static constexpr uint8_t no_zone = 255;
  static constexpr uint8_t lock_bit = 1;

  // Builds the array for pages pages; 0, or -1 (pages 0 or mapping failure).
  static int initialize(uint64_t pages, bool prefund);
  // initialize() unless the array exists (then -1 with EINVAL).
  static int expand(uint64_t pages, bool prefund);
  // expand(), then every page NotFunded -> Free.
  static int expand_and_mark_free(uint64_t pages, bool prefund);
  // The record of a page; fatal for a page outside the array.
  static inline PMEM_PageInfo* page_info(int64_t page);
  // The record of a page, or null for a page without one.
  static inline PMEM_PageInfo* page_info_or_null(int64_t page);
  static PMEM_PageInfo* page_info_base() { return _page_info_base; }
  static PMEM_PageInfo* page_info_top() { return _page_info_top; }
  static PMEM_PageInfo* page_info_end() { return _page_info_end; }
  static constexpr uint64_t page_info_size() { return 32; }

  int64_t page_num() const { return this - _page_info_base; }
  uint64_t backing_store_offset() const { return static_cast<uint64_t>(page_num()) << page_shift; }

  uint8_t state() const { return __atomic_load_n(&_state, __ATOMIC_ACQUIRE); }
  bool is_not_funded() const { return state() == NotFunded; }
  bool is_free() const { return state() == Free; }
  bool is_allocated() const { return state() == Allocated; }
  bool is_disallowed() const { return state() == Disallowed; }
  bool is_funded() const {
    uint8_t s = state();
    return s == Free || s == Allocated;
  }
  bool is_allocatable() const {
    uint8_t s = state();
    return s == Free || s == NotFunded;
  }
  bool is_locked() const { return (__atomic_load_n(&_flags, __ATOMIC_ACQUIRE) & lock_bit) != 0; }

  void mark_not_funded() { set_state(NotFunded); }
  void mark_free() { set_state(Free); }
  void mark_allocated() { set_state(Allocated); }
  void mark_disallowed() { set_state(Disallowed); }

  // Checked transitions; an impossible one ends the process.
  void change_state_to_allocated();
  void change_state_to_free_from_notfunded();
  void change_state_to_free_from_allocated();
  void change_state_to_not_funded_from_free();

  uint8_t zone_id() const { return __atomic_load_n(&_zone_id, __ATOMIC_ACQUIRE); }
  void set_zone(uint8_t id) { __atomic_store_n(&_zone_id, id, __ATOMIC_RELEASE); }
  uint8_t get_acct() const { return __atomic_load_n(&_account_id, __ATOMIC_ACQUIRE); }
  void set_acct(uint8_t id) { __atomic_store_n(&_account_id, id, __ATOMIC_RELEASE); }

  PMEM_PageInfo* next() const { return _next; }
  void set_next(PMEM_PageInfo* record) { _next = record; }
  PMEM_PageInfo* next_pretouch_page() const { return __atomic_load_n(&_next_pretouch_page, __ATOMIC_ACQUIRE); }
  void set_next_pretouch_page(PMEM_PageInfo* record) {
    __atomic_store_n(&_next_pretouch_page, record, __ATOMIC_RELEASE);
  }

  uint32_t ref_count() const { return __atomic_load_n(&_ref_count, __ATOMIC_RELAXED); }
  uint32_t active_ref_count() const { return __atomic_load_n(&_active_ref_count, __ATOMIC_RELAXED); }
  uint32_t populated_ref_count() const { return __atomic_load_n(&_populated_ref_count, __ATOMIC_RELAXED); }
  // New value, or -1 with EINVAL when a negative delta exceeds the count.
  int64_t atomic_add_ref_count(int32_t delta) { return atomic_add(&_ref_count, delta); }
  int64_t atomic_add_active_ref_count(int32_t delta) { return atomic_add(&_active_ref_count, delta); }
  int64_t atomic_add_populated_ref_count(int32_t delta) { return atomic_add(&_populated_ref_count, delta); }
  uint32_t atomic_fetch_reset_populated_ref_count() {
    return __atomic_exchange_n(&_populated_ref_count, 0u, __ATOMIC_ACQ_REL);
  }

  // 0, or -1 with EBUSY.
  int try_lock();
  int lock();
  void unlock();

  // Commit / release the page's 2 MiB; the caller holds the lock.
  int commit_memory();
  int uncommit_memory();
  // Commits a NotFunded page, waiting for a busy lock.
  int fund_if_necessary_for_allocate(bool& funded);
  // Commits a NotFunded page if its lock is free at once; busy pages are skipped.
  int fund_if_necessary_for_init(bool& funded);

  void print();

 private:
  void set_state(uint8_t state) { __atomic_store_n(&_state, state, __ATOMIC_RELEASE); }
  void check_in_bounds() const;
  static int64_t atomic_add(uint32_t* count, int32_t delta);

  uint8_t _state;
  uint8_t _flags;
  uint8_t _zone_id;
  uint8_t _account_id;
  uint32_t _ref_count;
  uint32_t _active_ref_count;
  uint32_t _populated_ref_count;
  PMEM_PageInfo* _next;
  PMEM_PageInfo* _next_pretouch_page;

  static PMEM_PageInfo* _page_info_base;
  static PMEM_PageInfo* _page_info_top;
  static PMEM_PageInfo* _page_info_end;
};

static_assert(sizeof(PMEM_PageInfo) == 32, "page records are 32 bytes");

#include "pmem/pmem_pageInfo.inline.hpp"
