/*
 * Keeps freed blocks of a page manager's virtual pages for reuse. Each block is held as a byte
 * offset in a singly linked list, one list per block size in pages. free_block_to_cache pushes a
 * block, allocate_block_from_cache pops one of exactly the requested size, and flush_cache hands
 * blocks back to the page manager, largest size first. One mutex guards the lists and counters.
 * The counters track cached pages and their lowest and highest points since the last reset;
 * initialize must run before any other call.
 */
#include "vmem/vmem_perSizeListPageCache.hpp"

#include <cerrno>
#include <new>

#include "pmem/pmem.hpp"
#include "utils/errno_keeper.hpp"
#include "utils/internalMemoryUsage.hpp"
#include "utils/log.hpp"
#include "utils/mutex_locker.hpp"
#include "vmem/vmem_page.hpp"
#include "vmem/vmem_pageManager.hpp"

// Pops every node so each one's internal usage is given back.
VMEM_PerSizeListPageCache::OffsetList::~OffsetList() {
  while (!is_empty()) pop_front();
}

// Returns false when no node can be allocated, leaving the list unchanged.
bool VMEM_PerSizeListPageCache::OffsetList::push_front(long offset) {
  Node* node = new (std::nothrow) Node{offset, _head};
  if (node == nullptr) return false;
  InternalMemoryUsage::inc_internal_usage(sizeof(Node));
  _head = node;
  return true;
}

// The list must not be empty.
void VMEM_PerSizeListPageCache::OffsetList::pop_front() {
  Node* node = _head;
  _head = node->next;
  delete node;
  InternalMemoryUsage::dec_internal_usage(sizeof(Node));
}

VMEM_PerSizeListPageCache::VMEM_PerSizeListPageCache(VMEM_PageManager* page_manager, int account)
    : _buckets(nullptr),
      _mutex(),
      _page_manager(page_manager),
      _account(account),
      _cached_pages(0),
      _min_watermark(0),
      _max_watermark(0),
      _hits(0),
      _misses(0),
      _partial_flushes(0),
      _full_flushes(0),
      _max_bucket_size(0),
      _initialized(0) {}

VMEM_PerSizeListPageCache::~VMEM_PerSizeListPageCache() {
  if (_buckets == nullptr) return;
  // Index n holds blocks of n pages; index 0 stays null because free_block_to_cache rejects n < 1.
  for (int n = 0; n <= _max_bucket_size; n++) {
    if (_buckets[n] != nullptr) {
      delete _buckets[n];
      InternalMemoryUsage::dec_internal_usage(sizeof(OffsetList));
    }
  }
  delete[] _buckets;
  InternalMemoryUsage::dec_internal_usage(sizeof(OffsetList*) * (_max_bucket_size + 1));
  if (_initialized) pthread_mutex_destroy(&_mutex);
}

int VMEM_PerSizeListPageCache::initialize(int max_bucket) {
  if (max_bucket < 0) return fail(EINVAL);
  _max_bucket_size = max_bucket;
  // One slot per size from 0 to max_bucket. All slots start null, and each list is created on its
  // first free.
  _buckets = new (std::nothrow) OffsetList*[max_bucket + 1]();
  if (_buckets == nullptr) return fail(ENOMEM);
  InternalMemoryUsage::inc_internal_usage(sizeof(OffsetList*) * (max_bucket + 1));
  const int rc = pthread_mutex_init(&_mutex, nullptr);
  if (rc != 0) return fail(rc);
  // Set only after the mutex exists, so the destructor destroys only a mutex that was initialized.
  _initialized = 1;
  return 0;
}

long VMEM_PerSizeListPageCache::allocate_block_from_cache(int n) {
  if (n > _max_bucket_size) QV_FATAL("Requested size of the block greater than max bucket size");
  MutexLocker locker(&_mutex);
  OffsetList* bucket = n >= 1 ? _buckets[n] : nullptr;
  // A miss happens when n < 1, when no block of exactly n pages is cached, or when fewer than n
  // pages are cached in all.
  if (_cached_pages < static_cast<uint64_t>(n) || bucket == nullptr || bucket->is_empty()) {
    _misses++;
    return -1;
  }
  // Returns the block pushed most recently. The cached count drops by n, and the low watermark
  // follows it down.
  const long offset = bucket->front();
  bucket->pop_front();
  _cached_pages -= n;
  if (_cached_pages < _min_watermark) _min_watermark = _cached_pages;
  _hits++;
  return offset;
}

