// The registry of zones: creates them, routes page operations to the zone
// that owns a page and spreads commit, recommit and uncommit requests over
// all zones in proportion to what each can contribute.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "pmem/pmem_pageInfo.hpp"
#include "pmem/pmem_pageZone.hpp"
#include "qv_tall.h"

class PMEM_PageManager {
 public:
  // Zone ids run 0..254: the records mark a page of no zone with 255.
  static constexpr int max_zones = PMEM_PageInfo::no_zone;
  // Pages committed at zone creation without prefund.
  static constexpr uint64_t default_initial_funding_pages = 32;

  static int initialize(uint64_t total_pages, uint64_t initial_pages, bool prefund);
  // Zone id, or 255 with errno set; funded receives the pages committed now.
  static uint8_t add_zone(int64_t start, uint64_t initial_pages, uint64_t max_pages, bool supports_blocks,
                          uint64_t& funded);
  static int validate_zone(int64_t zone);
  static PMEM_PageZone* zone(uint64_t id);
  static void set_zone(uint8_t id, PMEM_PageZone* zone) { _zones[id].store(zone, std::memory_order_release); }
  static uint8_t num_zones() { return _num_zones.load(std::memory_order_acquire); }
  static uint64_t total_pages() { return _total_pages; }
  static bool initialized() { return _initialized; }
  static uint64_t initial_funding_pages() { return _initial_funding_pages; }
  static bool zone_supports_blocks(uint8_t zone);

  static int64_t allocate_pages(uint8_t zone, uint64_t count, uint64_t& funded);
  static int64_t allocate_specific_page(int64_t page, bool& funded);
  static int free_pages(int64_t first, uint64_t count);

  static uint8_t account_id_for_page(int64_t page);
  static uint64_t backing_store_offset_of_page(int64_t page);
  static uint32_t ref_count_for_page(int64_t page);
  static uint32_t active_ref_count_for_page(int64_t page);
  static uint32_t populated_ref_count_for_page(int64_t page);
  static int64_t add_ref_count_for_page(int64_t page, int32_t delta);
  static int64_t add_active_ref_count_for_page(int64_t page, int32_t delta);
  static int64_t add_populated_ref_count_for_page(int64_t page, int32_t delta);
  static uint32_t zone_id_for_page(int64_t page);

  static uint64_t pages_remaining_for_funding();
  static int fund_pages(uint64_t count, uint64_t& funded, uint64_t& processed);
  static bool is_initially_funded_page(int64_t page);

  static int commit_pages(uint64_t count, uint64_t& committed);
  static int recommit_pages(uint64_t count, uint64_t& recommitted);
  static int uncommit_pages(uint64_t count, uint64_t& uncommitted, uint64_t& unpopulated);
  static uint64_t pages_not_committed();
  static uint64_t free_page_count();
  static uint64_t defunded_page_count();

  static int get_zone_stats(uint64_t zone, qv_tall_pzone_stats_t* stats);
  static int reset_zone_watermarks(uint64_t zone);
  static int64_t refresh_free_pages();
  static int64_t get_page_from_needs_pretouch_list();
  static int64_t needs_pretouch_list_size();
  static void print_zone_info();
  static void print_free_pages();

  // Single steps of the uncommit machinery, for diagnostics.
  static int test_uncommit_single_page(int64_t page, uint64_t& unpopulated);
  static int test_uncommit_pages_and_record(uint8_t zone, int64_t* pages, uint64_t count, uint64_t& uncommitted,
                                            uint64_t& unpopulated);
  static int test_uncommit_memory_chunk(uint8_t zone, uint64_t count, uint64_t& uncommitted, uint64_t& unpopulated);
  static int test_uncommit_memory_in_zone(uint8_t zone, uint64_t count, uint64_t& uncommitted, uint64_t& unpopulated);

 private:
  // The zone of an id that must exist; fatal otherwise.
  static PMEM_PageZone* existing_zone(uint64_t id);
  // The zone that owns a page with a record; fatal for an empty slot.
  static PMEM_PageZone* zone_of_page(PMEM_PageInfo* record, const char* null_zone_message);
  static PMEM_PageInfo* record_of_page(int64_t page);
  // Second pass of the proportional schemes: every zone in turn asked for the rest.
  template <typename Step>
  static int spread_rest(uint64_t count, uint64_t& total, Step step);

  static std::atomic<PMEM_PageZone*> _zones[max_zones];
  static std::atomic<uint8_t> _num_zones;
  static uint64_t _total_pages;
  static uint64_t _initial_funding_pages;
  static bool _initialized;
  static pthread_mutex_t _mutex;
};
