// An account: the number of 2 MiB pages it may hold (its fund), split into
// allocated pages and balance, with watermarks and the list of accounts that
// receive the credit when its pages are freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "qv_tall.h"
#include "utils/page_geometry.hpp"

class PMEM_Account {
 public:
  static constexpr uint64_t empty_credit_list = ~uint64_t{0};

  PMEM_Account();
  ~PMEM_Account();

  // Fund, peak and balance = whole pages in bytes. 0 / -1.
  int initialize(uint64_t bytes);
  void set_max_pages(uint64_t bytes);
  // 0, or -1 with ENOMEM when the balance is too small.
  int debit(uint64_t pages);
  // Pages actually credited (never more than is allocated).
  uint64_t credit(uint64_t pages);
  int expand_fund(uint64_t pages);
  // The fund can grow by pages without passing the maximum. Committing past
  // it would break the account, so such requests are refused up front.
  bool has_room_below_maximum(uint64_t pages);
  // 0, or -1 with ENOMEM when pages exceeds the fund, funded pages or balance.
  int shrink_fund(uint64_t pages);
  // After an allocation failed for lack of memory: fit the fund to the funded pages.
  void shrink_if_required();
  // Pre-funds the zones' initial ranges for this account; pages still to be funded.
  uint64_t fund_physical(uint32_t pages);
  void add_funded_pages(uint64_t pages) { _funded_pages.fetch_add(pages, std::memory_order_relaxed); }
  // Pages committed on the account's behalf outside pre-funding (allocation,
  // zone creation): counted up to the fund, so funded never passes it there.
  void add_funded_pages_within_fund(uint64_t pages);

  void fetch_stats(account_usage_t* usage);
  uint64_t get_peak_committed_bytes();
  void reset_watermarks();
  void decrement_used_max_pages(uint64_t pages);
  void set_accounts_to_credit(uint64_t list);
  uint64_t get_accounts_to_credit();

  // Plain readers for diagnostics and tests.
  uint64_t max_pages() const { return _max_pages; }
  uint64_t fund_pages() const { return _fund_pages; }
  uint64_t funded_pages() const { return _funded_pages.load(std::memory_order_relaxed); }
  uint64_t allocated_pages() const { return _allocated_pages; }
  uint64_t balance_pages() const { return _balance_pages; }
  uint64_t used_max_pages() const { return _used_max_pages; }

 private:
  // Consistency checks: a failing one ends the process (see pmem.cpp).
  void check_invariant();
  void check_fund_covers_funded_and_balance();
  void check_fund_within_maximum();
  void check_balance_within_watermarks();
  void check_initialized_for_funding();
  void check_funding_left(uint64_t left);
  void check_used_max_covers(uint64_t pages);

  // Fits the fund to the funded pages (never below the allocated ones) after
  // funding fell short; the caller holds the mutex.
  void shrink_to_funded_pages();
  uint64_t shrink_target() const;
  // Raises the fund to the pages now funded; the caller holds the mutex.
  void grow_to_funded_pages();
  // After pre-funding: the fund grows to what is now funded or, when funding
  // ran out of memory, shrinks to it; the change is logged.
  void fit_fund_after_funding(bool short_of_memory);

  uint64_t _max_pages = 0;
  uint64_t _fund_pages = 0;
  std::atomic<uint64_t> _funded_pages{0};
  uint64_t _peak_fund_pages = 0;
  uint64_t _allocated_pages = 0;
  uint64_t _used_max_pages = 0;
  uint64_t _allocated_low_watermark = 0;
  uint64_t _balance_pages = 0;
  uint64_t _balance_high_watermark = 0;
  uint64_t _balance_low_watermark = 0;
  uint64_t _accounts_to_credit = empty_credit_list;
  pthread_mutex_t _mutex = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<bool> _funding_in_progress{false};
};
