// Statistics as the host reads them: account usage corrected for cached
// pages, zone figures, the zones a space may draw from, and the report lines.
#include <sys/mman.h>

#include <cstring>

#include "vmem_fixture.hpp"

namespace vmem_test {
namespace {

using pagemem_test::was_logged;
using StatsTest = PagememTest;

// Only accounts 0 and 2 are made, yet count must be 8. Every other slot of the buffer has to
// compare equal to a zeroed account_usage_t.
TEST_F(StatsTest, AccountUsageHasAnEntryPerAccountZeroForMissingOnes) {
  make_account(0, 8);
  make_account(2, 6);
  make_zone(0, max_pages);
  qv_tall_account_usage_buffer_t buffer;
  // Filling with 0xee first means a slot or field that the call leaves unwritten would fail the
  // zero comparisons below instead of passing by accident.
  std::memset(&buffer, 0xee, sizeof buffer);
  uint64_t size = sizeof buffer;
  ASSERT_EQ(0, qv_pmem_get_account_usage_tall(0, &buffer, &size));
  EXPECT_EQ(8u, buffer.count);
  EXPECT_EQ(0u, buffer.reserved);
  const account_usage_t zero{};
  for (int account : {1, 3, 4, 5, 6, 7}) {
    EXPECT_EQ(0, std::memcmp(&zero, &buffer.accounts[account], sizeof zero)) << account;
  }
  // make_account takes pages while the usage figures are in bytes, so 8 pages read back as 8 *
  // PAGE.
  EXPECT_EQ(8 * PAGE, buffer.accounts[0].fund);
  EXPECT_EQ(6 * PAGE, buffer.accounts[2].fund);
  EXPECT_EQ(6 * PAGE, buffer.accounts[2].balance);
  // A made account reports -1, -1 and 0 in its unused_* fields. The account tests expect the same
  // values from PMEM_Account::fetch_stats.
  EXPECT_EQ(-1, buffer.accounts[2].unused_limit);
  EXPECT_EQ(-1, buffer.accounts[2].unused_reserve);
  EXPECT_EQ(0u, buffer.accounts[2].unused_flags);
}

TEST_F(StatsTest, CachedPagesCountAsBalanceNotAsAllocated) {
  standard_setup(16);
  char* alias[1];
  const long space = make_space(32, 0, QV_TALL_SPACE_CACHED, 1, alias, 0, 8);
  // Two blocks are drawn on account 2, of 2 and 3 pages, so 5 pages are allocated before anything
  // is cached.
  char* kept = reinterpret_cast<char*>(qv_mmap_within_space_tall(space, 0, 2 * PAGE, 2, 0));
  char* cached = reinterpret_cast<char*>(qv_mmap_within_space_tall(space, 0, 3 * PAGE, 2, 0));
  ASSERT_NE(reinterpret_cast<char*>(-1), kept);
  ASSERT_NE(reinterpret_cast<char*>(-1), cached);
  const account_usage_t allocated = usage(2);
  EXPECT_EQ(5 * PAGE, allocated.allocated);

  // Unmapping from a cached space keeps the block's 3 pages in the cache. The usage read then
  // moves them from allocated back to balance: 5 - 3 = 2 pages allocated, and balance rises by 3.
  ASSERT_EQ(0, qv_munmap_from_space_tall(space, cached, 3 * PAGE, 2, 0));
  ASSERT_EQ(3 * PAGE, space_stats(space).cached_bytes);
  const account_usage_t corrected = usage(2);
  EXPECT_EQ(2 * PAGE, corrected.allocated);
  EXPECT_EQ(allocated.balance + 3 * PAGE, corrected.balance);
  // The corrected watermarks keep fund = allocated + balance at the extremes: the lowest
  // allocation goes with the highest balance, and the other way round.
  EXPECT_EQ(corrected.fund - corrected.balance_max, corrected.allocated_min);
  EXPECT_EQ(corrected.fund - corrected.allocated_max, corrected.balance_min);

  // A reset makes the cache's watermarks its current size.
  ASSERT_EQ(0, qv_pmem_reset_account_watermarks_tall(2));
  // The reset was made through account 2, but the cache's own watermarks are read from the space's
  // statistics.
  const qv_tall_space_stats_t stats = space_stats(space);
  EXPECT_EQ(3 * PAGE, stats.cached_min_bytes);
  EXPECT_EQ(3 * PAGE, stats.cached_max_bytes);
}

TEST_F(StatsTest, SpaceDrawsOnlyFromItsZonesInRegistrationOrder) {
  // Four accounts of 32 pages each.
  for (int account = 0; account < 4; account++) make_account(account, 32);
  const long low = make_zone(0, 8);
  const long high = make_zone(8, 56);
  char* alias[1];
  const long space = make_space(32, 0, 0, 1, alias);
  // high is registered before low. The block below must come from high, so registration order
  // decides, not the order in which the zones were made.
  ASSERT_EQ(0, qv_register_pzone_for_space_tall(space, high));
  ASSERT_EQ(0, qv_register_pzone_for_space_tall(space, low));

  qv_tall_pzone_stats_t before;
  ASSERT_EQ(0, qv_get_stats_for_pzone_tall(high, &before));
  char* block = reinterpret_cast<char*>(qv_mmap_within_space_tall(space, 0, 2 * PAGE, 1, 0));
  ASSERT_NE(reinterpret_cast<char*>(-1), block);
  EXPECT_EQ(high, qv_get_pzone_for_addr_within_space_tall(space, block));
  EXPECT_EQ(high, qv_get_pzone_for_addr_within_space_tall(space, block + PAGE));
  qv_tall_pzone_stats_t after;
  ASSERT_EQ(0, qv_get_stats_for_pzone_tall(high, &after));
  // The zone's own statistics must grow by exactly the block's 2 pages.
  EXPECT_EQ(before.allocated_bytes + 2 * PAGE, after.allocated_bytes);

  // A freed page still answers with the zone of the page it keeps mapped; a
  // page never used answers -1.
  ASSERT_EQ(0, qv_munmap_from_space_tall(space, block, 2 * PAGE, 1, 0));
  EXPECT_EQ(high, qv_get_pzone_for_addr_within_space_tall(space, block));
  // An address inside the space that was never mapped.
  EXPECT_EQ(-1, qv_get_pzone_for_addr_within_space_tall(space, alias[0] + 20 * PAGE));
}

TEST_F(StatsTest, ReportLogsEverySpaceThenThePhysicalFigures) {
  standard_setup();
  char* plain[1];
  const long first = make_space(8, 0, 0, 1, plain);
  char* cached[1];
  make_space(8, 0, QV_TALL_SPACE_CACHED, 1, cached, 0, 4);
  ASSERT_GE(qv_mmap_within_space_tall(first, 0, PAGE, 1, 0), 0);
  // Clearing here leaves only the report's own lines. These are one per space, then the cache line
  // of the cached space, then the physical summary: four in all.
  pagemem_test::clear_log();
  ASSERT_EQ(0, qv_report_stats_tall());
  EXPECT_TRUE(was_logged(
      4, "VMEM map count 1, map stomp count 0, premap reuse count 0, premap fail count 1, watermark page 0"));
  EXPECT_TRUE(was_logged(
      4, "VMEM map count 0, map stomp count 0, premap reuse count 0, premap fail count 0, watermark page -1"));
  EXPECT_TRUE(was_logged(4, "VMEM cached pages 0[min 0, max 0], cache lookups 0[hits 0], cache flushes 0[full 0]"));
  const auto lines = pagemem_test::logged();
  ASSERT_EQ(4u, lines.size());
  // find returning 0 means the last line begins with the physical summary. The rest of that line
  // is not checked.
  EXPECT_EQ(0u, lines.back().text.find("PMEM total map count 1 total ref count 1"));

  qv_tall_pmem_stats_t pmem;
  ASSERT_EQ(0, qv_get_stats_for_pmem_tall(&pmem));
  EXPECT_EQ(1u, pmem.map_count);
  // One mapping of one page gives map_count 1 and PAGE bytes mapped.
  EXPECT_EQ(PAGE, pmem.mapped_bytes);
}

TEST_F(StatsTest, PrefillFundsTheRestOfTheInitialRanges) {
  for (int account = 0; account < 4; account++) make_account(account, 16);
  // The start-up budget (8 pages) commits the first pages of the range only.
  make_zone(0, 48, true, 40);
  // Page 7 lies within the first 8 pages funded at start-up. Page 39 is still unfunded at this
  // point.
  EXPECT_EQ(1, qv_pmem_is_funded_tall(int64_t(7 * PAGE)));
  EXPECT_EQ(0, qv_pmem_is_funded_tall(int64_t(39 * PAGE)));
  // The chunk of 8 returns 24. That matches the 40-page range less the 8 start-up pages less this
  // chunk. The full prefill then funds the rest and returns 0.
  EXPECT_EQ(24, qv_pmem_prefill_scrubbed_freelist_chunk_tall(0, 8));
  EXPECT_EQ(0, qv_pmem_prefill_scrubbed_freelist_tall(0));
  EXPECT_EQ(1, qv_pmem_is_funded_tall(int64_t(39 * PAGE)));
  EXPECT_EQ(0, qv_pmem_is_funded_tall(int64_t(40 * PAGE)));  // beyond the initial range
  // A second prefill finds nothing left to fund and again returns 0.
  EXPECT_EQ(0, qv_pmem_prefill_scrubbed_freelist_tall(0));
}

}  // namespace
}  // namespace vmem_test
