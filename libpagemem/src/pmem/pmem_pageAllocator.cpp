/*
 * Two kinds of free-page allocator share the counters, mutexes and lists of PMEM_PageAllocator.
 * PMEM_PageQueue threads free pages through their PMEM_PageInfo records as a FIFO list, while
 * PMEM_AOFFList keeps page numbers in a range allocator. Free pages are allocated and funded on
 * demand. Uncommitting moves them to a defunded range list under _defunded_mutex. Recommitting
 * moves them back to the free list under _list_mutex and also pushes them on a lock-free
 * needs-pretouch stack. Record locks keep a page out of concurrent allocation while its memory
 * changes, and _defunded_mutex is taken before _list_mutex whenever both are held.
 */
#include "pmem/pmem_pageAllocator.hpp"

#include <cerrno>
#include <cstdio>

#include "utils/errno_keeper.hpp"
#include "utils/log.hpp"
#include "utils/mutex_locker.hpp"

// Low 40 bits hold the top record's page number plus one, with 0 meaning an empty stack; the upper
// bits count successful swaps.
std::atomic<uint64_t> PMEM_PageAllocator::_needs_pretouch_list{0};
std::atomic<int64_t> PMEM_PageAllocator::_needs_pretouch_list_size{0};

namespace {

constexpr uint64_t head_index_bits = 40;
constexpr uint64_t head_index_mask = (uint64_t{1} << head_index_bits) - 1;

// Index 0 means empty; otherwise the record is found by indexing from page_info_base, so records
// must lie contiguously by page number.
PMEM_PageInfo* record_of_head(uint64_t head) {
  uint64_t index = head & head_index_mask;
  return index == 0 ? nullptr : PMEM_PageInfo::page_info_base() + (index - 1);
}

// The count in the upper bits goes up on every swap, so a head that returns to the same record
// still differs and a stale compare-exchange fails. For example, head (3 << 40) | 6 with page 9
// pushed becomes (4 << 40) | 10.
uint64_t next_head(uint64_t head, PMEM_PageInfo* record) {
  uint64_t index = record == nullptr ? 0 : static_cast<uint64_t>(record->page_num()) + 1;
  return (((head >> head_index_bits) + 1) << head_index_bits) | index;
}

}  // namespace

// ---- counters ----

void PMEM_PageAllocator::lower(std::atomic<uint64_t>& watermark, uint64_t value) {
  // A plain load followed by a store, not a compare-exchange; the value is stored only when it
  // lies beyond the current mark.
  if (value < watermark.load(std::memory_order_relaxed)) watermark.store(value, std::memory_order_relaxed);
}

void PMEM_PageAllocator::raise(std::atomic<uint64_t>& watermark, uint64_t value) {
  if (value > watermark.load(std::memory_order_relaxed)) watermark.store(value, std::memory_order_relaxed);
}

void PMEM_PageAllocator::increment_free_pages(uint64_t n) {
  // fetch_add returns the old count, so old + n is the new one: 10 free pages plus 3 makes the
  // high watermark at least 13.
  raise(_free_high_watermark, _free_pages.fetch_add(n, std::memory_order_relaxed) + n);
}

void PMEM_PageAllocator::decrement_free_pages(uint64_t n) {
  lower(_free_low_watermark, _free_pages.fetch_sub(n, std::memory_order_relaxed) - n);
}

void PMEM_PageAllocator::increment_defunded_pages(uint64_t n) {
  raise(_defunded_high_watermark, _defunded_pages.fetch_add(n, std::memory_order_relaxed) + n);
}

void PMEM_PageAllocator::decrement_defunded_pages(uint64_t n) {
  lower(_defunded_low_watermark, _defunded_pages.fetch_sub(n, std::memory_order_relaxed) - n);
}

