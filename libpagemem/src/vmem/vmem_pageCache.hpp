// Interface of a space's page cache: blocks freed by one account are kept
// with their pages and mappings so a later allocation of the same size
// needs no physical allocation and no mapping.
#pragma once

#include "qv_tall.h"

// Receives a cache's figures, in pages, while the cache's mutex is held.
class VMEM_CacheFigures_Closure {
 public:
  virtual void do_figures(unsigned long cached, unsigned long min, unsigned long max) = 0;
  virtual ~VMEM_CacheFigures_Closure() = default;
};

class VMEM_PageCache {
 public:
  virtual int initialize(int max_bucket) = 0;
  // Byte offset of a cached block of n pages, or -1 on a miss.
  virtual long allocate_block_from_cache(int n) = 0;
  virtual int free_block_to_cache(long offset, int n) = 0;
  // Releases at least target pages to the page manager when it can.
  virtual int flush_cache(unsigned long target) = 0;
  virtual unsigned long cached_size() = 0;
  virtual void fetch_watermarks(unsigned long& min, unsigned long& max) = 0;
  virtual int reset_watermarks(int account) = 0;
  virtual void get_stats(qv_tall_space_stats_t* stats) = 0;
  virtual void report_stats() = 0;
  virtual ~VMEM_PageCache() = default;
  // Hands the cached pages and both watermarks to the closure with the mutex
  // held, so the closure can read figures that the cached pages must match.
  virtual void figures_do(VMEM_CacheFigures_Closure* closure) = 0;
};
