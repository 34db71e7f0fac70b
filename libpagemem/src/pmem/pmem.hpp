// PMEM: the one entry point of the physical memory manager. It owns the
// accounts, charges page allocations to them and credits frees back, picks
// zones, maps runs of physical pages from the backing storage and turns
// commit and uncommit requests into zone commits and account fund changes.
// Page numbers are signed (-1 = none), zone ids 0..254, account ids 0..7.
#pragma once

#include <atomic>
#include <cstdint>

#include "pmem/pmem_account.hpp"
#include "qv_tall.h"
#include "utils/page_geometry.hpp"

class PMEM {
 public:
  static constexpr int max_accounts = QV_TALL_ACCOUNTS;
  // Pre-funding of the zones' initial ranges is done on behalf of this account.
  static constexpr int prefunding_account = 2;

  // Set-up: backing storage, page records, chunk size. 0 / -1 (errno of the failing step).
  static int64_t initialize(qv_tall_configuration_t* config);
  static bool initialized() { return _initialized; }
  static uint64_t native_small_page_size();
  static uint64_t map_chunk_pages() { return _map_chunk_pages; }

  // Accounts.
  // Creates the account with fund = bytes, or commits (bytes > 0) or uncommits
  // (bytes < 0) for an existing one; with partial, the pages done are returned.
  static int64_t initialize_or_modify_account(int account, int64_t bytes, bool partial);
  // Grows the backing storage by bytes and sets the account's maximum.
  static int64_t set_account_max(int account, uint64_t bytes);
  // Pre-funds zone pages for the account; pages still to be pre-funded, or -1.
  static int fund_pages(int account, uint32_t pages);
  static PMEM_Account* accounts(int account) { return _accounts[account].load(std::memory_order_acquire); }
  static bool account_enabled(int account) { return accounts(account) != nullptr; }
  static int64_t set_accounts_to_credit(int account, uint64_t list);
  static bool valid_acct_list(uint64_t list);
  static void credit_accounts(uint64_t pages, int account);
  static int64_t decrement_used_max_pages(int account, uint64_t pages);
  static int64_t reset_account_watermarks(int account);
  static int64_t get_account_usage(int account, account_usage_t* usage);
  static int64_t get_peak_committed(int account, uint64_t* peak_bytes);

  // Zones.
  static int64_t create_zone(int64_t start_page, uint64_t initial_pages, uint64_t max_pages, bool supports_blocks);
  static int64_t validate_zone(int64_t zone);
  static bool zone_supports_multi_page(uint8_t zone);
  static int64_t get_zone_stats(uint8_t zone, qv_tall_pzone_stats_t* stats);
  static int64_t reset_zone_watermarks(uint8_t zone);

  // Pages.
  static int64_t allocate_pages(uint64_t count, int account, uint8_t zone);
  static int64_t allocate_single_page(int account);
  static int64_t allocate_multi_page(uint64_t count, int account);
  static int64_t allocate_specific_page(int64_t page, int account);
  // The account is read from the page record; the argument is not used.
  static int64_t free_pages(int64_t first_page, uint64_t count, int account);
  // Shared fixed mapping of the pages at address; chunked maps at most 8 pages per call.
  static int64_t map_pages(void* address, int64_t first_page, uint64_t count, int protection, bool populate,
                           bool chunked);
  // Faults funded pages in through address (initial_only: only the zones' initial ranges).
  static int64_t populate_maps(void* address, int64_t first_page, uint64_t count, bool initial_only);
  static int64_t unmap_pages(void* address, int64_t first_page, uint64_t count);

  static int64_t increment_ref_count_for_page(int64_t page);
  static int64_t decrement_ref_count_for_page(int64_t page);
  static int64_t ref_count_for_page(int64_t page);
  static int64_t add_active_ref_count_for_page(int64_t page, int32_t delta);
  static int64_t active_ref_count_for_page(int64_t page);
  static int64_t increment_populated_ref_count_for_page(int64_t page);
  static int64_t decrement_populated_ref_count_for_page(int64_t page);
  static int64_t populated_ref_count_for_page(int64_t page);
  static int64_t is_funded_page(int64_t page);
  static int64_t account_id_for_page(int64_t page);
  static uint32_t zone_id_for_page(int64_t page);  // 0xFFFFFFFF for a page without record
  static int64_t backing_store_offset_of_page(int64_t page);

  // Memory of an account (done receives the pages committed or uncommitted).
  static int64_t commit_memory(int account, uint64_t pages, uint64_t& done);
  static int64_t recommit_memory(int account, uint64_t pages, uint64_t& done);
  static int64_t uncommit_memory(int account, uint64_t pages, uint64_t& done);
  // Punches out the whole backing storage and closes it: the final step.
  static int64_t uncommit_all_memory();
  static int64_t refresh_free_pages();
  static int64_t get_page_from_needs_pretouch_list();
  static int64_t needs_pretouch_list_size();
  static int backing_storage_fd();
  static bool using_transparent_huge_pages();
  static bool using_explicit_huge_pages();

  // Statistics.
  static int64_t get_stats(qv_tall_pmem_stats_t* stats);
  static void report_stats();
  static uint64_t get_total_mapped_size();
  static uint64_t get_total_populated_size();

 private:
  static bool valid_account_id(int account) { return account >= 0 && account < max_accounts; }
  static int64_t allocate_from_zones(uint64_t count, int account, bool blocks);

  static bool _initialized;
  static bool _prefund;
  static uint64_t _map_chunk_pages;
  static std::atomic<PMEM_Account*> _accounts[max_accounts];
  static std::atomic<uint64_t> _total_map_count;
  static std::atomic<int64_t> _total_ref_count;
  static std::atomic<uint64_t> _unmapped_page_count;
  static std::atomic<uint64_t> _populated_page_count;
};
