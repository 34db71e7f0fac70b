// Accounts: debit and credit against the fund, fund changes, pre-funding
// that grows or shrinks an account, watermarks and the invariant checks.
#include "pmem_fixture.hpp"

using namespace pagemem_test;

// Every test starts from a fresh account funded with 32 pages.
class AccountTest : public PmemTest {
 protected:
  void SetUp() override {
    PmemTest::SetUp();
    ASSERT_EQ(0, account_.initialize(32 * PAGE));
  }
  account_usage_t usage() {
    account_usage_t u{};
    // fetch_stats fills a zeroed struct, so a field it does not set reads as 0.
    account_.fetch_stats(&u);
    return u;
  }
  PMEM_Account account_;
};

TEST_F(AccountTest, DebitAndCreditMoveBetweenBalanceAndAllocated) {
  account_usage_t u = usage();
  EXPECT_EQ(32 * PAGE, u.fund);
  EXPECT_EQ(32 * PAGE, u.balance);
  EXPECT_EQ(32 * PAGE, account_.get_peak_committed_bytes());
  EXPECT_EQ(PMEM_Account::empty_credit_list, u.accounts_to_credit);
  EXPECT_EQ(-1, u.unused_limit);
  EXPECT_EQ(-1, u.unused_reserve);
  EXPECT_EQ(0u, u.unused_flags);

  // Asking for 33 pages against a balance of 32 fails with ENOMEM and leaves the balance
  // untouched.
  EXPECT_FAILS_WITH(ENOMEM, account_.debit(33));
  EXPECT_EQ(32 * PAGE, usage().balance);  // nothing debited
  EXPECT_EQ(0, account_.debit(32));
  u = usage();
  EXPECT_EQ(0u, u.balance);
  EXPECT_EQ(32 * PAGE, u.allocated);
  EXPECT_EQ(32 * PAGE, u.allocated_max);
  EXPECT_EQ(0u, u.balance_min);
  // At balance 0 even one page cannot be debited.
  EXPECT_EQ(-1, account_.debit(1));

  // credit returns the pages actually taken back, which is capped at the 32 allocated.
  EXPECT_EQ(32u, account_.credit(40));  // never more than is allocated
  u = usage();
  EXPECT_EQ(32 * PAGE, u.balance);
  EXPECT_EQ(0u, u.allocated);
  EXPECT_EQ(32 * PAGE, u.balance_max);
  EXPECT_EQ(0u, u.allocated_min);

  // A reset sets each minimum and maximum to the current value: balance 32 pages, allocated 0.
  account_.reset_watermarks();
  u = usage();
  EXPECT_EQ(u.balance, u.balance_min);
  EXPECT_EQ(0u, u.allocated_max);

  PMEM_Account empty;
  ASSERT_EQ(0, empty.initialize(0));
  EXPECT_EQ(0u, empty.credit(5));  // a fund of 0 takes no credit
}

TEST_F(AccountTest, FundChangesRespectTheMaximumAndTheBalance) {
  // Before set_max_pages, even one extra page is over the maximum and ends the process.
  EXPECT_DEATH(account_.expand_fund(1), "^Error at src/pmem/pmem.cpp:[0-9]+\nExpanded account to more than maximum\n");
  account_.set_max_pages(64 * PAGE);
  // Expanding by 8 gives a fund of 40 pages, of which 8 count as funded. The committed peak
  // follows to 40 pages.
  ASSERT_EQ(0, account_.expand_fund(8));
  EXPECT_EQ(40u, account_.fund_pages());
  EXPECT_EQ(8u, account_.funded_pages());
  EXPECT_EQ(40 * PAGE, account_.get_peak_committed_bytes());
  ASSERT_EQ(0, account_.debit(35));                    // balance 5
  // 6 is more than the balance of 5 but within the 8 funded pages. 9 exceeds both, and the call
  // returns -1.
  EXPECT_FAILS_WITH(ENOMEM, account_.shrink_fund(6));  // more than the balance
  EXPECT_EQ(-1, account_.shrink_fund(9));              // more than is funded
  EXPECT_EQ(40u, account_.fund_pages());
  EXPECT_EQ(5u, account_.balance_pages());
  // Shrinking by 5 takes both the balance and the funded pages down by 5: fund 35, funded 3,
  // balance 0.
  ASSERT_EQ(0, account_.shrink_fund(5));
  EXPECT_EQ(35u, account_.fund_pages());
  EXPECT_EQ(3u, account_.funded_pages());
  EXPECT_EQ(0u, account_.balance_pages());
  // 35 + 29 = 64 pages, exactly the maximum, still counts as room. 35 + 30 does not.
  EXPECT_TRUE(account_.has_room_below_maximum(29));
  EXPECT_FALSE(account_.has_room_below_maximum(30));
}

