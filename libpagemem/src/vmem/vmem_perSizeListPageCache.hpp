// Page cache with one last-in first-out list of block offsets per block size;
// flushed largest blocks first when the space runs out of memory.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "vmem/vmem_pageCache.hpp"

class VMEM_PageManager;

class VMEM_PerSizeListPageCache : public VMEM_PageCache {
 public:
  VMEM_PerSizeListPageCache(VMEM_PageManager* page_manager, int account);
  ~VMEM_PerSizeListPageCache() override;
  VMEM_PerSizeListPageCache(const VMEM_PerSizeListPageCache&) = delete;
  VMEM_PerSizeListPageCache& operator=(const VMEM_PerSizeListPageCache&) = delete;

  int initialize(int max_bucket) override;
  long allocate_block_from_cache(int n) override;
  int free_block_to_cache(long offset, int n) override;
  int flush_cache(unsigned long target) override;
  unsigned long cached_size() override;
  void fetch_watermarks(unsigned long& min, unsigned long& max) override;
  int reset_watermarks(int account) override;
  void get_stats(qv_tall_space_stats_t* stats) override;
  void report_stats() override;
  void figures_do(VMEM_CacheFigures_Closure* closure) override;

 private:
  // A singly linked list of block offsets, counted in the internal usage.
  class OffsetList {
   public:
    ~OffsetList();
    bool is_empty() const { return _head == nullptr; }
    long front() const { return _head->offset; }
    bool push_front(long offset);
    void pop_front();

   private:
    struct Node {
      long offset;
      Node* next;
    };
    Node* _head = nullptr;
  };

  OffsetList** _buckets;
  pthread_mutex_t _mutex;
  VMEM_PageManager* _page_manager;
  int _account;
  uint64_t _cached_pages;
  uint64_t _min_watermark;
  uint64_t _max_watermark;
  uint64_t _hits;
  uint64_t _misses;
  uint64_t _partial_flushes;
  uint64_t _full_flushes;
  int _max_bucket_size;
  uint8_t _initialized;
};
