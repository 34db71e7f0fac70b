/*
 * Manages one zone of physical page numbers that starts at _start_page. The zone's allocator holds
 * the free list, and the watermark counts the pages handed to it. commit_pages grows the zone past
 * the watermark while holding _grow_mutex: each committed page is put on the needs-pretouch list
 * and marked free, then add_pages gives the run to the allocator and raises the watermark.
 * fund_pages moves the fund cursor across the initial range, funding each page's record, under the
 * same mutex. The allocate and free calls check page records around the allocator's calls, and any
 * mismatch between an allocator's result and the page it returns is fatal.
 */
#include "pmem/pmem_pageZone.hpp"

#include <cerrno>

#include "pmem/pmem_backingStorage.hpp"
#include "utils/errno_keeper.hpp"
#include "utils/log.hpp"
#include "utils/mutex_locker.hpp"

// The watermark starts at 0, so pages join the zone only through add_pages. The fund range is
// [start, start + initial_pages). For example, start 512 with 100 initial pages gives cursor 512
// and end 612.
PMEM_PageZone::PMEM_PageZone(uint8_t id, PMEM_PageAllocator* allocator, bool supports_blocks, int64_t start,
                             uint64_t max_pages, uint64_t initial_pages)
    : _zone_id(id),
      _allocator(allocator),
      _max_pages(max_pages),
      _supports_blocks(supports_blocks),
      _start_page(start),
      _fund_cursor(static_cast<uint64_t>(start)),
      _fund_end(static_cast<uint64_t>(start) + initial_pages) {}

// The zone owns its allocator and deletes it. No thread may still be inside commit_pages or
// fund_pages when the mutex is destroyed.
PMEM_PageZone::~PMEM_PageZone() {
  delete _allocator;
  pthread_mutex_destroy(&_grow_mutex);
}

uint64_t PMEM_PageZone::pages_remaining_for_funding() const {
  uint64_t cursor = _fund_cursor.load(std::memory_order_relaxed);
  // A cursor at or past the end gives 0 instead of an unsigned wrap. increment_fund_cursor is
  // public and can push the cursor past the end.
  return cursor < _fund_end ? _fund_end - cursor : 0;
}

int PMEM_PageZone::add_pages(int64_t first, int64_t last) {
  // Only the first and last records of the inclusive range are checked before the range goes to
  // the allocator.
  if (PMEM_PageInfo::page_info_or_null(first) == nullptr || PMEM_PageInfo::page_info_or_null(last) == nullptr) {
    log(QV_TALL_LOG_FAILURE, "PageInfos not ready for the zone");
    return fail(EFAULT);
  }
  int result = _allocator->add_pages(first, last);
  // The watermark rises once the pages are on the list, so free + allocated +
  // defunded never falls short of it.
  if (result == 0) _watermark_pages.fetch_add(static_cast<uint64_t>(last - first + 1), std::memory_order_release);
  return result;
}

int PMEM_PageZone::commit_pages(uint64_t count, uint64_t& committed) {
  committed = 0;
  if (count == 0) return 0;
  // Growth of one zone is serialised so two threads never commit the same pages.
  MutexLocker locker(&_grow_mutex);
  // Read under the mutex, the watermark is the offset of the next page to commit.
  uint64_t watermark = watermark_pages();
  // The request is clamped to what is left of the zone. For example, max 1000, watermark 990 and
  // count 50 become 10.
  if (count > _max_pages - watermark) count = _max_pages - watermark;
  if (count == 0) return 0;
  int64_t first = _start_page + static_cast<int64_t>(watermark);
  uint64_t bytes = 0;
  // Page numbers become byte offsets through page_shift. bytes reports how much was committed,
  // which can be less than asked for, together with a failing result.
  int result =
      PMEM_BackingStorage::commit_memory(static_cast<uint64_t>(first) << page_shift, count << page_shift, bytes);
  // A trailing partial page is not counted.
  committed = bytes >> page_shift;
  // If nothing was committed, the commit's own result (0 or a failure) is returned unchanged.
  if (committed == 0) return result;
  // Whatever the reason a commit stopped, the blocks it did commit join the
  // zone: the caller counts them into an account's fund.
  ErrnoKeeper keep;
  int64_t last = first + static_cast<int64_t>(committed) - 1;
  // Each page is queued for pretouch and marked free before add_pages hands the run to the
  // allocator.
  for (int64_t page = first; page <= last; page++) {
    PMEM_PageInfo* record = PMEM_PageInfo::page_info(page);
    PMEM_PageAllocator::add_page_to_needs_pretouch_list(record);
    record->mark_free();
  }
  if (add_pages(first, last) != 0) QV_FATAL("failure in allocating freelist not handled now");
  return result;
}

