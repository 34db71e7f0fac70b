// Free-page lists of a zone. PMEM_PageAllocator keeps the counters, the
// defunded list (pages whose memory went back to the system) and the chunked
// uncommit and recommit procedures; PMEM_PageQueue (a FIFO through the page
// records, single pages only) and PMEM_AOFFList (address-ordered page ranges,
// multi-page blocks) hold the free pages. A process-wide lock-free stack
// collects newly committed pages that still need to be touched.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "pmem/pmem_pageInfo.hpp"
#include "utils/firstFitAllocator.hpp"

class PMEM_PageAllocator {
 public:
  // Largest number of pages uncommitted or recommitted under one mutex hold.
  static constexpr uint64_t chunk_pages = 64;

  PMEM_PageAllocator() = default;
  PMEM_PageAllocator(const PMEM_PageAllocator&) = delete;
  PMEM_PageAllocator& operator=(const PMEM_PageAllocator&) = delete;

  // Initialises the list mutex and the defunded mutex. 0 / -1.
  virtual int initialize();
  // Adds the inclusive page range to the free list.
  virtual int add_pages(int64_t first, int64_t last) = 0;
  virtual ~PMEM_PageAllocator();
  // page receives the page or -1; funded is true when its memory had to be committed.
  virtual int allocate_page(int64_t& page, bool& funded) = 0;
  virtual int allocate_specific_page(int64_t page, bool& funded) = 0;
  // Only pages whose memory is committed already.
  virtual int allocate_funded_page(int64_t& page) = 0;
  virtual int allocate_block(int64_t& first, uint64_t count, uint64_t& funded_count) = 0;
  virtual int free_page(int64_t page) = 0;
  virtual int free_block(int64_t first, uint64_t count) = 0;
  // Commits the given defunded pages and puts them on the free list.
  virtual int recommit_pages_and_record(int64_t* pages, uint64_t count, uint64_t& recommitted);
  // Takes up to count Free pages off the list and releases their memory.
  virtual int uncommit_memory_chunk(uint64_t count, uint64_t& uncommitted, uint64_t& unpopulated) = 0;
  // Puts a Free page back after a failed release.
  virtual int restore_page_to_free_list(int64_t page);
  // Replaces the memory of every Free page with fresh memory.
  virtual int refresh_free_pages(uint64_t& refreshed) = 0;
  virtual void print_free_pages() = 0;

  int uncommit_memory(uint64_t count, uint64_t& uncommitted, uint64_t& unpopulated);
  // The caller holds every page's lock; the pages are unlocked here.
  int uncommit_pages_and_record(int64_t* pages, uint64_t count, uint64_t& uncommitted, uint64_t& unpopulated);
  int recommit_memory(uint64_t count, uint64_t& recommitted);
  int recommit_memory_chunk(uint64_t count, uint64_t& done);
  int restore_page_to_defunded_list(int64_t page);
  // Puts a page on the defunded list without counting it (diagnostics).
  int test_add_page_to_defund(int64_t page);

  static void add_page_to_needs_pretouch_list(PMEM_PageInfo* record);
  static PMEM_PageInfo* remove_page_from_needs_pretouch_list();
  static int64_t needs_pretouch_list_size() { return _needs_pretouch_list_size.load(std::memory_order_relaxed); }
  static void inc_needs_pretouch_list_size() { _needs_pretouch_list_size.fetch_add(1, std::memory_order_relaxed); }
  static void dec_needs_pretouch_list_size() { _needs_pretouch_list_size.fetch_sub(1, std::memory_order_relaxed); }

  uint64_t free_pages() const { return _free_pages.load(std::memory_order_relaxed); }
  uint64_t defunded_pages() const { return _defunded_pages.load(std::memory_order_relaxed); }
  void increment_free_pages(uint64_t n);
  void decrement_free_pages(uint64_t n);
  void increment_defunded_pages(uint64_t n);
  void decrement_defunded_pages(uint64_t n);
  void reset_watermarks();
  void get_stats(uint64_t& free, uint64_t& free_low, uint64_t& free_high, uint64_t& defunded);
  AOFirstFitAllocator& defunded_list() { return _defunded_list; }

  // Releases and recommits one Free page whose lock is free, counting it in
  // refreshed. 0, or -1 when the recommit failed (the page is then NotFunded).
  static int refresh_page(PMEM_PageInfo* record, uint64_t& refreshed);

 protected:
  // Puts a Free or NotFunded page on the free list; the list mutex is held. 0 / -1 ENOMEM.
  virtual int put_on_free_list(PMEM_PageInfo* record) = 0;
  // Fatal text for a page without record in this kind of list.
  virtual const char* null_record_message() const = 0;
  // Lowers / raises a watermark to the value.
  static void lower(std::atomic<uint64_t>& watermark, uint64_t value);
  static void raise(std::atomic<uint64_t>& watermark, uint64_t value);