void PMEM_PageAllocator::reset_watermarks() {
  // Both mutexes are taken in the same order as uncommit_pages_and_record, which reaches
  // _list_mutex through restore_page_to_free_list while holding _defunded_mutex.
  MutexLocker defunded(&_defunded_mutex);
  MutexLocker list(&_list_mutex);
  uint64_t free = free_pages();
  uint64_t defunded_count = defunded_pages();
  _free_low_watermark.store(free, std::memory_order_relaxed);
  _free_high_watermark.store(free, std::memory_order_relaxed);
  _defunded_low_watermark.store(defunded_count, std::memory_order_relaxed);
  _defunded_high_watermark.store(defunded_count, std::memory_order_relaxed);
}

void PMEM_PageAllocator::get_stats(uint64_t& free, uint64_t& free_low, uint64_t& free_high, uint64_t& defunded) {
  free = free_pages();
  free_low = _free_low_watermark.load(std::memory_order_relaxed);
  free_high = _free_high_watermark.load(std::memory_order_relaxed);
  defunded = defunded_pages();
}

int PMEM_PageAllocator::initialize() {
  // Returns -1 on the first mutex that fails to initialize; nothing that depends on a failed mutex
  // is set up.
  if (pthread_mutex_init(&_list_mutex, nullptr) != 0) return -1;
  if (pthread_mutex_init(&_defunded_mutex, nullptr) != 0) return -1;
  return 0;
}

PMEM_PageAllocator::~PMEM_PageAllocator() {
  pthread_mutex_destroy(&_list_mutex);
  pthread_mutex_destroy(&_defunded_mutex);
}

// ---- uncommit ----

int PMEM_PageAllocator::uncommit_memory(uint64_t count, uint64_t& uncommitted, uint64_t& unpopulated) {
  uncommitted = 0;
  unpopulated = 0;
  // Works in chunks of at most chunk_pages. It stops when a chunk comes back short, because the
  // free pages have run out, and any chunk error is fatal, so it returns 0 whenever it returns.
  uint64_t remaining = count;
  while (remaining > 0) {
    uint64_t chunk = remaining < chunk_pages ? remaining : chunk_pages;
    uint64_t done = 0;
    uint64_t chunk_unpopulated = 0;
    if (uncommit_memory_chunk(chunk, done, chunk_unpopulated) != 0) QV_FATAL("Uncommit failure not handled yet");
    uncommitted += done;
    unpopulated += chunk_unpopulated;
    if (done < chunk) break;
    remaining -= chunk;
  }
  return 0;
}

// The caller passes pages that are already off the free list and locked. Each uncommitted page is
// unlocked and goes to the defunded list, and its populated reference count is added to
// unpopulated. On EINTR the page returns to the free list and the loop goes on, while any other
// error unlocks that page and fails.
int PMEM_PageAllocator::uncommit_pages_and_record(int64_t* pages, uint64_t count, uint64_t& uncommitted,
                                                  uint64_t& unpopulated) {
  uncommitted = 0;
  unpopulated = 0;
  MutexLocker locker(&_defunded_mutex);
  for (uint64_t i = 0; i < count; i++) {
    PMEM_PageInfo* record = PMEM_PageInfo::page_info(pages[i]);
    if (!record->is_locked()) QV_FATAL("Page passed to uncommit_pages_and_record not locked");
    if (record->uncommit_memory() == 0) {
      unpopulated += record->atomic_fetch_reset_populated_ref_count();
      record->unlock();
      if (_defunded_list.free_block(static_cast<uint64_t>(pages[i]), 1) != 0)
        QV_FATAL("ENOMEM when freeing a page not handled yet");
      increment_defunded_pages(1);
      uncommitted++;
      continue;
    }
    // errno is captured before the log call, which could change it.
    int error = errno;
    log(QV_TALL_LOG_INFO, "Obtained errno=%d when attempting to uncommit memory for page %d", error,
        static_cast<int>(pages[i]));
    if (error != EINTR) {
      record->unlock();
      return fail(error);
    }
    if (restore_page_to_free_list(pages[i]) != 0) QV_FATAL("ENOMEM when freeing a page not handled yet");
    record->unlock();
  }
  return 0;
}

// ---- recommit ----

