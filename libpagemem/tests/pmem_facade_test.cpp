// The PMEM facade: accounts, charging allocations and crediting frees,
// mapping runs of pages, committing and uncommitting for an account, and
// the bookkeeping memory it reports.
#include <cstring>

#include "pmem_fixture.hpp"

using namespace pagemem_test;

// Every test starts from the layout built in SetUp, so page numbers in the expectations are
// absolute: zone 0 holds pages 0..31 and zone 1 holds pages 32..47.
class FacadeTest : public PmemTest {
 protected:
  // 64 pages, one block zone [0, 32) whose first 20 pages are funded at
  // creation and one queue zone [32, 48) with 4 initial pages not funded.
  void SetUp() override {
    PmemTest::SetUp();
    // ASSERT stops SetUp on failure, so gtest skips the test body instead of running it against a
    // half-built module.
    ASSERT_EQ(0, start(PmemSetup{.max_pages = 64, .initial_pages = 20}));
    // Zone ids are handed out in creation order, so the block zone must be created first to get id
    // 0, which the tests pass as their zone argument.
    ASSERT_EQ(0, PMEM::create_zone(0, 32, 32, true));
    ASSERT_EQ(1, PMEM::create_zone(32, 4, 16, false));
  }
  // EXPECT is used rather than ASSERT because the helper returns a value; on failure the zeroed
  // struct comes back and the caller's comparisons fail too.
  account_usage_t usage(int id) {
    account_usage_t u{};
    EXPECT_EQ(0, PMEM::get_account_usage(id, &u));
    return u;
  }
};

TEST_F(FacadeTest, AllocationRefusalsChangeNothing) {
  make_account(0, 4, 64);
  struct Case {
    uint64_t count;
    int account;
    uint8_t zone;
    int error;
  };
  // The cases are accounts 8 and -1, account 3 which was never created, a count of zero, zone 7
  // which does not exist, and five pages against a fund of four.
  for (Case c : {Case{1, 8, 0, EINVAL}, Case{1, -1, 0, EINVAL}, Case{1, 3, 0, ENOMEM}, Case{0, 0, 0, EINVAL},
                 Case{1, 0, 7, EINVAL}, Case{5, 0, 0, ENOMEM}}) {
    EXPECT_FAILS_WITH(c.error, PMEM::allocate_pages(c.count, c.account, c.zone)) << c.count << " " << c.account;
  }
  // No refusal charged anything: the fund of 4 pages is still the whole balance and zone 0 still
  // has all 32 pages free.
  EXPECT_EQ(4 * PAGE, usage(0).balance);
  EXPECT_EQ(0u, usage(0).allocated);
  EXPECT_EQ(32u, PMEM_PageManager::zone(0)->free_pages());
}

TEST_F(FacadeTest, AllocationChargesAndFreeCreditsTheAccount) {
  make_account(0, 8, 64);
  // The block zone is empty, so the three-page run lands at page 0 and the single page right after
  // it at page 3.
  int64_t block = PMEM::allocate_multi_page(3, 0);
  ASSERT_EQ(0, block);
  int64_t single = PMEM::allocate_single_page(0);
  ASSERT_EQ(3, single);
  EXPECT_EQ(0, PMEM::account_id_for_page(1));
  // The charge is 3 + 1 = 4 pages, and the balance is the fund of 8 less those 4.
  EXPECT_EQ(4 * PAGE, usage(0).allocated);
  EXPECT_EQ(4 * PAGE, usage(0).balance);
  // Page 2 lies within the 20 pages funded at start and page 20 is just past them. Page 1000 is
  // past the last page, yet the query returns 0 rather than an error.
  EXPECT_EQ(1, PMEM::is_funded_page(2));
  EXPECT_EQ(0, PMEM::is_funded_page(20));
  EXPECT_EQ(0, PMEM::is_funded_page(1000));

  // Credit follows the owner recorded on the page, not this argument, so account 0's allocated
  // falls from 4 to 1 page.
  ASSERT_EQ(0, PMEM::free_pages(block, 3, 5));  // the account argument is not used
  EXPECT_EQ(1 * PAGE, usage(0).allocated);
  // A second free of the same run gives EFAULT and credits nothing.
  EXPECT_FAILS_WITH(EFAULT, PMEM::free_pages(block, 3, 0));  // twice
  EXPECT_EQ(1 * PAGE, usage(0).allocated);

  // With the owner rewritten to an account that does not exist, the free fails with EINVAL, as it
  // does for a page number past the end.
  PMEM_PageInfo::page_info(single)->set_acct(9);
  EXPECT_FAILS_WITH(EINVAL, PMEM::free_pages(single, 1, 0));
  EXPECT_FAILS_WITH(EINVAL, PMEM::free_pages(5000, 1, 0));
}