  std::atomic<uint64_t> _free_pages{0};
  std::atomic<uint64_t> _free_low_watermark{0};
  std::atomic<uint64_t> _free_high_watermark{0};
  std::atomic<uint64_t> _defunded_pages{0};
  std::atomic<uint64_t> _defunded_low_watermark{0};
  std::atomic<uint64_t> _defunded_high_watermark{0};
  AOFirstFitAllocator _defunded_list;
  pthread_mutex_t _defunded_mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t _list_mutex = PTHREAD_MUTEX_INITIALIZER;

 private:
  // Head of the needs-pretouch stack: page number + 1 in the low 40 bits and
  // a change count above them, so a pop cannot act on a head that was popped
  // and pushed again meanwhile.
  static std::atomic<uint64_t> _needs_pretouch_list;
  static std::atomic<int64_t> _needs_pretouch_list_size;
};

// Single pages in first-in first-out order, linked through the records.
class PMEM_PageQueue : public PMEM_PageAllocator {
 public:
  int add_pages(int64_t first, int64_t last) override;
  int allocate_page(int64_t& page, bool& funded) override;
  int allocate_specific_page(int64_t page, bool& funded) override;
  int allocate_funded_page(int64_t& page) override;
  // Blocks are not supported: ENOMEM.
  int allocate_block(int64_t& first, uint64_t count, uint64_t& funded_count) override;
  int free_page(int64_t page) override;
  int free_block(int64_t first, uint64_t count) override;
  int uncommit_memory_chunk(uint64_t count, uint64_t& uncommitted, uint64_t& unpopulated) override;
  int refresh_free_pages(uint64_t& refreshed) override;
  void print_free_pages() override;

  // Appends at the tail. The list mutex is held.
  void insert(PMEM_PageInfo* record);
  // Unlinks record whose predecessor is previous (null for the head).
  void remove(PMEM_PageInfo* record, PMEM_PageInfo* previous);
  PMEM_PageInfo* head() const { return _head; }
  PMEM_PageInfo* tail() const { return _tail; }
  bool is_empty() const { return _head == nullptr; }
  void set_head(PMEM_PageInfo* record) { _head = record; }
  void set_tail(PMEM_PageInfo* record) { _tail = record; }
  void set_empty() { _head = _tail = nullptr; }
  // Ends the process when the free-page counter disagrees with the queue.
  void validate();

 protected:
  int put_on_free_list(PMEM_PageInfo* record) override;
  const char* null_record_message() const override { return "freeing a PMEM page with NULL page info"; }

 private:
  PMEM_PageInfo* _head = nullptr;
  PMEM_PageInfo* _tail = nullptr;
};

// Free pages as address-ordered ranges, so runs of pages can be handed out.
class PMEM_AOFFList : public PMEM_PageAllocator {
 public:
  int add_pages(int64_t first, int64_t last) override;
  int allocate_page(int64_t& page, bool& funded) override;
  int allocate_specific_page(int64_t page, bool& funded) override;
  int allocate_funded_page(int64_t& page) override;
  int allocate_block(int64_t& first, uint64_t count, uint64_t& funded_count) override;
  int free_page(int64_t page) override;
  int free_block(int64_t first, uint64_t count) override;
  int uncommit_memory_chunk(uint64_t count, uint64_t& uncommitted, uint64_t& unpopulated) override;
  int refresh_free_pages(uint64_t& refreshed) override;
  void print_free_pages() override;

  AOFirstFitAllocator& free_list() { return _free_list; }

 protected:
  int put_on_free_list(PMEM_PageInfo* record) override;
  const char* null_record_message() const override { return "freeing a PMEM page with NULL PageInfo"; }

 private:
  // Funds a page taken off the free list and marks it Allocated; on failure
  // the page goes back and ENOMEM is reported. The list mutex is held.
  int fund_and_allocate(int64_t page, bool& funded);

  AOFirstFitAllocator _free_list;
};

// Finds the lowest Free page among the free ranges.
class FindFundedPage_Closure : public Allocator_Closure {
 public:
  void do_closure(uint64_t start, uint64_t size) override;
  int64_t funded_page() const { return _funded_page; }

 private:
  int64_t _funded_page = -1;
};

// Gives every Free page of the free ranges fresh memory.
class RefreshFundedPage_Closure : public Allocator_Closure {
 public:
  void do_closure(uint64_t start, uint64_t size) override;
  uint64_t refreshed_pages() const { return _refreshed_pages; }
  bool completed() const { return !_failed; }

 private:
  uint64_t _refreshed_pages = 0;
  bool _failed = false;
};