int PMEM_PageZone::fund_pages(uint64_t count, uint64_t& funded, uint64_t& processed) {
  funded = 0;
  processed = 0;
  MutexLocker locker(&_grow_mutex);  // two pre-funding threads must not share a cursor range
  uint64_t cursor = _fund_cursor.load(std::memory_order_relaxed);
  // The cursor only moves forward and only under this mutex, so passing the end is treated as an
  // internal inconsistency.
  if (cursor > _fund_end) QV_FATAL("funded more than maximum");
  if (cursor == _fund_end) return 0;
  // The end is the smaller of cursor + count and _fund_end. For example, cursor 600, count 50 and
  // end 612 walk 12 pages.
  uint64_t end = cursor + count < _fund_end ? cursor + count : _fund_end;
  int result = 0;
  uint64_t page = cursor;
  for (; page < end; page++) {
    bool newly = false;
    // newly is false for a page that was already funded: such a page counts as processed but not
    // as funded.
    result = PMEM_PageInfo::page_info(static_cast<int64_t>(page))->fund_if_necessary_for_init(newly);
    // On failure the loop stops at the failing page, which is not counted and is walked again by
    // the next call.
    if (result != 0) break;
    if (newly) funded++;
  }
  processed = page - cursor;
  // Advancing the cursor under the mutex keeps two callers from walking the same pages.
  increment_fund_cursor(processed);
  return result;
}

bool PMEM_PageZone::is_initially_funded_page(int64_t page) {
  if (!contains(page)) QV_FATAL("Page not in zone");
  // Compares against the end of the initial range, not the cursor, so a page that has not been
  // walked yet still counts.
  return static_cast<uint64_t>(page) < _fund_end;
}

int PMEM_PageZone::allocate_page(int64_t& page, bool& funded) {
  page = -1;
  // On success the allocator sets funded. The fallback path below does not touch it.
  int result = _allocator->allocate_page(page, funded);
  if (result != 0) {
    if (page != -1) QV_FATAL("Returned PMEM page even though allocation failed");
    // If a page from the free list fails, a funded page is tried next.
    result = _allocator->allocate_funded_page(page);
  }
  if (result != 0) {
    if (page != -1) QV_FATAL("Returned PMEM page even though allocation failed");
    return result;
  }
  // After any failure is handled, the -1 sentinel must have been replaced by a page number.
  if (page == -1) QV_FATAL("No PMEM page even though allocation succeeded");
  PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(page);
  if (record == nullptr) QV_FATAL("PMEM PageInfo is NULL");
  if (record->zone_id() != _zone_id) QV_FATAL("PageInfo has incorrect zone_id set");
  if (record->is_disallowed()) QV_FATAL("Allocating a disallowed page?");
  return 0;
}

int PMEM_PageZone::allocate_block(int64_t& first, uint64_t count, uint64_t& funded) {
  first = -1;
  // Blocks have no fallback. Only the first page's record is checked afterwards.
  int result = _allocator->allocate_block(first, count, funded);
  if (result != 0) {
    if (first != -1) QV_FATAL("Returned PMEM block even though allocation failed");
    return result;
  }
  if (first == -1) QV_FATAL("No PMEM block even though allocation succeeded");
  PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(first);
  if (record == nullptr) QV_FATAL("PMEM PageInfo is NULL");
  if (record->zone_id() != _zone_id) QV_FATAL("PageInfo has incorrect zone_id set");
  if (record->is_disallowed()) QV_FATAL("Allocating a disallowed page?");
  return 0;
}

int PMEM_PageZone::allocate_specific_page(int64_t page, bool& funded) {
  funded = false;
  PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(page);
  // Unknown pages, pages of another zone and disallowed pages are rejected with EINVAL before the
  // allocator is asked.
  if (record == nullptr || record->zone_id() != _zone_id || record->is_disallowed()) {
    return fail(EINVAL);
  }
  return _allocator->allocate_specific_page(page, funded);
}

int PMEM_PageZone::check_allocated_run(int64_t first, uint64_t count) {
  // Checks every page of the run in order and stops at the first bad one. For example, a run of 3
  // whose middle page is free gives EFAULT.
  if (count == 0) return fail(EINVAL);
  for (uint64_t i = 0; i < count; i++) {
    PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(first + static_cast<int64_t>(i));
    if (record == nullptr || record->zone_id() != _zone_id) return fail(EINVAL);
    if (!record->is_allocated()) return fail(EFAULT);
  }
  return 0;
}

int PMEM_PageZone::free_page(int64_t page) {
  // Returns -1 with the errno set by the check, and the allocator is never called.
  if (check_allocated_run(page, 1) != 0) return -1;
  return _allocator->free_page(page);
}

int PMEM_PageZone::free_block(int64_t first, uint64_t count) {
  if (check_allocated_run(first, count) != 0) return -1;
  return _allocator->free_block(first, count);
}

void PMEM_PageZone::get_stats(uint64_t& max, uint64_t& watermark, uint64_t& free, uint64_t& free_low,
                              uint64_t& free_high, uint64_t& defunded) {
  // max and the watermark are read here. The four list figures come from a single allocator call.
  max = _max_pages;
  watermark = watermark_pages();
  _allocator->get_stats(free, free_low, free_high, defunded);
}