int VMEM_PerSizeListPageCache::free_block_to_cache(long offset, int n) {
  // A size over the maximum is fatal even before the n < 1 check.
  if (n > _max_bucket_size) QV_FATAL("Size of the block greater than max bucket size");
  if (n < 1) return fail(EINVAL);
  MutexLocker locker(&_mutex);
  if (_buckets[n] == nullptr) {
    _buckets[n] = new (std::nothrow) OffsetList();
    if (_buckets[n] == nullptr) return fail(ENOMEM);
    InternalMemoryUsage::inc_internal_usage(sizeof(OffsetList));
  }
  if (!_buckets[n]->push_front(offset)) return fail(ENOMEM);
  _cached_pages += n;
  if (_cached_pages > _max_watermark) _max_watermark = _cached_pages;
  return 0;
}

int VMEM_PerSizeListPageCache::flush_cache(unsigned long target) {
  MutexLocker locker(&_mutex);
  if (_cached_pages == 0) return 0;
  uint64_t freed = 0;
  int rc = 0;
  // Frees from the largest size down and stops once target pages are freed. With target 5 and
  // blocks of 4 and 2, 2 cached, it frees the 4 and then one 2, so 6 pages.
  for (int size = _max_bucket_size; size >= 1 && freed < target; size--) {
    OffsetList* bucket = _buckets[size];
    while (freed < target && bucket != nullptr && !bucket->is_empty()) {
      // The block goes back to the page manager; physical pages that no other
      // view holds return to the physical memory manager.
      rc = _page_manager->free_pages(bucket->front(), size, _account);
      // A block that could not be freed stays in its list, and the loop moves on to the next
      // smaller size.
      if (rc == -1) break;
      bucket->pop_front();
      freed += size;
    }
  }
  _cached_pages -= freed;
  if (freed > 0) {
    // A flush that empties the cache counts as full; a flush that leaves pages cached counts as
    // partial.
    if (_cached_pages == 0) {
      _full_flushes++;
    } else {
      _partial_flushes++;
    }
  }
  if (_cached_pages < _min_watermark) {
    // Lowers the account's used maximum by how far the cached count fell below its lowest point
    // since the last reset.
    PMEM::decrement_used_max_pages(_account, _min_watermark - _cached_pages);
    _min_watermark = _cached_pages;
  }
  // -1 only when the last free attempted failed.
  return rc == -1 ? -1 : 0;
}

unsigned long VMEM_PerSizeListPageCache::cached_size() {
  MutexLocker locker(&_mutex);
  return _cached_pages;
}

void VMEM_PerSizeListPageCache::fetch_watermarks(unsigned long& min, unsigned long& max) {
  MutexLocker locker(&_mutex);
  min = _min_watermark;
  max = _max_watermark;
}

int VMEM_PerSizeListPageCache::reset_watermarks(int account) {
  // Only the cache's own account may reset the watermarks; any other account gets EFAULT.
  if (account != _account) return fail(EFAULT);
  MutexLocker locker(&_mutex);
  _min_watermark = _cached_pages;
  _max_watermark = _cached_pages;
  return 0;
}

void VMEM_PerSizeListPageCache::figures_do(VMEM_CacheFigures_Closure* closure) {
  MutexLocker locker(&_mutex);
  closure->do_figures(_cached_pages, _min_watermark, _max_watermark);
}

void VMEM_PerSizeListPageCache::get_stats(qv_tall_space_stats_t* stats) {
  MutexLocker locker(&_mutex);
  // Page counts become bytes through page_shift, and cache_flushes reports only the partial
  // flushes.
  stats->cached_bytes = _cached_pages << page_shift;
  stats->cached_min_bytes = _min_watermark << page_shift;
  stats->cached_max_bytes = _max_watermark << page_shift;
  stats->cache_hits = _hits;
  stats->cache_misses = _misses;
  stats->cache_flushes = _partial_flushes;
  stats->cache_full_flushes = _full_flushes;
}

void VMEM_PerSizeListPageCache::report_stats() {
  MutexLocker locker(&_mutex);
  log(QV_TALL_LOG_INFO,
      "VMEM cached pages %lu[min %lu, max %lu], cache lookups %lu[hits %lu], cache flushes %lu[full %lu]",
      static_cast<unsigned long>(_cached_pages), static_cast<unsigned long>(_min_watermark),
      static_cast<unsigned long>(_max_watermark), static_cast<unsigned long>(_hits + _misses),
      static_cast<unsigned long>(_hits), static_cast<unsigned long>(_partial_flushes + _full_flushes),
      static_cast<unsigned long>(_full_flushes));
}