TEST_F(FacadeTest, ExhaustedBalanceAndZones) {
  make_account(0, 2, 64);
  // Two single pages use up the two-page fund, so the third is refused before any page is taken.
  ASSERT_NE(-1, PMEM::allocate_single_page(0));
  ASSERT_NE(-1, PMEM::allocate_single_page(0));
  EXPECT_FAILS_WITH(ENOMEM, PMEM::allocate_single_page(0));
  EXPECT_EQ(2 * PAGE, usage(0).allocated);

  make_account(1, 40, 64);
  // Account 0 already holds pages 0 and 1, so only 30 of zone 0's 32 pages are free. The charge
  // for 31 is taken and then given back.
  EXPECT_FAILS_WITH(ENOMEM, PMEM::allocate_multi_page(31, 1));  // more than the block zone holds free
  EXPECT_EQ(0u, usage(1).allocated);                            // credited back
  EXPECT_EQ(40 * PAGE, usage(1).balance);
  // A single page falls through to the queue zone once the block zone is empty.
  ASSERT_EQ(2, PMEM::allocate_multi_page(30, 1));
  EXPECT_EQ(32, PMEM::allocate_multi_page(1, 1));
  EXPECT_EQ(31 * PAGE, usage(1).allocated);
}

TEST_F(FacadeTest, SpecificPageAllocation) {
  make_account(2, 4, 64);
  // A specific page is charged like any other and is recorded as owned by the account. Asking
  // again for a page in use gives ENOMEM, not EINVAL.
  EXPECT_EQ(7, PMEM::allocate_specific_page(7, 2));
  EXPECT_EQ(2, PMEM::account_id_for_page(7));
  EXPECT_FAILS_WITH(ENOMEM, PMEM::allocate_specific_page(7, 2));
  EXPECT_FAILS_WITH(EINVAL, PMEM::allocate_specific_page(60, 2));  // in no zone
  EXPECT_FAILS_WITH(EINVAL, PMEM::allocate_specific_page(7, 9));
  EXPECT_EQ(1 * PAGE, usage(2).allocated);
}

TEST_F(FacadeTest, CreditFollowsTheCreditList) {
  make_account(0, 4, 64);
  make_account(1, 4, 64);
  make_account(3, 4, 64);
  ASSERT_EQ(0, PMEM::allocate_multi_page(4, 0));
  // This charges account 1 two pages with no page behind them, which is exactly what it can absorb
  // when credit arrives below.
  ASSERT_EQ(0, account(1)->debit(2));
  // Account 0's frees go to account 1 first (which can take 2), then account 0.
  ASSERT_EQ(0, PMEM::set_accounts_to_credit(0, 0xFFFFFFFFFFFF0001));
  // Of the three pages freed, two go to account 1 (its allocated goes 2 to 0) and the third to
  // account 0 (4 to 3). Account 3 is not on the list and is untouched.
  ASSERT_EQ(0, PMEM::free_pages(0, 3, 0));
  EXPECT_EQ(0u, usage(1).allocated);
  EXPECT_EQ(3 * PAGE, usage(0).allocated);
  EXPECT_EQ(0u, usage(3).allocated);

  struct Case {
    int account;
    uint64_t list;
  };
  // Every case is refused and leaves account 0's list unchanged. Account 8 is out of range and
  // account 5 was never created, matching the two deaths that follow.
  for (Case c : {Case{0, 0xFFFFFFFFFFFFFFFF}, Case{0, 0xFFFFFFFFFFFF09FF}, Case{0, 0xFFFFFFFFFFFF0900}, Case{8, 0xFF00},
                 Case{5, 0xFFFFFFFFFFFFFF00}}) {
    EXPECT_FAILS_WITH(EINVAL, PMEM::set_accounts_to_credit(c.account, c.list)) << std::hex << c.list;
  }
  EXPECT_EQ(0xFFFFFFFFFFFF0001u, usage(0).accounts_to_credit);
  // Bad accounts passed to these calls end the process with a logged error instead of returning a
  // code.
  EXPECT_DEATH(PMEM::credit_accounts(1, 8), "^Error at src/pmem/pmem.cpp:[0-9]+\nInvalid account\n");
  EXPECT_DEATH(PMEM::credit_accounts(1, 5), "^Error at src/pmem/pmem.cpp:[0-9]+\naccount is null\n");
  EXPECT_DEATH(PMEM::decrement_used_max_pages(5, 1),
               "^Error at src/pmem/pmem.cpp:[0-9]+\nWorking on an inactive account\n");
}