int PMEM_PageAllocator::recommit_memory(uint64_t count, uint64_t& recommitted) {
  recommitted = 0;
  uint64_t remaining = count;
  int result = 0;
  while (remaining > 0) {
    uint64_t chunk = remaining < chunk_pages ? remaining : chunk_pages;
    uint64_t done = 0;
    result = recommit_memory_chunk(chunk, done);
    recommitted += done;
    // Stops on a failing chunk or a short one, which means the defunded list ran dry; it returns
    // the last chunk's result.
    if (result == -1 || done < chunk) break;
    remaining -= chunk;
  }
  return result;
}

int PMEM_PageAllocator::recommit_memory_chunk(uint64_t count, uint64_t& done) {
  done = 0;
  // Never more than chunk_pages, the size of the collected array.
  if (count > chunk_pages) count = chunk_pages;
  int64_t collected[chunk_pages];
  uint64_t n = 0;
  {
    MutexLocker locker(&_defunded_mutex);
    while (defunded_pages() != 0 && n < count) {
      uint64_t size = 0;
      // Takes the whole first defunded block. Pages beyond count are handed back below, so a block
      // of 8 with 3 wanted returns [start + 3, start + 8).
      int64_t start = _defunded_list.alloc_first_block(size);
      if (start == -1) QV_FATAL("defunded list allocation failed though defunded page count is non zero");
      uint64_t used = 0;
      for (; used < size && n < count; used++) {
        int64_t page = start + static_cast<int64_t>(used);
        PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(page);
        if (record == nullptr) QV_FATAL("NULL page info for page in block");
        if (!record->is_not_funded()) QV_FATAL("Trying to recommit an already funded page");
        collected[n++] = page;
        decrement_defunded_pages(1);
      }
      if (used < size && _defunded_list.free_block(static_cast<uint64_t>(start) + used, size - used) != 0)
        QV_FATAL("ENOMEM when freeing a block not handled yet");
    }
  }
  // The pages are committed outside _defunded_mutex, since recommit_pages_and_record takes locks
  // of its own.
  return recommit_pages_and_record(collected, n, done);
}

int PMEM_PageAllocator::recommit_pages_and_record(int64_t* pages, uint64_t count, uint64_t& recommitted) {
  recommitted = 0;
  if (count > chunk_pages) QV_FATAL("trying to uncommit pages more than chunk size");
  for (uint64_t i = 0; i < count; i++) {
    PMEM_PageInfo* record = PMEM_PageInfo::page_info(pages[i]);
    record->lock();
    int result = record->commit_memory();
    // errno is captured before unlock, which could overwrite commit_memory's errno.
    int error = errno;
    record->unlock();
    if (result != 0) {
      log(QV_TALL_LOG_INFO, "Obtained errno=%d when attempting to commit memory for page %d", error,
          static_cast<int>(pages[i]));
      // The failing page and every page after it go back to the defunded list; pages before it
      // stay committed and free.
      for (uint64_t j = i; j < count; j++)
        if (restore_page_to_defunded_list(pages[j]) != 0) QV_FATAL("ENOMEM when freeing a page not handled yet");
      return fail(error);
    }
    // A recommitted page is pushed for pretouching before it reaches the free list.
    add_page_to_needs_pretouch_list(record);
    {
      MutexLocker locker(&_list_mutex);
      if (put_on_free_list(record) != 0) QV_FATAL("ENOMEM when freeing a page not handled yet");
      increment_free_pages(1);
    }
    recommitted++;
  }
  return 0;
}

int PMEM_PageAllocator::restore_page_to_defunded_list(int64_t page) {
  PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(page);
  if (record == nullptr) QV_FATAL("freeing a PMEM page with NULL page info");
  MutexLocker locker(&_defunded_mutex);
  if (!record->is_not_funded()) QV_FATAL("Page should be free");
  if (_defunded_list.free_block(static_cast<uint64_t>(page), 1) != 0)
    QV_FATAL("ENOMEM when freeing a block not handled yet");
  increment_defunded_pages(1);
  return 0;
}

