// VMEM: the single entry of the virtual memory manager for the exported
// functions. It owns the table of registered spaces, forwards to a space or
// to the fixed-address mappings, and runs the few operations over all spaces.
#pragma once

#include <cstdint>

#include "qv_tall.h"

class VMEM_SpaceManager;

class VMEM {
 public:
  static const int MAX_SPACES = 32;

  // Start-up: initial commit size, safe-fetch probe, fixed-address table,
  // kernel information, then the physical memory manager, whose result it returns.
  static int64_t initialize(qv_tall_configuration_t* config);

  static long register_space(unsigned long size, unsigned long premapped_size, unsigned long cache_size, bool mirrored,
                             bool cached);
  static long unregister_space(long id);
  static long register_space_alias(long id, void* base, int prot, bool multi_page, bool populate);
  static long register_space_zone(long id, long zone);

  static long allocate_within_space(long id, long alias, unsigned long len, int account);
  static long free_from_space(long id, void* addr, unsigned long len, int account);
  static long multimap_within_space(long id, void* addr, unsigned long len, int prot, bool populate);
  static long multimap_between_spaces(long src_id, void* addr, unsigned long len, long dst_id, long dst_alias);
  static long munmap_aliases(long id, long mask, int flags);
  static long populate_alias_maps(long id, unsigned long max_pages);
  static long pretouch_committed_pages(unsigned long max, unsigned long* touched);

  static long get_zone_id_for_mapped_page(long id, void* addr);
  static long get_ref_count_on_mapped_page(long id, void* addr);
  static long get_bs_offset_of_mapped_page(long id, void* addr);
  static long get_stats_for_space(long id, qv_tall_space_stats_t* stats);

  static long allocate_at_fixed_addr(void* addr, unsigned long len, int prot, int account);
  static long free_fixed_addr(void* addr, unsigned long len, int account);
  static long add_address_range_to_track(void* addr, unsigned long len);

  static int64_t initialize_or_modify_pmem_account(long account, unsigned long bytes, bool partial);
  static long get_account_usage(int account, account_usage_t* usage);
  static long reset_account_watermarks(int account);
  static void report_stats();

  static uint64_t max_virtual_address() { return _max_virtual_address; }
  static uint64_t initial_commit_size() { return _initial_commit_size; }

 private:
  // The registered space of an id, or null with EINVAL.
  static VMEM_SpaceManager* space(long id);

  static VMEM_SpaceManager* _space_manager[MAX_SPACES];
  static long _space_manager_count;
  static uint64_t _initial_commit_size;
  static const uint64_t _max_virtual_address;
};