TEST_F(FacadeTest, PagesFundedByAllocationNeverPassTheFund) {
  make_account(0, 2, 64);
  make_account(1, 8, 64);
  // Account 0 funds pages 20 and 21, frees them to account 1, then funds
  // 22 and 23: it still counts at most its fund of two as funded.
  ASSERT_EQ(20, PMEM::allocate_specific_page(20, 0));
  ASSERT_EQ(21, PMEM::allocate_specific_page(21, 0));
  EXPECT_EQ(2u, account(0)->funded_pages());
  ASSERT_EQ(0, PMEM::free_pages(20, 2, 0));
  ASSERT_EQ(20, PMEM::allocate_specific_page(20, 1));
  ASSERT_EQ(21, PMEM::allocate_specific_page(21, 1));
  ASSERT_EQ(22, PMEM::allocate_specific_page(22, 0));
  ASSERT_EQ(23, PMEM::allocate_specific_page(23, 0));
  // Pages 20 and 21 now belong to account 1, yet after account 0 funds 22 and 23 it still counts
  // 2, its fund, not 4.
  EXPECT_EQ(2u, account(0)->funded_pages());
  uint64_t done = 0;
  // Committing one page raises the fund from 2 to 3.
  ASSERT_EQ(0, PMEM::commit_memory(0, 1, done));  // the fund check holds
  EXPECT_EQ(3u, account(0)->fund_pages());
}

TEST_F(FacadeTest, AccountCreationAndMaximum) {
  // The false flag creates the account with a fund of 6 pages, and its credit list starts with
  // itself alone.
  EXPECT_EQ(0, PMEM::initialize_or_modify_account(4, 6 * PAGE, false));
  EXPECT_TRUE(PMEM::account_enabled(4));
  EXPECT_EQ(0xFFFFFFFFFFFFFF04u, usage(4).accounts_to_credit);
  // The file still holds only the 20 initial pages.
  EXPECT_EQ(20 * PAGE, committed_file_bytes());  // creating an account commits nothing
  uint64_t size = PMEM_BackingStorage::size();
  EXPECT_FAILS_WITH(EINVAL, PMEM::set_account_max(6, 8 * PAGE));  // never created: refused, file unchanged
  EXPECT_EQ(size, PMEM_BackingStorage::size());
  // Each accepted call grows the file by the 8 pages asked, so two calls add 16.
  ASSERT_EQ(0, PMEM::set_account_max(4, 8 * PAGE));
  ASSERT_EQ(0, PMEM::set_account_max(4, 8 * PAGE));  // each call grows the file again
  EXPECT_EQ(size + 16 * PAGE, PMEM_BackingStorage::size());
  // Queries on account 6, which was never created, return -1.
  EXPECT_EQ(-1, PMEM::get_account_usage(6, nullptr));
  uint64_t peak = 0;
  EXPECT_EQ(0, PMEM::get_peak_committed(4, &peak));
  EXPECT_EQ(6 * PAGE, peak);
  EXPECT_EQ(-1, PMEM::reset_account_watermarks(6));
  EXPECT_EQ(-1, PMEM::fund_pages(6, 1));
}