// Adds a page to the defunded list without touching its record or the defunded counter.
int PMEM_PageAllocator::test_add_page_to_defund(int64_t page) {
  MutexLocker locker(&_defunded_mutex);
  return static_cast<int>(_defunded_list.free_block(static_cast<uint64_t>(page), 1));
}

int PMEM_PageAllocator::restore_page_to_free_list(int64_t page) {
  PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(page);
  if (record == nullptr) QV_FATAL(null_record_message());
  MutexLocker locker(&_list_mutex);
  if (!record->is_free()) QV_FATAL("Page should be free");
  int result = put_on_free_list(record);
  if (result == 0) increment_free_pages(1);
  return result;
}

int PMEM_PageAllocator::refresh_page(PMEM_PageInfo* record, uint64_t& refreshed) {
  // Pages that are not free or whose lock is held elsewhere are skipped with success. The free
  // state is checked again after locking, since it can change before the lock is won.
  if (!record->is_free() || record->try_lock() != 0) return 0;
  int result = 0;
  // Uncommitting and then recommitting replaces the page's memory with fresh pages. If uncommit
  // fails the page is left as it was and 0 is returned.
  if (record->is_free() && record->uncommit_memory() == 0) {
    result = record->commit_memory();
    if (result == 0) refreshed++;
  }
  record->unlock();
  return result;
}

// ---- needs-pretouch stack ----

void PMEM_PageAllocator::add_page_to_needs_pretouch_list(PMEM_PageInfo* record) {
  // A non-null link means the record is already on the stack; the bottom record links to itself,
  // so null always means off the stack.
  if (record->next_pretouch_page() != nullptr) return;  // already on the stack
  uint64_t head = _needs_pretouch_list.load(std::memory_order_acquire);
  for (;;) {
    PMEM_PageInfo* top = record_of_head(head);
    // The link is set again on every retry, because a failed compare-exchange reloads head and the
    // top may have changed.
    record->set_next_pretouch_page(top == nullptr ? record : top);
    if (_needs_pretouch_list.compare_exchange_weak(head, next_head(head, record), std::memory_order_acq_rel,
                                                   std::memory_order_acquire))
      break;
  }
  inc_needs_pretouch_list_size();
}

PMEM_PageInfo* PMEM_PageAllocator::remove_page_from_needs_pretouch_list() {
  uint64_t head = _needs_pretouch_list.load(std::memory_order_acquire);
  for (;;) {
    PMEM_PageInfo* top = record_of_head(head);
    if (top == nullptr) return nullptr;
    // The link is read before the swap; a self link marks the bottom, so popping it leaves the
    // stack empty.
    PMEM_PageInfo* link = top->next_pretouch_page();
    if (link == nullptr) QV_FATAL("Should not be null");
    PMEM_PageInfo* below = link == top ? nullptr : link;
    if (_needs_pretouch_list.compare_exchange_weak(head, next_head(head, below), std::memory_order_acq_rel,
                                                   std::memory_order_acquire)) {
      // Clearing the link only after the swap marks the record as off the stack, so
      // add_page_to_needs_pretouch_list can push it again.
      top->set_next_pretouch_page(nullptr);
      dec_needs_pretouch_list_size();
      return top;
    }
  }
}

// ---- PMEM_PageQueue ----

void PMEM_PageQueue::insert(PMEM_PageInfo* record) {
  if (record == nullptr) QV_FATAL("PMEM_PageQueue insert called with NULL page info");
  // Records are appended at the tail, so the queue hands pages out in the order they were freed.
  record->set_next(nullptr);
  if (_tail == nullptr)
    _head = record;
  else
    _tail->set_next(record);
  _tail = record;
}

