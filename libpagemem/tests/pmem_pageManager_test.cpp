// Zones and the page manager: creation and its refusals, initial funding,
// growth spread over zones, routing of page operations and zone figures.
#include "pmem_fixture.hpp"

using namespace pagemem_test;

class PageManagerTest : public PmemTest {
 protected:
  // Wraps add_zone so a test can ignore the funded count, or read it through funded_out when it is
  // not null.
  uint8_t add_zone(int64_t start, uint64_t initial, uint64_t max, bool blocks, uint64_t* funded_out = nullptr) {
    uint64_t funded = 0;
    uint8_t id = PMEM_PageManager::add_zone(start, initial, max, blocks, funded);
    if (funded_out != nullptr) *funded_out = funded;
    return id;
  }
  // The struct is zero-initialized so a failed call leaves known values.
  qv_tall_pzone_stats_t stats(uint8_t zone) {
    qv_tall_pzone_stats_t s{};
    EXPECT_EQ(0, PMEM_PageManager::get_zone_stats(zone, &s));
    return s;
  }
};

// Without prefund the initial funding budget is capped at 32 pages (1000, 100 gives 32); with
// prefund it is the full 100; a request below the cap, 10, is kept as is.
TEST_F(PageManagerTest, InitialFundingBudget) {
  ASSERT_EQ(0, PMEM_PageManager::initialize(1000, 100, false));
  EXPECT_EQ(32u, PMEM_PageManager::initial_funding_pages());
  EXPECT_EQ(0, PMEM_PageManager::initialize(1000, 100, true));
  EXPECT_EQ(100u, PMEM_PageManager::initial_funding_pages());
  EXPECT_EQ(0, PMEM_PageManager::initialize(1000, 10, false));
  EXPECT_EQ(10u, PMEM_PageManager::initial_funding_pages());
}

// The budget is min(40, 32) = 32: zone 0 takes 20, zone 1 the remaining 12 (pages 30..41) and zone
// 2 none. Page 95 is past zone 2's last page, 89, so it has no zone (255), while page 100 is past
// the 100 records.
TEST_F(PageManagerTest, FirstZonesConsumeTheInitialFunding) {
  ASSERT_EQ(0, start(PmemSetup{.max_pages = 100, .initial_pages = 40}));
  uint64_t funded = 0;
  EXPECT_EQ(0, add_zone(0, 20, 30, true, &funded));
  EXPECT_EQ(20u, funded);
  EXPECT_EQ(1, add_zone(30, 20, 30, false, &funded));
  EXPECT_EQ(12u, funded);
  EXPECT_EQ(2, add_zone(60, 20, 30, true, &funded));
  EXPECT_EQ(0u, funded);
  EXPECT_EQ(32 * PAGE, committed_file_bytes());
  EXPECT_TRUE(record(19)->is_free());
  EXPECT_TRUE(record(41)->is_free());
  EXPECT_TRUE(record(42)->is_not_funded());
  EXPECT_EQ(1u, PMEM_PageManager::zone_id_for_page(42));
  EXPECT_EQ(255u, PMEM_PageManager::zone_id_for_page(95));
  EXPECT_EQ(0xFFFFFFFFu, PMEM_PageManager::zone_id_for_page(100));
  // Still to fund: the 8 initial pages of zone 1 that were not funded, plus the 20 of zone 2. The
  // expected value for pages_not_committed is 100 less the 60 initial pages of the three zones.
  EXPECT_EQ(8u + 20u, PMEM_PageManager::pages_remaining_for_funding());
  EXPECT_EQ(100u - 60u, PMEM_PageManager::pages_not_committed());

  // Zone 1's free count is all 20 initial pages, the 12 funded and the 8 not yet funded.
  qv_tall_pzone_stats_t s = stats(1);
  EXPECT_EQ(20 * PAGE, s.free_bytes);
  EXPECT_EQ(0u, s.allocated_bytes);
  EXPECT_EQ(10 * PAGE, s.allocated_low_bytes);  // max 30 - free high 20
  EXPECT_EQ(10 * PAGE, s.allocated_high_bytes);
  EXPECT_EQ(0u, s.defunded_bytes);
}