TEST_F(FacadeTest, CommitRecommitsDefundedPagesFirst) {
  make_account(0, 0, 40);
  uint64_t done = 0;
  // The fund goes from 0 to 6. Uncommitting 4 then leaves 2 and parks 4 pages as defunded.
  ASSERT_EQ(0, PMEM::commit_memory(0, 6, done));
  EXPECT_EQ(6u, done);
  EXPECT_EQ(6 * PAGE, usage(0).fund);
  ASSERT_EQ(0, PMEM::uncommit_memory(0, 4, done));
  EXPECT_EQ(4u, done);
  EXPECT_EQ(4u, PMEM_PageManager::defunded_page_count());
  uint64_t file_before = committed_file_bytes();

  // The 4 defunded pages are used first, then 6 new ones, so the fund goes 2 + 10 = 12. The file
  // still grows by 10 pages.
  ASSERT_EQ(0, PMEM::commit_memory(0, 10, done));
  EXPECT_EQ(10u, done);
  EXPECT_EQ(0u, PMEM_PageManager::defunded_page_count());  // the 4 came back first
  EXPECT_EQ(12 * PAGE, usage(0).fund);
  EXPECT_EQ(file_before + 10 * PAGE, committed_file_bytes());

  // 12 + 29 = 41 passes the maximum of 40, so nothing is committed and done is reset to 0.
  EXPECT_FAILS_WITH(ENOMEM, PMEM::commit_memory(0, 29, done));  // past the maximum of 40: refused whole
  EXPECT_EQ(0u, done);
  EXPECT_EQ(12 * PAGE, usage(0).fund);
  EXPECT_FAILS_WITH(EINVAL, PMEM::commit_memory(6, 1, done));
}

TEST_F(FacadeTest, UncommitNeedsBalance) {
  make_account(0, 0, 40);
  uint64_t done = 0;
  ASSERT_EQ(0, PMEM::commit_memory(0, 10, done));
  ASSERT_EQ(0, PMEM::allocate_multi_page(5, 0));
  // A fund of 10 less 5 allocated leaves a balance of 5, too little for 10. The refusal is whole:
  // no page is defunded.
  EXPECT_FAILS_WITH(ENOMEM, PMEM::uncommit_memory(0, 10, done));  // balance is 5
  EXPECT_EQ(0u, done);
  EXPECT_EQ(10 * PAGE, usage(0).fund);
  EXPECT_EQ(0u, PMEM_PageManager::defunded_page_count());

  // Partial results through the account entry point.
  EXPECT_EQ(5, PMEM::initialize_or_modify_account(0, -5 * static_cast<int64_t>(PAGE), true));
  EXPECT_EQ(0, PMEM::initialize_or_modify_account(0, -1 * static_cast<int64_t>(PAGE), true));
  EXPECT_EQ(-1, PMEM::initialize_or_modify_account(0, -1 * static_cast<int64_t>(PAGE), false));
}

TEST_F(FacadeTest, PrefundingAnAccountUncommittedToNothingIsRefused) {
  make_account(2, 0, 40);
  uint64_t done = 0;
  ASSERT_EQ(0, PMEM::commit_memory(2, 4, done));
  ASSERT_EQ(0, PMEM::uncommit_memory(2, 4, done));
  ASSERT_EQ(0u, usage(2).fund);
  // After 4 pages are committed and all 4 uncommitted, the fund is 0, and prefunding then fails
  // with EFAULT without changing it.
  EXPECT_FAILS_WITH(EFAULT, PMEM::fund_pages(2, 8));
  EXPECT_EQ(0u, usage(2).fund);
}