// previous must be the record just before record unless record is the head; removing the tail
// moves _tail back to previous.
void PMEM_PageQueue::remove(PMEM_PageInfo* record, PMEM_PageInfo* previous) {
  if (record == nullptr) QV_FATAL("PageQueue ");
  if (record == _head) {
    _head = record->next();
    if (_head == nullptr) _tail = nullptr;
  } else {
    if (previous == nullptr) QV_FATAL("previous node in PMEM PageQueue is NULL");
    if (previous->next() != record) QV_FATAL("node mismatch");
    previous->set_next(record->next());
    if (_tail == record) _tail = previous;
  }
  record->set_next(nullptr);
}

// Always succeeds, because linking a record needs no allocation.
int PMEM_PageQueue::put_on_free_list(PMEM_PageInfo* record) {
  insert(record);
  return 0;
}

int PMEM_PageQueue::add_pages(int64_t first, int64_t last) {
  if (last < first) QV_FATAL("end PageNum smaller than start PageNum");
  PMEM_PageInfo* first_record = PMEM_PageInfo::page_info_or_null(first);
  PMEM_PageInfo* last_record = PMEM_PageInfo::page_info_or_null(last);
  if (first_record == nullptr || last_record == nullptr) QV_FATAL("adding pages with NULL PageInfos");
  for (PMEM_PageInfo* record = first_record; record < last_record; record++) record->set_next(record + 1);
  last_record->set_next(nullptr);
  MutexLocker locker(&_list_mutex);
  if (_tail == nullptr)
    _head = first_record;
  else
    _tail->set_next(first_record);
  _tail = last_record;
  increment_free_pages(static_cast<uint64_t>(last - first + 1));
  return 0;
}

int PMEM_PageQueue::allocate_page(int64_t& page, bool& funded) {
  page = -1;
  funded = false;
  MutexLocker locker(&_list_mutex);
  PMEM_PageInfo* previous = nullptr;
  PMEM_PageInfo* record = _head;
  // Records that are not allocatable are skipped. Those already allocated but still linked are
  // unlinked along the way, while others stay in place and advance previous.
  while (record != nullptr && !record->is_allocatable()) {
    PMEM_PageInfo* next = record->next();
    if (record->is_allocated())
      remove(record, previous);
    else
      previous = record;
    record = next;
  }
  // If funding fails the record stays on the queue and the call reports ENOMEM.
  if (record == nullptr || record->fund_if_necessary_for_allocate(funded) != 0) return fail(ENOMEM);
  record->change_state_to_allocated();
  remove(record, previous);
  decrement_free_pages(1);
  page = record->page_num();
  return 0;
}

// A page taken here is unlinked at once, so a later free never links it twice
// and the uncommit and refresh walks never see it.
int PMEM_PageQueue::allocate_specific_page(int64_t page, bool& funded) {
  funded = false;
  PMEM_PageInfo* wanted = PMEM_PageInfo::page_info_or_null(page);
  MutexLocker locker(&_list_mutex);
  PMEM_PageInfo* previous = nullptr;
  PMEM_PageInfo* record = _head;
  // Linear search from the head; a page that is not queued fails with ENOMEM.
  while (record != nullptr && record != wanted) {
    previous = record;
    record = record->next();
  }
  if (record == nullptr || !record->is_allocatable() || record->fund_if_necessary_for_allocate(funded) != 0) {
    return fail(ENOMEM);
  }
  record->change_state_to_allocated();
  remove(record, previous);
  decrement_free_pages(1);
  return 0;
}

int PMEM_PageQueue::allocate_funded_page(int64_t& page) {
  page = -1;
  MutexLocker locker(&_list_mutex);
  PMEM_PageInfo* previous = nullptr;
  for (PMEM_PageInfo* record = _head; record != nullptr; previous = record, record = record->next()) {
    // The first is_free record is taken as it is, with no funding step, unlike allocate_page's
    // is_allocatable test.
    if (!record->is_free()) continue;
    record->change_state_to_allocated();
    remove(record, previous);
    decrement_free_pages(1);
    page = record->page_num();
    return 0;
  }
  return fail(ENOMEM);
}