// Zone 0 covers pages 0..15. Each refused zone must return 255, set errno and leave no page
// assigned or committed.
TEST_F(PageManagerTest, RefusedZonesLeaveNothingBehind) {
  ASSERT_EQ(0, start(PmemSetup{.max_pages = 64, .initial_pages = 8}));
  ASSERT_EQ(0, add_zone(0, 4, 16, true));
  struct Case {
    int64_t start;
    uint64_t initial, max;
    int error;
    const char* message;  // level-1 message, or null
  };
  const Case cases[] = {
      {8, 0, 16, EFAULT, "Page added to multiple zones"},
      {16, 0, 48, EFAULT, nullptr},  // ends exactly at the last page: fits
      {40, 0, 25, EFAULT, "Out of range page for PMEM zone"},
      {-1, 0, 2, EFAULT, "Out of range page for PMEM zone"},
      {50, 0, 0, EINVAL, nullptr},
      {50, 5, 4, EINVAL, nullptr},
  };
  for (const Case& c : cases) {
    clear_log();
    errno = 0;
    uint8_t id = add_zone(c.start, c.initial, c.max, true);
    // This case is the one that is accepted: pages 16..63 end exactly at the last record. It
    // becomes zone 1 and is left out of the error checks.
    if (c.start == 16) {
      EXPECT_EQ(1, id);
      continue;
    }
    EXPECT_EQ(255, id) << c.start << "+" << c.max;
    EXPECT_EQ(c.error, errno) << c.start << "+" << c.max;
    if (c.message != nullptr) {
      EXPECT_TRUE(was_logged(QV_TALL_LOG_FAILURE, c.message)) << c.start;
    }
  }
  EXPECT_EQ(2, PMEM_PageManager::num_zones());
  EXPECT_EQ(0u, PMEM_PageManager::zone_id_for_page(8));  // the overlapping zone did not take the page
  EXPECT_TRUE(record(4)->is_not_funded());               // nor commit it
  EXPECT_EQ(4 * PAGE, committed_file_bytes());
}

// The file allows three pages, so funding the fourth initial page fails with EFBIG. The three
// pages already committed are released, the zone is not kept and the initial budget returns to 8.
TEST_F(PageManagerTest, ZoneWhoseInitialFundingFailsGivesBackWhatItCommitted) {
  ASSERT_EQ(0, start(PmemSetup{.max_pages = 64, .initial_pages = 8}));
  limit_file_size(3 * PAGE);
  ASSERT_EQ(0, PMEM_BackingStorage::resize(3 * PAGE));  // the fourth page of the eight cannot be committed
  EXPECT_FAILS_AS(255, EFBIG, add_zone(0, 8, 16, true));
  EXPECT_TRUE(was_logged(QV_TALL_LOG_FAILURE, "Prefunding failed for zone"));
  EXPECT_EQ(0u, committed_file_bytes());
  EXPECT_TRUE(record(0)->is_not_funded());
  EXPECT_EQ(255u, PMEM_PageManager::zone_id_for_page(0));
  EXPECT_EQ(0, PMEM_PageManager::num_zones());
  EXPECT_EQ(8u, PMEM_PageManager::initial_funding_pages());
  // The pages were not left claimed: a zone without initial pages takes them.
  EXPECT_EQ(0, add_zone(0, 0, 16, true));
}

// Zone ids are one byte with 255 meaning no zone, so ids 0..254 can be used: 255 one-page zones
// are created and the 256th is refused. validate_zone accepts 254 and rejects 255 and -1.
TEST_F(PageManagerTest, ZoneBeforeInitializationAndZoneCountLimit) {
  EXPECT_FAILS_AS(255, EFAULT, add_zone(0, 0, 1, false));
  EXPECT_TRUE(was_logged(QV_TALL_LOG_FAILURE, "Cannot add zone before initializing page manager"));

  ASSERT_EQ(0, start(PmemSetup{.max_pages = 300}));
  for (int zone = 0; zone < 255; zone++) ASSERT_EQ(zone, add_zone(zone, 1, 1, zone % 2 == 0));
  EXPECT_FAILS_AS(255, EFAULT, add_zone(255, 1, 1, false));
  EXPECT_TRUE(was_logged(QV_TALL_LOG_FAILURE, "PMEM zone count exceeded max"));
  EXPECT_EQ(-1, PMEM_PageManager::validate_zone(255));
  EXPECT_EQ(0, PMEM_PageManager::validate_zone(254));
  EXPECT_EQ(-1, PMEM_PageManager::validate_zone(-1));
}