TEST_F(FacadeTest, MappingInChunks) {
  // The maximum of 64 pages passed to make_account is what grows the file.
  make_account(0, 24, 64);  // the file grows to 64 pages
  int64_t first = PMEM::allocate_multi_page(20, 0);
  ASSERT_EQ(0, first);
  char* area = reserve_pages(20);
  qv_tall_pmem_stats_t stats{};
  // The last flag populates pages as they are mapped. Twenty pages in runs of at most 8 make three
  // maps.
  ASSERT_EQ(0, PMEM::map_pages(area, first, 20, PROT_READ | PROT_WRITE, false, true));
  ASSERT_EQ(0, PMEM::get_stats(&stats));
  EXPECT_EQ(3u, stats.map_count);  // 8 + 8 + 4
  EXPECT_EQ(20 * PAGE, stats.mapped_bytes);
  EXPECT_EQ(1, PMEM::ref_count_for_page(19));
  area[19 * PAGE] = 'x';

  char* again = reserve_pages(20);
  // A second view of the same pages adds one map without populating, so populated stays at 20
  // pages while mapped totals 40.
  ASSERT_EQ(0, PMEM::map_pages(again, first, 20, PROT_READ, true, false));
  ASSERT_EQ(0, PMEM::get_stats(&stats));
  EXPECT_EQ(4u, stats.map_count);
  EXPECT_EQ('x', again[19 * PAGE]);  // both views share the page
  EXPECT_EQ(20 * PAGE, PMEM::get_total_populated_size());
  EXPECT_EQ(40 * PAGE, PMEM::get_total_mapped_size());

  // Unmapping the second view counts its 20 pages as unmapped and leaves each page with the single
  // ref of the first view.
  ASSERT_EQ(0, PMEM::unmap_pages(again, first, 20));
  ASSERT_EQ(0, PMEM::get_stats(&stats));
  EXPECT_EQ(20 * PAGE, stats.unmapped_bytes);
  EXPECT_EQ(20 * PAGE, stats.mapped_bytes);
  EXPECT_EQ(1, PMEM::ref_count_for_page(0));

  // A run of 8 from page 60 would pass the last page, 63.
  EXPECT_FAILS_WITH(EINVAL, PMEM::map_pages(area, 60, 8, PROT_READ, false, false));  // past the last page
  PMEM::report_stats();
  EXPECT_TRUE(was_logged(QV_TALL_LOG_INFO, "PMEM total map count 4 total ref count 20, unmapped page count 20"));
}

TEST_F(FacadeTest, FailedChunkIsUndone) {
  ASSERT_EQ(0, PMEM::initialize_or_modify_account(0, 24 * PAGE, false));
  // With the file cut to 20 pages, chunks [0,8) and [8,16) fit inside it and chunk [16,24) does
  // not.
  ASSERT_EQ(0, PMEM_BackingStorage::resize(20 * PAGE));  // the third chunk lies past the file
  ASSERT_EQ(0, PMEM::allocate_multi_page(24, 0));
  char* area = reserve_pages(24);
  // When the third chunk fails, the two chunks already made are unmapped again: no ref or mapped
  // byte is left, though the map count keeps both.
  EXPECT_FAILS_WITH(EINVAL, PMEM::map_pages(area, 0, 24, PROT_READ, false, true));
  EXPECT_TRUE(was_logged(QV_TALL_LOG_FAILURE, "Mapping to backing storage failed with errno 22"));
  EXPECT_EQ(0, PMEM::ref_count_for_page(0));
  qv_tall_pmem_stats_t stats{};
  PMEM::get_stats(&stats);
  EXPECT_EQ(2u, stats.map_count);  // the two chunks made, then unmapped again
  EXPECT_EQ(0u, stats.mapped_bytes);
  EXPECT_EQ(~uint64_t{0}, resident_bytes_of_mapping(area));  // no mapping left at the address
}

TEST_F(FacadeTest, PopulateTouchesFundedPagesOnly) {
  ASSERT_EQ(0, PMEM_BackingStorage::resize(64 * PAGE));
  uint64_t grown = 0;
  // The file is resized first so these pages, grown after zone 1's four initial pages, have room.
  ASSERT_EQ(0, PMEM_PageManager::zone(1)->commit_pages(4, grown));  // pages 36..39: funded, not initial
  ASSERT_EQ(4u, grown);
  // [16, 40): 16..19 funded initial pages, 20..35 not funded, 36..39 grown.
  char* area = reserve_pages(24);
  ASSERT_EQ(0, PMEM::map_pages(area, 16, 24, PROT_READ, false, false));
  // Only funded pages are counted. The true pass counts 4 pages and the false pass all 8 funded
  // ones, so 4 + 8 = 12 and page 17 ends with a count of 2.
  ASSERT_EQ(0, PMEM::populate_maps(area, 16, 24, true));
  EXPECT_EQ(4 * PAGE, PMEM::get_total_populated_size());
  EXPECT_EQ(4 * PAGE, resident_bytes_of_mapping(area));
  ASSERT_EQ(0, PMEM::populate_maps(area, 16, 24, false));
  EXPECT_EQ(12 * PAGE, PMEM::get_total_populated_size());
  // Resident bytes count each physical page once, so 8 pages here against 12 counted populations.
  EXPECT_EQ(8 * PAGE, resident_bytes_of_mapping(area));
  EXPECT_EQ(2, PMEM::populated_ref_count_for_page(17));
  EXPECT_EQ(0, PMEM::populated_ref_count_for_page(20));
  EXPECT_EQ(1, PMEM::populated_ref_count_for_page(37));
  // The call returns the new count (2 to 1), and the total falls to 11 pages.
  EXPECT_EQ(1, PMEM::decrement_populated_ref_count_for_page(17));
  EXPECT_EQ(11 * PAGE, PMEM::get_total_populated_size());
}

