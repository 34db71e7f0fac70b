// A registered virtual space: one page manager seen through up to 32
// equally sized aliases, optionally mirrored into all of them and with a page
// cache for account 2's freed blocks.
#pragma once

#include <cstdint>

#include "qv_tall.h"
#include "vmem/vmem_pageCache.hpp"
#include "vmem/vmem_pageManager.hpp"

class VMEM_SpaceManager {
 public:
  static const int MAX_ALIASES = VMEM_AliasBases::MAX;
  static const int CACHED_ACCOUNT = 2;

  VMEM_SpaceManager();
  ~VMEM_SpaceManager();
  VMEM_SpaceManager(const VMEM_SpaceManager&) = delete;
  VMEM_SpaceManager& operator=(const VMEM_SpaceManager&) = delete;

  int initialize(unsigned long size, unsigned long initial_commit_size, unsigned long premapped_size,
                 unsigned long cache_size, bool mirrored, bool cached);
  long register_space_alias(void* base, int prot, bool multi_page, bool populate);
  int register_space_zone(long zone);

  void* allocate(long alias, unsigned long len, int account);
  int free(void* addr, unsigned long len, int account);
  void* multimap_from_space(VMEM_SpaceManager* source, void* addr, unsigned long len, long alias);
  int map_alias(void* addr, unsigned long len, int prot, bool populate);
  int munmap_aliases(long alias_mask, int flags);
  long populate_alias_maps(long max_pages);
  int pretouch_alias_maps_for_page(long pmem_page, long& count);
  int multimap_addr_to_all_aliases(void* addr, unsigned long pages);
  // Blocks handed out and not freed (cached ones are free).
  bool holds_live_blocks();
  int unregister();

  void* base_addr_for_alias(long i) const;
  long alias_index_for_addr(void* addr) const;
  void* alias_base_for_addr(void* addr) const;

  long get_zone_id_for_mapped_page(void* addr) const;
  long get_ref_count_on_mapped_page(void* addr) const;
  long get_bs_offset_of_mapped_page(void* addr) const;

  bool uses_cache_for_account(int account) const { return account == CACHED_ACCOUNT && _cache != nullptr; }
  unsigned long cached_size(int account) const;
  int fetch_cache_watermarks(int account, unsigned long& min, unsigned long& max) const;
  int reset_cache_watermarks(int account);
  // The cache's figures handed to the closure under the cache's mutex.
  void cache_figures_do(VMEM_CacheFigures_Closure* closure) const { _cache->figures_do(closure); }

  void get_stats(qv_tall_space_stats_t* stats) const;
  void report_stats() const;

  VMEM_PageManager* page_manager() { return &_page_manager; }
  bool mirrored() const { return _mirrored; }
  int alias_count() const { return __atomic_load_n(&_alias_count, __ATOMIC_ACQUIRE); }

 private:
  struct Alias {
    void* base;
    int prot;
    bool multi_page;
    bool populate;
  };

  // Active references one allocation holds on each of its physical pages.
  int active_refs_per_block() const { return _mirrored ? alias_count() : 1; }
  // Cache first, then the page manager, flushing the cache when memory runs out.
  void* allocate_with_cache(const Alias& alias, int pages, int account, bool& from_cache);
  // Blocks larger than the cache's largest bucket bypass it.
  bool cache_serves(int account, int pages) const;
  void unmap_or_die(void* addr, unsigned long len) const;

  uint8_t _initialized;
  int32_t _alias_count;
  uint64_t _size;
  uint64_t _premapped_size;
  uint64_t _population_size;
  uint64_t _pages_to_populate;
  char* _population_cursor;
  uint8_t _mirrored;
  VMEM_PageManager _page_manager;
  VMEM_PageCache* _cache;
  long _cache_max_pages = 0;
  Alias _aliases[MAX_ALIASES];
};