// Ten pages over zones of at most 30 and 10 give shares of 7.5 and 2.5, rounded down to 7 and 2;
// the left-over page goes to zone 0. Every committed page is pushed onto the needs-pretouch stack,
// so it holds 10.
TEST_F(PageManagerTest, GrowthIsSpreadInProportion) {
  ASSERT_EQ(0, start(PmemSetup{.max_pages = 40}));
  ASSERT_EQ(0, add_zone(0, 0, 30, true));
  ASSERT_EQ(1, add_zone(30, 0, 10, false));
  uint64_t committed = 0;
  ASSERT_EQ(0, PMEM_PageManager::commit_pages(10, committed));
  EXPECT_EQ(10u, committed);
  // 7 and 2 by proportion, then the first zone for the remaining page.
  EXPECT_EQ(8u, PMEM_PageManager::zone(0)->watermark_pages());
  EXPECT_EQ(2u, PMEM_PageManager::zone(1)->watermark_pages());
  EXPECT_EQ(10 * PAGE, committed_file_bytes());
  int64_t before = PMEM::needs_pretouch_list_size();
  EXPECT_EQ(10, before);

  // Only 40 - 10 = 30 pages are left, so a request for 100 commits 30 and a later request commits
  // none, with no error.
  ASSERT_EQ(0, PMEM_PageManager::commit_pages(100, committed));  // more than there is
  EXPECT_EQ(30u, committed);
  EXPECT_EQ(0u, PMEM_PageManager::pages_not_committed());
  ASSERT_EQ(0, PMEM_PageManager::commit_pages(1, committed));
  EXPECT_EQ(0u, committed);
}

// The backing store starts at three pages but may grow to five. Committing eight pages stops at
// the sixth with EFBIG, and the five pages committed before the failure stay in the zone.
TEST_F(PageManagerTest, GrowthThatFailsPartWayKeepsWhatWasCommitted) {
  ASSERT_EQ(0, start(PmemSetup{.max_pages = 16}));
  ASSERT_EQ(0, add_zone(0, 0, 16, true));
  limit_file_size(5 * PAGE);
  ASSERT_EQ(0, PMEM_BackingStorage::resize(3 * PAGE));
  uint64_t committed = 0;
  EXPECT_FAILS_WITH(EFBIG, PMEM_PageManager::commit_pages(8, committed));
  EXPECT_EQ(5u, committed);
  EXPECT_EQ(5u, PMEM_PageManager::zone(0)->watermark_pages());
  EXPECT_EQ(5u, PMEM_PageManager::zone(0)->free_pages());
}