TEST_F(FacadeTest, UncommitAllEmptiesAndClosesTheFile) {
  make_account(0, 0, 40);
  uint64_t done = 0;
  ASSERT_EQ(0, PMEM::commit_memory(0, 10, done));
  // The file holds the 20 initial pages plus the 10 just committed.
  EXPECT_EQ(30 * PAGE, committed_file_bytes());
  // The descriptor is saved so fstat can show it was really closed, not just forgotten.
  int fd = PMEM::backing_storage_fd();
  ASSERT_EQ(0, PMEM::uncommit_all_memory());
  struct stat info;
  EXPECT_EQ(-1, fstat(fd, &info));  // closed
  EXPECT_EQ(-1, PMEM::backing_storage_fd());
}

TEST_F(FacadeTest, InternalUsageIsWhatWasAllocated) {
  // Page records (64 x 32 bytes in one 4 KiB page) and the two zones.
  uint64_t zones = 2 * sizeof(PMEM_PageZone) + sizeof(PMEM_AOFFList) + sizeof(PMEM_PageQueue);
  uint64_t free_list_node = 2 * sizeof(void*) + sizeof(AddressBlock);  // [0,16) on the first-fit list
  // The 64 page records of 32 bytes need only 2048 bytes, yet take a whole 4096-byte page.
  EXPECT_EQ(4096 + zones + free_list_node, InternalMemoryUsage::get_internal_usage());
  make_account(0, 4, 64);
  EXPECT_EQ(4096 + zones + free_list_node + sizeof(PMEM_Account), InternalMemoryUsage::get_internal_usage());
  ASSERT_EQ(0, PMEM::allocate_multi_page(2, 0));     // [0,2) taken: [2,16) still one node
  // Taking page 5 out of [2,16) leaves two free runs, each with its own node.
  ASSERT_EQ(5, PMEM::allocate_specific_page(5, 0));  // splits into [2,5) and [6,16)
  EXPECT_EQ(4096 + zones + 2 * free_list_node + sizeof(PMEM_Account), InternalMemoryUsage::get_internal_usage());
}

TEST_F(FacadeTest, ZoneQueriesAndRefusedZones) {
  EXPECT_TRUE(PMEM::zone_supports_multi_page(0));
  EXPECT_FALSE(PMEM::zone_supports_multi_page(1));
  // Zone 2 does not exist until it is created below.
  EXPECT_EQ(0, PMEM::validate_zone(1));
  EXPECT_EQ(-1, PMEM::validate_zone(2));
  EXPECT_EQ(-1, PMEM::create_zone(40, 0, 4, true));  // overlaps zone 1
  EXPECT_EQ(-1, PMEM::create_zone(60, 0, 8, true));  // past the last page
  EXPECT_EQ(-1, PMEM::create_zone(50, 5, 4, true));  // initial above max
  // Once initial 4 ≤ max 4, the zone is accepted and ids continue at 2.
  EXPECT_EQ(2, PMEM::create_zone(50, 4, 4, true));
  EXPECT_EQ(0u, PMEM::zone_id_for_page(3));
  // Page 64 is past the last page, and the lookup returns all ones rather than failing.
  EXPECT_EQ(0xFFFFFFFFu, PMEM::zone_id_for_page(64));
  EXPECT_EQ(static_cast<int64_t>(33 * PAGE), PMEM::backing_store_offset_of_page(33));
  // Unlike validate_zone, this query ends the process on an unknown id.
  EXPECT_DEATH(PMEM::zone_supports_multi_page(9), "Zone id larger than configured number of zones");
}
