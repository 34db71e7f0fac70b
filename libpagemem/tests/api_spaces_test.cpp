// Spaces seen through the memory itself: aliases that share blocks, views
// of one block in several places, lazy unmapping, and the page cache.
#include <sys/mman.h>

#include <cstring>

#include "vmem_fixture.hpp"

namespace vmem_test {
namespace {

const int RW = PROT_READ | PROT_WRITE;

void fill(char* block, uint64_t len, char seed) {
  for (uint64_t i = 0; i < len; i += 4096) block[i] = static_cast<char>(seed + i / 4096);
}
bool holds(const char* block, uint64_t len, char seed) {
  for (uint64_t i = 0; i < len; i += 4096) {
    if (block[i] != static_cast<char>(seed + i / 4096)) return false;
  }
  return true;
}
char* as_ptr(long addr) { return reinterpret_cast<char*>(addr); }
long physical_page(long space, const void* addr) {
  return qv_get_backing_storage_offset_tall(space, const_cast<void*>(addr)) / static_cast<long>(PAGE);
}

using SpacesTest = PagememTest;

TEST_F(SpacesTest, MirroredBlockWrittenThroughOneAliasReadsBackThroughTheOther) {
  standard_setup();
  char* alias[2];
  const long space = make_space(16, 2, QV_TALL_SPACE_MIRRORED, 2, alias);

  // The premapped range is the identity map, the same memory in both aliases.
  fill(alias[0], 2 * PAGE, 'p');
  EXPECT_TRUE(holds(alias[1], 2 * PAGE, 'p'));
  EXPECT_EQ(1, physical_page(space, alias[1] + PAGE));

  // Blocks from the page manager, one and two pages, are mirrored too.
  for (uint64_t pages : {1, 2, 1}) {
    char* a = as_ptr(qv_mmap_within_space_tall(space, 0, pages * PAGE, 1, 0));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(as_ptr(-1), a) << std::strerror(errno);
    char* b = alias[1] + (a - alias[0]);
    fill(a, pages * PAGE, static_cast<char>('a' + pages));
    EXPECT_TRUE(holds(b, pages * PAGE, static_cast<char>('a' + pages)));
    EXPECT_EQ(physical_page(space, a), physical_page(space, b));
  }
  EXPECT_EQ(int64_t(4 * PAGE), int64_t(usage(1).allocated));

  // Freeing through the other alias returns the physical pages.
  char* last = as_ptr(qv_mmap_within_space_tall(space, 0, PAGE, 3, 0));
  ASSERT_NE(as_ptr(-1), last);
  EXPECT_EQ(int64_t(PAGE), int64_t(usage(3).allocated));
  EXPECT_EQ(0, qv_munmap_from_space_tall(space, alias[1] + (last - alias[0]), PAGE, 3, 0));
  EXPECT_EQ(0u, usage(3).allocated);
  // A second free of the same block is refused and changes nothing.
  EXPECT_EQ(-1, qv_munmap_from_space_tall(space, last, PAGE, 3, 0));
  EXPECT_EQ(0u, usage(3).allocated);
}

TEST_F(SpacesTest, AliasWithoutMultiPageFlagReceivesOnlySinglePages) {
  for (int account = 0; account < 4; account++) make_account(account, 32);
  make_zone(8, 56);  // no physical page falls into the premapped range
  const long space = qv_register_space_tall(16 * PAGE, 2 * PAGE, 0, QV_TALL_SPACE_MIRRORED);
  char* a = reserve_alias(16 * PAGE);
  char* b = reserve_alias(16 * PAGE);
  ASSERT_EQ(0, qv_register_alias_for_space_tall(space, a, RW, QV_TALL_ALIAS_MULTI_PAGE));
  ASSERT_EQ(1, qv_register_alias_for_space_tall(space, b, RW, 0));

  char* two = as_ptr(qv_mmap_within_space_tall(space, 0, 2 * PAGE, 1, 0));
  char* one = as_ptr(qv_mmap_within_space_tall(space, 0, PAGE, 1, 0));
  ASSERT_NE(as_ptr(-1), two);
  ASSERT_NE(as_ptr(-1), one);
  // b's copy of the two-page block stays the bare reservation.
  EXPECT_EQ(QV_TALL_PAGE_MAPPED, qv_page_prot_tall(0, b + (two - a), 0));
  EXPECT_EQ(QV_TALL_PAGE_MAPPED | 3, qv_page_prot_tall(0, b + (one - a), 0));
}

TEST_F(SpacesTest, ViewsInOtherAliasesAndSpacesShareTheBytesAndKeepThePagesAlive) {
  standard_setup();
  char* first[2];
  const long source = make_space(32, 0, 0, 2, first);
  char* second[1];
  const long target = make_space(32, 0, 0, 1, second);

  char* block = as_ptr(qv_mmap_within_space_tall(source, 0, 2 * PAGE, 1, 0));
  ASSERT_NE(as_ptr(-1), block);
  fill(block, 2 * PAGE, 'm');
  // Not mirrored: the other alias shows nothing of the block.
  EXPECT_EQ(QV_TALL_PAGE_MAPPED, qv_page_prot_tall(0, first[1] + (block - first[0]), 0));

  // Within the space: the identity map of the block's physical page.
  const long page = physical_page(source, block);
  ASSERT_GE(page, 0);
  char* identity = first[1] + page * PAGE;
  ASSERT_EQ(0, qv_multimap_within_space_tall(source, identity, PAGE, RW, 0));
  EXPECT_TRUE(holds(identity, PAGE, 'm'));

  // Between spaces: a new block in the target that shares the physical pages.
  char* view = as_ptr(qv_multimap_between_spaces_tall(source, block, 2 * PAGE, target, 0, 0));
  ASSERT_NE(as_ptr(-1), view) << std::strerror(errno);
  EXPECT_TRUE(holds(view, 2 * PAGE, 'm'));
  EXPECT_EQ(physical_page(source, block), physical_page(target, view));
  view[0] = 'V';
  EXPECT_EQ('V', block[0]);
  block[0] = 'm';

  // The source's free leaves the pages to the view; the view's free returns them.
  EXPECT_EQ(0, qv_munmap_from_space_tall(source, block, 2 * PAGE, 1, 0));
  EXPECT_EQ(int64_t(2 * PAGE), int64_t(usage(1).allocated));
  EXPECT_TRUE(holds(view, 2 * PAGE, 'm'));
  EXPECT_EQ(0, qv_munmap_from_space_tall(target, view, 2 * PAGE, 1, 0));
  EXPECT_EQ(0u, usage(1).allocated);

  // A non-mirrored space cannot multi-map into itself.
  char* again = as_ptr(qv_mmap_within_space_tall(source, 0, PAGE, 1, 0));
  EXPECT_FAILS_WITH(EFAULT, qv_multimap_between_spaces_tall(source, again, PAGE, source, 1, 0));
}

TEST_F(SpacesTest, FreedBlockStaysMappedUntilReuseDropsTheOldReference) {
  standard_setup();
  char* alias[1];
  const long space = make_space(16, 0, 0, 1, alias);

  char* block = as_ptr(qv_mmap_within_space_tall(space, 0, PAGE, 1, 0));
  ASSERT_NE(as_ptr(-1), block);
  block[0] = 'x';
  ASSERT_EQ(0, qv_munmap_from_space_tall(space, block, PAGE, 1, 0));
  EXPECT_EQ(QV_TALL_PAGE_MAPPED | 3, qv_page_prot_tall(0, block, 0));
  EXPECT_EQ(int64_t(PAGE), qv_get_total_mapped_size_tall());
  EXPECT_EQ(1u, space_stats(space).map_count);
  EXPECT_EQ(0u, space_stats(space).map_stomp_count);

  // First fit hands the same virtual page out again; the new mapping replaces
  // the old one and the old mapping's reference goes.
  char* reused = as_ptr(qv_mmap_within_space_tall(space, 0, PAGE, 1, 0));
  EXPECT_EQ(block, reused);
  const qv_tall_space_stats_t stats = space_stats(space);
  EXPECT_EQ(2u, stats.map_count);
  EXPECT_EQ(1u, stats.map_stomp_count);
  EXPECT_EQ(int64_t(PAGE), qv_get_total_mapped_size_tall());
  EXPECT_EQ(0u, stats.watermark_bytes);  // highest virtual page handed out: 0
}

TEST_F(SpacesTest, CachedBlockOfAccountTwoComesBackWithoutANewMapping) {
  standard_setup();
  char* alias[2];
  const long space =
      make_space(32, 0, QV_TALL_SPACE_MIRRORED | QV_TALL_SPACE_CACHED, 2, alias, QV_TALL_ALIAS_MULTI_PAGE, 8);

  char* block = as_ptr(qv_mmap_within_space_tall(space, 0, 3 * PAGE, 2, 0));
  ASSERT_NE(as_ptr(-1), block);
  fill(block, 3 * PAGE, 'c');
  ASSERT_EQ(0, qv_munmap_from_space_tall(space, block, 3 * PAGE, 2, 0));
  qv_tall_space_stats_t stats = space_stats(space);
  EXPECT_EQ(3 * PAGE, stats.cached_bytes);
  const uint64_t maps = stats.map_count;
  // Cached pages count as balance of the account, not as allocated.
  EXPECT_EQ(0u, usage(2).allocated);

  char* again = as_ptr(qv_mmap_within_space_tall(space, 1, 3 * PAGE, 2, 0));
  EXPECT_EQ(alias[1] + (block - alias[0]), again);
  EXPECT_TRUE(holds(again, 3 * PAGE, 'c'));
  stats = space_stats(space);
  EXPECT_EQ(maps, stats.map_count);
  EXPECT_EQ(1u, stats.cache_hits);
  EXPECT_EQ(0u, stats.cached_bytes);
  EXPECT_EQ(3 * PAGE, usage(2).allocated);

  // Other accounts bypass the cache.
  char* other = as_ptr(qv_mmap_within_space_tall(space, 0, PAGE, 1, 0));
  ASSERT_EQ(0, qv_munmap_from_space_tall(space, other, PAGE, 1, 0));
  EXPECT_EQ(0u, space_stats(space).cached_bytes);
  EXPECT_EQ(0u, usage(1).allocated);
}

TEST_F(SpacesTest, ExhaustedAccountFlushesTheCacheAndRetries) {
  for (int account = 0; account < 4; account++) make_account(account, account == 2 ? 10 : 8);
  make_zone(0, max_pages);
  char* alias[1];
  const long space = make_space(32, 0, QV_TALL_SPACE_CACHED, 1, alias, 0, 8);

  // Five 2-page blocks use the whole fund and end in the cache.
  char* blocks[5];
  for (char*& b : blocks) {
    b = as_ptr(qv_mmap_within_space_tall(space, 0, 2 * PAGE, 2, 0));
    ASSERT_NE(as_ptr(-1), b) << std::strerror(errno);
  }
  for (char* b : blocks) ASSERT_EQ(0, qv_munmap_from_space_tall(space, b, 2 * PAGE, 2, 0));
  EXPECT_EQ(10 * PAGE, space_stats(space).cached_bytes);

  // A 1-page block misses; the account is empty, so 8 pages are flushed first.
  char* single = as_ptr(qv_mmap_within_space_tall(space, 0, PAGE, 2, 0));
  ASSERT_NE(as_ptr(-1), single) << std::strerror(errno);
  qv_tall_space_stats_t stats = space_stats(space);
  EXPECT_EQ(1u, stats.cache_misses);
  EXPECT_EQ(1u, stats.cache_flushes);
  EXPECT_EQ(0u, stats.cache_full_flushes);
  EXPECT_EQ(2 * PAGE, stats.cached_bytes);

  // Use up the rest of the fund, then cache the single page again: a 3-page
  // block misses and can only come from flushing everything.
  char* rest = as_ptr(qv_mmap_within_space_tall(space, 0, 7 * PAGE, 2, 0));
  ASSERT_NE(as_ptr(-1), rest) << std::strerror(errno);
  ASSERT_EQ(0, qv_munmap_from_space_tall(space, single, PAGE, 2, 0));
  char* triple = as_ptr(qv_mmap_within_space_tall(space, 0, 3 * PAGE, 2, 0));
  ASSERT_NE(as_ptr(-1), triple) << std::strerror(errno);
  stats = space_stats(space);
  EXPECT_EQ(1u, stats.cache_full_flushes);
  EXPECT_EQ(0u, stats.cached_bytes);

  // Nothing cached and nothing left: the allocation fails with ENOMEM.
  EXPECT_FAILS_WITH(ENOMEM, qv_mmap_within_space_tall(space, 0, 8 * PAGE, 2, 0));
}

TEST_F(SpacesTest, UnregisteredSpaceIdIsNeverReused) {
  standard_setup();
  char* alias[1];
  const long first = make_space(8, 0, 0, 1, alias);
  EXPECT_EQ(0, first);
  EXPECT_EQ(0, qv_unregister_space_tall(first));
  EXPECT_EQ(QV_TALL_PAGE_NOT_MAPPED, qv_page_prot_tall(0, alias[0], 0));
  EXPECT_EQ(1, qv_register_space_tall(8 * PAGE, 0, 0, 0));
  EXPECT_FAILS_WITH(EINVAL, qv_mmap_within_space_tall(first, 0, PAGE, 1, 0));
  for (long id = 2; id < 32; id++) EXPECT_EQ(id, qv_register_space_tall(8 * PAGE, 0, 0, 0));
  EXPECT_FAILS_WITH(EINVAL, qv_register_space_tall(8 * PAGE, 0, 0, 0));
}

}  // namespace
}  // namespace vmem_test
