// A zone: a contiguous range of physical pages with its own free-page list.
// Pages [start, start + watermark) belong to the list; the rest of the range
// is committed on demand. The initial range can be pre-funded page by page.
#pragma once

#include <atomic>
#include <cstdint>

#include "pmem/pmem_pageAllocator.hpp"

class PMEM_PageZone {
 public:
  PMEM_PageZone(uint8_t id, PMEM_PageAllocator* allocator, bool supports_blocks, int64_t start, uint64_t max_pages,
                uint64_t initial_pages);
  ~PMEM_PageZone();
  PMEM_PageZone(const PMEM_PageZone&) = delete;
  PMEM_PageZone& operator=(const PMEM_PageZone&) = delete;

  uint8_t zone_id() const { return _zone_id; }
  PMEM_PageAllocator* allocator() const { return _allocator; }
  uint64_t max_pages() const { return _max_pages; }
  uint64_t watermark_pages() const { return _watermark_pages.load(std::memory_order_acquire); }
  bool supports_blocks() const { return _supports_blocks; }
  int64_t start_page() const { return _start_page; }
  uint64_t free_pages() const { return _allocator->free_pages(); }
  uint64_t defunded_pages() const { return _allocator->defunded_pages(); }
  uint64_t pages_remaining_for_funding() const;
  void increment_fund_cursor(uint64_t n) { _fund_cursor.fetch_add(n, std::memory_order_relaxed); }

  // Hands the inclusive range to the free list and raises the watermark.
  int add_pages(int64_t first, int64_t last);
  // Grows the zone: commits up to count pages past the watermark.
  int commit_pages(uint64_t count, uint64_t& committed);
  // Pre-funds up to count pages of the initial range from the cursor on.
  int fund_pages(uint64_t count, uint64_t& funded, uint64_t& processed);
  bool is_initially_funded_page(int64_t page);
  bool contains(int64_t page) const {
    return page >= _start_page && static_cast<uint64_t>(page - _start_page) < _max_pages;
  }

  int allocate_page(int64_t& page, bool& funded);
  int allocate_block(int64_t& first, uint64_t count, uint64_t& funded);
  int allocate_specific_page(int64_t page, bool& funded);
  // EINVAL for pages of another zone, EFAULT for pages that are not allocated.
  int free_page(int64_t page);
  int free_block(int64_t first, uint64_t count);

  int recommit_pages(uint64_t count, uint64_t& done) { return _allocator->recommit_memory(count, done); }
  int uncommit_pages(uint64_t count, uint64_t& done, uint64_t& unpopulated) {
    return _allocator->uncommit_memory(count, done, unpopulated);
  }
  int refresh_free_pages(uint64_t& refreshed) { return _allocator->refresh_free_pages(refreshed); }
  void print_free_pages() { _allocator->print_free_pages(); }
  void reset_watermarks() { _allocator->reset_watermarks(); }
  void get_stats(uint64_t& max, uint64_t& watermark, uint64_t& free, uint64_t& free_low, uint64_t& free_high,
                 uint64_t& defunded);

 private:
  // EINVAL / EFAULT unless every page of the run is an Allocated page of this zone.
  int check_allocated_run(int64_t first, uint64_t count);

  uint8_t _zone_id;
  PMEM_PageAllocator* _allocator;
  uint64_t _max_pages;
  std::atomic<uint64_t> _watermark_pages{0};
  bool _supports_blocks;
  int64_t _start_page;
  std::atomic<uint64_t> _fund_cursor;
  uint64_t _fund_end;
  pthread_mutex_t _grow_mutex = PTHREAD_MUTEX_INITIALIZER;  // serialises growth and pre-funding
};