TEST_F(AccountTest, UsedMaximumAndCreditList) {
  ASSERT_EQ(0, account_.debit(10));
  // After debiting 10 pages the used maximum is 10; decrementing by 4 leaves 6. Decrementing by 7
  // would go below zero and is fatal.
  account_.decrement_used_max_pages(4);
  EXPECT_EQ(6u, account_.used_max_pages());
  EXPECT_DEATH(account_.decrement_used_max_pages(7),
               "^Error at src/pmem/pmem.cpp:[0-9]+\n_used_max_pages is less than the size to be decremented\n");
  // The credit list word is stored and returned unchanged.
  account_.set_accounts_to_credit(0xFFFFFFFFFFFF0201);
  EXPECT_EQ(0xFFFFFFFFFFFF0201u, account_.get_accounts_to_credit());
}

TEST_F(AccountTest, ShrinkAfterFailedAllocationFitsTheFundToFundedPages) {
  account_.set_max_pages(64 * PAGE);
  ASSERT_EQ(0, account_.expand_fund(4));  // fund 36, funded 4
  ASSERT_EQ(0, account_.debit(10));
  // Fund 36 with 10 allocated. The logged 72 MB and 20 MB are 36 and 10 pages of 2 MB.
  account_.shrink_if_required();
  // Allocated pages stay covered: the fund falls to 10, not to the 4 funded.
  EXPECT_EQ(10u, account_.fund_pages());
  EXPECT_EQ(0u, account_.balance_pages());
  EXPECT_TRUE(was_logged(QV_TALL_LOG_DEGRADATION, "Decreased account size from 72 MB to 20 MB"));
  clear_log();
  // A second call finds the fund already fitted and logs nothing.
  account_.shrink_if_required();
  EXPECT_TRUE(logged().empty());
}

TEST_F(AccountTest, PreFundingGrowsTheAccountToWhatWasFunded) {
  ASSERT_EQ(0, start(PmemSetup{.max_pages = 64}));
  uint64_t funded = 0;
  EXPECT_EQ(0, PMEM_PageManager::add_zone(0, 10, 20, true, funded));
  PMEM_Account small;
  ASSERT_EQ(0, small.initialize(4 * PAGE));
  // The account grows from 4 to 10 pages, logged as 8 MB to 20 MB. All 10 pages are funded and
  // committed in the file, and the call returns 0 pages left unfunded.
  EXPECT_EQ(0u, small.fund_physical(10));
  EXPECT_EQ(10u, small.fund_pages());
  EXPECT_EQ(10u, small.funded_pages());
  EXPECT_EQ(10u, small.balance_pages());
  EXPECT_TRUE(was_logged(QV_TALL_LOG_GROWTH, "Increased account size from 8 MB to 20 MB"));
  EXPECT_EQ(10 * PAGE, committed_file_bytes());

  clear_log();
  // A second call with nothing left to pre-fund leaves the account and the log alone.
  EXPECT_EQ(0u, small.fund_physical(10));  // nothing left to pre-fund: unchanged
  EXPECT_EQ(10u, small.fund_pages());
  EXPECT_TRUE(logged().empty());
}

TEST_F(AccountTest, PreFundingThatFailsStopsAtTheFailingPage) {
  ASSERT_EQ(0, start(PmemSetup{.max_pages = 64}));
  uint64_t funded = 0;
  EXPECT_EQ(0, PMEM_PageManager::add_zone(0, 10, 20, true, funded));
  limit_file_size(3 * PAGE);
  ASSERT_EQ(0, PMEM_BackingStorage::resize(3 * PAGE));  // only three pages can be committed
  PMEM_Account large;
  ASSERT_EQ(0, large.initialize(8 * PAGE));
  // The failure is EFBIG, not lack of memory: the account keeps its size.
  uint64_t left = large.fund_physical(10);
  // Only 3 of the 10 pages can be committed, so 7 are returned as not funded. The fund stays at
  // its initial 8 pages.
  EXPECT_EQ(7u, left);
  EXPECT_EQ(3u, large.funded_pages());
  EXPECT_EQ(8u, large.fund_pages());
}

TEST_F(AccountTest, FundingBeforeInitializationIsFatal) {
  PMEM_Account blank;
  // An account that was never initialized cannot be funded.
  EXPECT_DEATH(blank.fund_physical(1), "^Error at src/pmem/pmem.cpp:[0-9]+\nfunding before initialization\n");
}