// Contiguous blocks are not supported by the queue, so this always fails with ENOMEM.
int PMEM_PageQueue::allocate_block(int64_t& first, uint64_t /*count*/, uint64_t& funded_count) {
  first = -1;
  funded_count = 0;
  return fail(ENOMEM);
}

int PMEM_PageQueue::free_page(int64_t page) {
  PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(page);
  if (record == nullptr) QV_FATAL("freeing a PMEM page with NULL page info");
  MutexLocker locker(&_list_mutex);
  // The record changes state before it is appended, under the same mutex that allocators hold.
  record->change_state_to_free_from_allocated();
  insert(record);
  increment_free_pages(1);
  return 0;
}

// Always fails with ENOMEM, like allocate_block.
int PMEM_PageQueue::free_block(int64_t /*first*/, uint64_t /*count*/) { return fail(ENOMEM); }

int PMEM_PageQueue::uncommit_memory_chunk(uint64_t count, uint64_t& uncommitted, uint64_t& unpopulated) {
  uncommitted = 0;
  unpopulated = 0;
  if (count > chunk_pages) QV_FATAL("trying to uncommit pages more than chunk size");
  int64_t collected[chunk_pages];
  uint64_t n = 0;
  {
    MutexLocker locker(&_list_mutex);
    PMEM_PageInfo* previous = nullptr;
    PMEM_PageInfo* record = _head;
    while (record != nullptr && n < count) {
      PMEM_PageInfo* next = record->next();
      // Only free records whose lock is won get collected; they leave the queue and the free count
      // at once, so allocators cannot see them.
      if (record->is_free() && record->try_lock() == 0) {
        remove(record, previous);
        decrement_free_pages(1);
        collected[n++] = record->page_num();
      } else {
        previous = record;
      }
      record = next;
    }
  }
  // Uncommitting happens after _list_mutex is released, since uncommit_pages_and_record takes
  // _defunded_mutex and may take _list_mutex again.
  return uncommit_pages_and_record(collected, n, uncommitted, unpopulated);
}

int PMEM_PageQueue::refresh_free_pages(uint64_t& refreshed) {
  refreshed = 0;
  MutexLocker locker(&_list_mutex);
  // _list_mutex is held for the whole walk and the first failure ends it; pages already refreshed
  // stay counted.
  for (PMEM_PageInfo* record = _head; record != nullptr; record = record->next())
    if (refresh_page(record, refreshed) != 0) return -1;
  return 0;
}

void PMEM_PageQueue::print_free_pages() {
  MutexLocker locker(&_list_mutex);
  for (PMEM_PageInfo* record = _head; record != nullptr; record = record->next()) printf("%ld ", record->page_num());
  printf("\n");
}

void PMEM_PageQueue::validate() {
  MutexLocker locker(&_list_mutex);
  int64_t allocated = 0;
  int64_t counted = 0;
  // Every linked record that is not allocated counts as free; the allocated count appears only in
  // the failure message.
  for (PMEM_PageInfo* record = _head; record != nullptr; record = record->next()) {
    if (record->is_allocated())
      allocated++;
    else
      counted++;
  }
  if (static_cast<uint64_t>(counted) != free_pages()) {
    log(QV_TALL_LOG_FAILURE, "PageQueue counter mismatch: free_pages %ld, expected %ld, allocated %ld", counted,
        static_cast<int64_t>(free_pages()), allocated);
    QV_FATAL("PMEM validation failed");
  }
}

// ---- PMEM_AOFFList ----

int PMEM_AOFFList::put_on_free_list(PMEM_PageInfo* record) {
  // Stores the page as a one-page range; the range allocator's result becomes the return value.
  return static_cast<int>(_free_list.free_block(static_cast<uint64_t>(record->page_num()), 1));
}

int PMEM_AOFFList::add_pages(int64_t first, int64_t last) {
  if (last < first) QV_FATAL("end PageNum smaller than start PageNum");
  uint64_t count = static_cast<uint64_t>(last - first + 1);
  MutexLocker locker(&_list_mutex);
  int result = static_cast<int>(_free_list.free_block(static_cast<uint64_t>(first), count));
  // The counter moves only when the range allocator accepted the pages.
  if (result == 0) increment_free_pages(count);
  return result;
}