// The budget of 8 goes to zone 0 (pages 0..7), so zone 1 (pages 16..23) gets none. The allocator
// returns the first page of the run: 0 for three pages, 16 for one.
TEST_F(PageManagerTest, RoutingOfPageOperations) {
  ASSERT_EQ(0, start(PmemSetup{.max_pages = 32, .initial_pages = 8}));
  ASSERT_EQ(0, add_zone(0, 8, 16, true));
  ASSERT_EQ(1, add_zone(16, 4, 8, false));
  uint64_t funded = 0;
  EXPECT_EQ(0, PMEM_PageManager::allocate_pages(0, 3, funded));
  EXPECT_EQ(16, PMEM_PageManager::allocate_pages(1, 1, funded));
  EXPECT_EQ(1u, funded);  // zone 1 had no initial funding left
  bool specific = false;
  EXPECT_EQ(5, PMEM_PageManager::allocate_specific_page(5, specific));

  struct Case {
    int64_t first;
    uint64_t count;
    int error;
  };
  // 40 and -1 are out of range and 28 is in no zone (EINVAL). Page 6 is not allocated, and 0+4
  // reaches the unallocated page 3 (EFAULT). A count of 0 is EINVAL.
  for (Case c : {Case{40, 1, EINVAL}, Case{-1, 1, EINVAL}, Case{28, 1, EINVAL}, Case{6, 1, EFAULT}, Case{0, 4, EFAULT},
                 Case{0, 0, EINVAL}}) {
    EXPECT_FAILS_WITH(c.error, PMEM_PageManager::free_pages(c.first, c.count)) << c.first << "+" << c.count;
  }
  EXPECT_FAILS_WITH(EINVAL, PMEM_PageManager::allocate_specific_page(28, specific));  // in no zone
  EXPECT_EQ(0, PMEM_PageManager::free_pages(0, 3));
  EXPECT_EQ(0, PMEM_PageManager::free_pages(16, 1));
  EXPECT_FAILS_WITH(EFAULT, PMEM_PageManager::free_pages(16, 1));  // twice

  EXPECT_DEATH(PMEM_PageManager::allocate_pages(2, 1, funded),
               "^Error at src/pmem/pmem_pageManager.cpp:[0-9]+\nZone id larger than configured number of zones\n");
  EXPECT_DEATH(PMEM_PageManager::ref_count_for_page(99),
               "^Error at src/pmem/pmem_pageManager.cpp:[0-9]+\nNULL PMEM PageInfo\n");
  EXPECT_DEATH(PMEM_PageManager::zone(0)->is_initially_funded_page(20),
               "^Error at src/pmem/pmem_pageZone.cpp:[0-9]+\nPage not in zone\n");
  // Zone 0 took budget pages 0..7, so page 7 is initially funded and page 8 is not.
  EXPECT_TRUE(PMEM_PageManager::is_initially_funded_page(7));
  EXPECT_FALSE(PMEM_PageManager::is_initially_funded_page(8));
}

// The file holds nine pages, so of zone 1's pages 8..11 only page 8 can be committed, and page 10
// is marked Free by hand. The first request commits the head, 8. The next finds head 9
// uncommittable and falls back to the first Free page, 10. After that only the uncommittable pages
// 9 and 11 are left.
TEST_F(PageManagerTest, QueueZoneFallsBackToACommittedPage) {
  ASSERT_EQ(0, start(PmemSetup{.max_pages = 16, .initial_pages = 2}));
  ASSERT_EQ(0, add_zone(0, 2, 4, true));   // takes the two funded pages
  ASSERT_EQ(1, add_zone(8, 4, 4, false));  // pages 8..11 not funded
  limit_file_size(9 * PAGE);
  ASSERT_EQ(0, PMEM_BackingStorage::resize(9 * PAGE));  // page 8 can be committed, 9+ cannot
  record(10)->mark_free();                              // page 10 counts as committed
  uint64_t funded = 0;
  EXPECT_EQ(8, PMEM_PageManager::allocate_pages(1, 1, funded));  // head committed on demand
  EXPECT_EQ(1u, funded);
  EXPECT_EQ(10, PMEM_PageManager::allocate_pages(1, 1, funded));  // head 9 cannot be: first committed one
  EXPECT_EQ(0u, funded);
  EXPECT_FAILS_WITH(ENOMEM, PMEM_PageManager::allocate_pages(1, 1, funded));
}

