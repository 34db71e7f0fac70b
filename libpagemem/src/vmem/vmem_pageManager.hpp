// Allocates, maps, multi-maps and frees blocks of 2 MiB virtual pages inside
// one space. All aliases of the space share its page numbering; the first
// pages are an identity map of physical pages, and freed blocks keep their
// mappings until a later mapping replaces them.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "pmem/pmem_pageManager.hpp"
#include "qv_tall.h"
#include "utils/firstFitAllocator.hpp"
#include "vmem/vmem_pageInfo.hpp"

// Base addresses of the aliases whose free ranges are to be unmapped.
struct VMEM_AliasBases {
  static const int MAX = 32;
  void* base[MAX];
  int count = 0;
};

// Unmaps every free run of virtual pages in each listed alias.
class UnmapFreePages_Closure : public Allocator_Closure {
 public:
  explicit UnmapFreePages_Closure(const VMEM_AliasBases& bases) : _bases(bases) {}
  void do_closure(uint64_t start, uint64_t size) override;

 private:
  VMEM_AliasBases _bases;
};

// Adds up the sizes of the free runs it visits.
class CountFreePages_Closure : public Allocator_Closure {
 public:
  void do_closure(uint64_t, uint64_t size) override { _pages += size; }
  uint64_t pages() const { return _pages; }

 private:
  uint64_t _pages = 0;
};

class VMEM_PageManager {
 public:
  VMEM_PageManager();
  // Releases the allocator and the records once the space is gone.
  ~VMEM_PageManager();
  VMEM_PageManager(const VMEM_PageManager&) = delete;
  VMEM_PageManager& operator=(const VMEM_PageManager&) = delete;

  int initialize(long num_pages, long num_premapped);
  int add_allowed_zone(long zone);

  long allocate_virtual_pages(int count);
  long get_vmem_page_for_addr(void* alias_base, void* addr) const;
  bool is_premapped_page(long page) const { return page <= _last_premapped_page; }
  bool is_premapped_addr(void* alias_base, void* addr) const {
    return is_premapped_page(get_vmem_page_for_addr(alias_base, addr));
  }
  int validate_allocated_block(long page, int count) const;

  int64_t allocate_pmem_pages(int account, int count, bool multi);
  void* allocate_pages(void* alias_base, int count, int account, int prot, bool populate);
  int map_pages_with_possible_stomp(void* addr, long vpage, int64_t pmem_page, int count, int prot, bool populate);
  int multimap_pages(void* addr, void* src_alias_base, void* dst_alias_base, int count, int prot, bool populate);
  void* multimap_block_from_manager(void* target_alias_base, VMEM_PageManager* source, void* source_alias_base,
                                    void* addr, int count, int prot, bool populate);
  // Before a free: the block must be one this manager handed out and its
  // pages must belong to account. A premapped block's view is taken back.
  // 0, or -1 with EFAULT (records of no allocated block) or EINVAL.
  int claim_block_for_free(void* alias_base, void* addr, int count, int account);
  // Virtual pages outside the premapped range in blocks, plus one for every
  // premapped block handed out and not yet freed.
  uint64_t pages_in_use();
  int free_pages(void* alias_base, void* addr, int count, int account);
  int free_pages(long offset, int count, int account);
  long add_active_ref_count(void* alias_base, void* addr, int count, int delta);
  int populate_maps(void* alias_base, void* addr, long count, bool initially_funded_only);
  int munmap_free_pages(const VMEM_AliasBases& alias_bases);

  long get_zone_id_for_mapped_page(void* alias_base, void* addr) const;
  long get_ref_count_on_mapped_page(void* alias_base, void* addr) const;
  long get_bs_offset_of_mapped_page(void* alias_base, void* addr) const;

  void get_stats(qv_tall_space_stats_t* stats) const;
  void report_stats() const;
  void update_high_watermark_page(long page);

  AOFirstFitAllocator* allocator() const { return _allocator; }
  VMEM_PageInfo* get_vmem_page_info(long page) const { return _page_infos.vmem_pageinfo(page); }
  int zone_count() const { return _zone_count; }
  uint8_t allowed_zone(unsigned char i) const { return _allowed_zones[i]; }
  void print_free_blocks();

 private:
  int64_t allocate_pmem_in_allowed_zones(int account, int count, bool multi_page_zones);
  int64_t physical_page_at(long vpage) const;
  void* premapped_view_of_run(void* alias_base, int64_t physical_page, int count);
  void* allocate_virtual_block(void* alias_base, int64_t physical_page, int count, int account, int prot,
                               bool populate);
  void* assemble_block(void* addr, long virtual_page, int count, int account, int prot, bool populate);
  void* map_new_block(void* alias_base, int64_t pmem_page, int count, int prot, bool populate, int account);
  void* copy_block_layout(void* alias_base, const VMEM_PageManager* source, long source_page, int count, int prot,
                          bool populate);
  long add_active_ref_count_to_run(int64_t page, int count, int delta, long expected);
  int free_virtual_block(long vpage, int count);
  void add_premapped_view(long page);
  void rollback(void* alias_base, void* addr, int count, int account);

  AOFirstFitAllocator* _allocator;
  VMEM_PageInfoManager _page_infos;
  // Premapped blocks have no records: the views handed out of each are
  // counted on its first page, so that a free can be matched to one.
  uint32_t* _premapped_views;
  long _num_pages;
  pthread_mutex_t _mutex;
  long _last_premapped_page;
  long _high_watermark_page;
  uint64_t _map_count;
  uint64_t _map_stomp_count;
  uint64_t _premap_reuse_count;
  uint64_t _premap_fail_count;
  uint8_t _allowed_zones[PMEM_PageManager::max_zones];
  uint8_t _zone_count;
  uint8_t _initialized;
};