// The caller holds _list_mutex and has already removed the page from the range allocator. If
// funding fails the page is put back as free and ENOMEM is returned.
int PMEM_AOFFList::fund_and_allocate(int64_t page, bool& funded) {
  PMEM_PageInfo* record = PMEM_PageInfo::page_info(page);
  if (record->fund_if_necessary_for_allocate(funded) != 0) {
    if (_free_list.free_block(static_cast<uint64_t>(page), 1) != 0)
      QV_FATAL("ENOMEM when freeing a page not handled yet");
    return fail(ENOMEM);
  }
  record->change_state_to_allocated();
  decrement_free_pages(1);
  return 0;
}

int PMEM_AOFFList::allocate_page(int64_t& page, bool& funded) {
  page = -1;
  funded = false;
  MutexLocker locker(&_list_mutex);
  int64_t taken = _free_list.alloc_block(1);
  // A failing range allocator returns -1 without calling fail.
  if (taken == -1) return -1;  // ENOMEM from the range allocator
  if (fund_and_allocate(taken, funded) != 0) return -1;
  page = taken;
  return 0;
}

int PMEM_AOFFList::allocate_specific_page(int64_t page, bool& funded) {
  funded = false;
  MutexLocker locker(&_list_mutex);
  // A negative page, or one not free in the range allocator, fails with ENOMEM.
  if (page < 0 || _free_list.alloc_specific(static_cast<uint64_t>(page), 1) != 0) {
    return fail(ENOMEM);
  }
  return fund_and_allocate(page, funded);
}

int PMEM_AOFFList::allocate_funded_page(int64_t& page) {
  page = -1;
  MutexLocker locker(&_list_mutex);
  // The closure yields the first free page found across the free blocks, or -1; that page is then
  // removed on its own and used without funding.
  FindFundedPage_Closure closure;
  _free_list.free_blocks_do_closure(&closure);
  int64_t found = closure.funded_page();
  if (found == -1 || _free_list.alloc_specific(static_cast<uint64_t>(found), 1) != 0) {
    return fail(ENOMEM);
  }
  PMEM_PageInfo::page_info(found)->change_state_to_allocated();
  decrement_free_pages(1);
  page = found;
  return 0;
}

int PMEM_AOFFList::allocate_block(int64_t& first, uint64_t count, uint64_t& funded_count) {
  first = -1;
  funded_count = 0;
  MutexLocker locker(&_list_mutex);
  // Takes count contiguous pages and funds each one in order; funded_count counts the pages that
  // needed funding.
  int64_t start = _free_list.alloc_block(count);
  if (start == -1) return -1;
  for (uint64_t i = 0; i < count; i++) {
    PMEM_PageInfo* record = PMEM_PageInfo::page_info(start + static_cast<int64_t>(i));
    bool funded = false;
    if (record->fund_if_necessary_for_allocate(funded) != 0) {
      // Rolls back a failure: with count 4 and a failure at page 2, pages 0 and 1 go back to the
      // free state and all 4 pages return to the range allocator.
      for (uint64_t j = 0; j < i; j++)
        PMEM_PageInfo::page_info(start + static_cast<int64_t>(j))->change_state_to_free_from_allocated();
      if (_free_list.free_block(static_cast<uint64_t>(start), count) != 0)
        QV_FATAL("ENOMEM when freeing a block not handled yet");
      return fail(ENOMEM);
    }
    if (funded) funded_count++;
    record->change_state_to_allocated();
  }
  // The counter drops once for the whole block, only after every page succeeded.
  decrement_free_pages(count);
  first = start;
  return 0;
}

int PMEM_AOFFList::free_page(int64_t page) {
  PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(page);
  if (record == nullptr) QV_FATAL("freeing a PMEM page with NULL PageInfo");
  MutexLocker locker(&_list_mutex);
  record->change_state_to_free_from_allocated();
  int result = static_cast<int>(_free_list.free_block(static_cast<uint64_t>(page), 1));
  if (result == 0) increment_free_pages(1);
  return result;
}

