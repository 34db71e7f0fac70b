// The per-size page cache over a real page manager: last-in first-out per
// size, misses, largest-first flushes and watermarks.
#include <sys/mman.h>

#include "vmem/vmem_pageManager.hpp"
#include "vmem/vmem_perSizeListPageCache.hpp"
#include "vmem_fixture.hpp"

namespace vmem_test {
namespace {

// Every block is charged to this account, and the cache's watermarks belong to it alone.
const int ACCOUNT = 2;

class PageCacheTest : public PagememTest {
 protected:
  void SetUp() override {
    PagememTest::SetUp();
    standard_setup();
    alias = reserve_alias(32 * PAGE);
    ASSERT_EQ(0, pages.initialize(32, 0));
    // Buckets go up to 4 pages, so the 5-page requests in the death test exceed the largest
    // bucket.
    ASSERT_EQ(0, cache.initialize(4));
  }

  // A block of the page manager, as the space would hand it to the cache.
  long block(int n) {
    void* addr = pages.allocate_pages(alias, n, ACCOUNT, PROT_READ | PROT_WRITE, false);
    EXPECT_NE(nullptr, addr);
    // The block is identified by its byte offset from the alias start, which is the offset the
    // cache calls take.
    return static_cast<char*>(addr) - alias;
  }

  qv_tall_space_stats_t stats() {
    qv_tall_space_stats_t s{};
    cache.get_stats(&s);
    return s;
  }

  char* alias = nullptr;
  VMEM_PageManager pages;
  VMEM_PerSizeListPageCache cache{&pages, ACCOUNT};
};

TEST_F(PageCacheTest, BlocksComeBackLastInFirstOutBySize) {
  const long first = block(2);
  const long second = block(2);
  const long third = block(3);
  for (auto [offset, n] : {std::pair{first, 2}, {second, 2}, {third, 3}}) {
    ASSERT_EQ(0, cache.free_block_to_cache(offset, n));
  }
  EXPECT_EQ(7u, cache.cached_size());
  // The high watermark records the peak of 7 cached pages.
  EXPECT_EQ(7 * PAGE, stats().cached_max_bytes);
  // Both 2-page blocks sit in one bucket, and the one freed last is returned first.
  EXPECT_EQ(second, cache.allocate_block_from_cache(2));
  // Five pages are still cached, but the 4-page bucket is empty, so this is a miss. The result is
  // one hit, two misses and 5 cached pages.
  EXPECT_EQ(-1, cache.allocate_block_from_cache(4));  // 5 pages cached, none of 4
  EXPECT_EQ(-1, cache.allocate_block_from_cache(1));
  const qv_tall_space_stats_t s = stats();
  EXPECT_EQ(1u, s.cache_hits);
  EXPECT_EQ(2u, s.cache_misses);
  EXPECT_EQ(5 * PAGE, s.cached_bytes);
}

TEST_F(PageCacheTest, FlushReleasesLargestBlocksFirstUntilTheTargetIsMet) {
  const long two_a = block(2);
  const long two_b = block(2);
  const long three = block(3);
  ASSERT_EQ(0, cache.free_block_to_cache(two_a, 2));
  ASSERT_EQ(0, cache.free_block_to_cache(two_b, 2));
  ASSERT_EQ(0, cache.free_block_to_cache(three, 3));
  ASSERT_EQ(0, cache.reset_watermarks(ACCOUNT));
  // Cached blocks still count as allocated to the account, 7 pages in all.
  EXPECT_EQ(int64_t(7 * PAGE), int64_t(usage(ACCOUNT).allocated));

  // Releasing at least 5 pages takes the 3-page block (3) and then the most recently cached 2-page
  // block (5 in total). This leaves two_a, 2 pages, which is also the new low watermark.
  ASSERT_EQ(0, cache.flush_cache(5));
  EXPECT_EQ(2u, cache.cached_size());
  EXPECT_EQ(1u, stats().cache_flushes);
  EXPECT_EQ(0u, stats().cache_full_flushes);
  EXPECT_EQ(2 * PAGE, stats().cached_min_bytes);
  // The flushed blocks' pages are the account's again.
  EXPECT_EQ(int64_t(2 * PAGE), int64_t(usage(ACCOUNT).allocated));
  EXPECT_EQ(two_a, cache.allocate_block_from_cache(2));  // the front 2-page block went
  ASSERT_EQ(0, cache.free_block_to_cache(two_a, 2));

  // Flushing ~0ul empties the cache and counts as a full flush. A second flush of an already empty
  // cache adds nothing.
  ASSERT_EQ(0, cache.flush_cache(~0ul));
  EXPECT_EQ(0u, cache.cached_size());
  EXPECT_EQ(1u, stats().cache_full_flushes);
  EXPECT_EQ(0u, usage(ACCOUNT).allocated);
  EXPECT_EQ(0, cache.flush_cache(~0ul));  // empty: nothing counted
  EXPECT_EQ(1u, stats().cache_full_flushes);
}

TEST_F(PageCacheTest, WatermarksBelongToTheCachedAccountOnly) {
  ASSERT_EQ(0, cache.free_block_to_cache(block(1), 1));
  // Only the account the cache was built for is accepted; any other account gives EFAULT.
  EXPECT_FAILS_WITH(EFAULT, cache.reset_watermarks(1));
  EXPECT_EQ(0u, stats().cached_min_bytes);
  EXPECT_EQ(0, cache.reset_watermarks(ACCOUNT));
  // A reset sets the low watermark to the current cached amount, one page.
  EXPECT_EQ(PAGE, stats().cached_min_bytes);
}

using PageCacheDeathTest = PageCacheTest;

TEST_F(PageCacheDeathTest, BlocksAboveTheLargestBucketAreAContractViolation) {
  EXPECT_DEATH(cache.free_block_to_cache(0, 5),
               "src/vmem/vmem_perSizeListPageCache.cpp:[0-9]+\nSize of the block greater than max bucket size\n");
  EXPECT_DEATH(cache.allocate_block_from_cache(5), "Requested size of the block greater than max bucket size\n");
}

}  // namespace
}  // namespace vmem_test