// With prefund, all 30 initial pages are committed. Uncommitting 15 splits 10 and 5 over zones of
// 20 and 10, leaving 15 pages committed. Recommitting 6 leaves 9 defunded and 21 committed.
TEST_F(PageManagerTest, UncommitAndRecommitSpreadOverZones) {
  ASSERT_EQ(0, start(PmemSetup{.max_pages = 40, .initial_pages = 30, .prefund = true}));
  ASSERT_EQ(0, add_zone(0, 20, 20, true));
  ASSERT_EQ(1, add_zone(20, 10, 10, false));
  uint64_t uncommitted = 0, unpopulated = 0;
  ASSERT_EQ(0, PMEM_PageManager::uncommit_pages(15, uncommitted, unpopulated));
  EXPECT_EQ(15u, uncommitted);
  EXPECT_EQ(10u, PMEM_PageManager::zone(0)->defunded_pages());
  EXPECT_EQ(5u, PMEM_PageManager::zone(1)->defunded_pages());
  EXPECT_EQ(15 * PAGE, committed_file_bytes());
  qv_tall_pzone_stats_t s = stats(0);
  EXPECT_EQ(10 * PAGE, s.defunded_bytes);
  EXPECT_EQ(10 * PAGE, s.free_bytes);
  EXPECT_EQ(0u, s.allocated_bytes);
  EXPECT_EQ(10 * PAGE, s.allocated_high_bytes);  // free fell to 10 of 20

  uint64_t recommitted = 0;
  ASSERT_EQ(0, PMEM_PageManager::recommit_pages(6, recommitted));
  EXPECT_EQ(6u, recommitted);
  EXPECT_EQ(9u, PMEM_PageManager::defunded_page_count());
  EXPECT_EQ(21 * PAGE, committed_file_bytes());

  ASSERT_EQ(0, PMEM_PageManager::reset_zone_watermarks(0));
  s = stats(0);
  EXPECT_EQ(s.allocated_low_bytes, s.allocated_high_bytes);
  // Zone 2 does not exist, so the reset returns -1; stats for zone 5 fail with EINVAL, and a null
  // stats pointer is refused with -1.
  EXPECT_EQ(-1, PMEM_PageManager::reset_zone_watermarks(2));
  qv_tall_pzone_stats_t untouched{};
  EXPECT_FAILS_WITH(EINVAL, PMEM_PageManager::get_zone_stats(5, &untouched));
  EXPECT_EQ(-1, PMEM_PageManager::get_zone_stats(0, nullptr));

  EXPECT_EQ(PMEM_PageManager::free_page_count(), static_cast<uint64_t>(PMEM_PageManager::refresh_free_pages()));
  // The free counts are 10 + 4 for zone 0 and 5 + 2 for zone 1, the six recommitted pages split 4
  // and 2.
  std::string info = capture_stdout([] { PMEM_PageManager::print_zone_info(); });
  EXPECT_EQ("\nNumber of zones: 2\nZone #0, Free : 14, Block support : 1\nZone #1, Free : 7, Block support : 0\n",
            info);
}

// Zone 0 gets the whole budget of 4 (pages 0..3), so 6 of its pages (4..9) and 10 of zone 1's
// (20..29) remain: 16.
TEST_F(PageManagerTest, PreFundingWalksTheInitialRanges) {
  ASSERT_EQ(0, start(PmemSetup{.max_pages = 64, .initial_pages = 4}));
  ASSERT_EQ(0, add_zone(0, 10, 20, true));  // 4 funded at creation
  ASSERT_EQ(1, add_zone(20, 10, 20, false));
  EXPECT_EQ(16u, PMEM_PageManager::pages_remaining_for_funding());
  ASSERT_EQ(0, record(5)->try_lock());  // busy: passed over, not waited for
  uint64_t funded = 0, processed = 0;
  // The pass goes through the initial ranges in order. It counts the busy page 5 as processed
  // without funding it and does not come back to it: the second pass processes only the last 8
  // pages and leaves nothing to fund.
  ASSERT_EQ(0, PMEM_PageManager::fund_pages(8, funded, processed));
  EXPECT_EQ(8u, processed);
  EXPECT_EQ(7u, funded);  // 4..9 less the busy page 5, then 20 and 21
  record(5)->unlock();
  EXPECT_TRUE(record(21)->is_free());
  EXPECT_EQ(8u, PMEM_PageManager::pages_remaining_for_funding());
  ASSERT_EQ(0, PMEM_PageManager::fund_pages(100, funded, processed));
  EXPECT_EQ(8u, processed);
  EXPECT_EQ(0u, PMEM_PageManager::pages_remaining_for_funding());
}