int PMEM_AOFFList::free_block(int64_t first, uint64_t count) {
  MutexLocker locker(&_list_mutex);
  for (uint64_t i = 0; i < count; i++) {
    // Every page changes state first; the range goes back in one call and the counter moves only
    // if that call succeeds.
    PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(first + static_cast<int64_t>(i));
    if (record == nullptr) QV_FATAL("freeing a PMEM page with NULL pageinfo");
    record->change_state_to_free_from_allocated();
  }
  int result = static_cast<int>(_free_list.free_block(static_cast<uint64_t>(first), count));
  if (result == 0) increment_free_pages(count);
  return result;
}

int PMEM_AOFFList::uncommit_memory_chunk(uint64_t count, uint64_t& uncommitted, uint64_t& unpopulated) {
  uncommitted = 0;
  unpopulated = 0;
  if (count > chunk_pages) QV_FATAL("trying to uncommit pages more than chunk size");
  int64_t collected[chunk_pages];
  uint64_t n = 0;
  {
    MutexLocker locker(&_list_mutex);
    bool stopped = false;
    // Takes free blocks in order until count pages are collected. It stops at the first page that
    // is not funded or whose lock is busy, and that page with the rest of its block returns to the
    // range allocator.
    while (!stopped && n < count && free_pages() != 0) {
      uint64_t size = 0;
      int64_t start = _free_list.alloc_first_block(size);
      if (start == -1) QV_FATAL("AOFFList allocator does not have free pages");
      uint64_t used = 0;
      for (; used < size && n < count; used++) {
        PMEM_PageInfo* record = PMEM_PageInfo::page_info(start + static_cast<int64_t>(used));
        if (!record->is_funded() || record->try_lock() != 0) {
          stopped = true;
          break;
        }
        collected[n++] = record->page_num();
        decrement_free_pages(1);
      }
      if (used < size && _free_list.free_block(static_cast<uint64_t>(start) + used, size - used) != 0)
        QV_FATAL("ENOMEM when freeing a block not handled yet");
    }
  }
  // Uncommitting runs after _list_mutex is released, as in the queue version.
  return uncommit_pages_and_record(collected, n, uncommitted, unpopulated);
}

int PMEM_AOFFList::refresh_free_pages(uint64_t& refreshed) {
  MutexLocker locker(&_list_mutex);
  RefreshFundedPage_Closure closure;
  _free_list.free_blocks_do_closure(&closure);
  refreshed = closure.refreshed_pages();
  // Reports -1 when any refresh failed; pages refreshed before that still count.
  return closure.completed() ? 0 : -1;
}

void PMEM_AOFFList::print_free_pages() {
  MutexLocker locker(&_list_mutex);
  _free_list.print_freelist();
}

// ---- closures ----

void FindFundedPage_Closure::do_closure(uint64_t start, uint64_t size) {
  // Once a page has been found, later blocks are ignored.
  if (_funded_page != -1) return;
  for (uint64_t i = 0; i < size; i++) {
    PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(static_cast<int64_t>(start + i));
    if (record == nullptr) QV_FATAL("NULL page info during FindFundedPage_Closure");
    if (record->is_free()) {
      _funded_page = static_cast<int64_t>(start + i);
      return;
    }
  }
}

void RefreshFundedPage_Closure::do_closure(uint64_t start, uint64_t size) {
  // After the first failure the remaining blocks are skipped, and completed() then reports false.
  if (_failed) return;
  for (uint64_t i = 0; i < size; i++) {
    PMEM_PageInfo* record = PMEM_PageInfo::page_info_or_null(static_cast<int64_t>(start + i));
    if (record == nullptr) QV_FATAL("NULL page info during RefreshFundedPage_Closure");
    if (PMEM_PageAllocator::refresh_page(record, _refreshed_pages) != 0) {
      _failed = true;
      return;
    }
  }
}
