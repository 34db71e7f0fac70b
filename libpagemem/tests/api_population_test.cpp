// Unmapping aliases, populating premapped ranges and pretouching newly
// committed pages, checked against the maps file and the resident size.
#include <sys/mman.h>

#include <cstring>

#include "vmem_fixture.hpp"

namespace vmem_test {
namespace {

const int RW = PROT_READ | PROT_WRITE;
const int RESERVED = QV_TALL_PAGE_MAPPED;  // reserved range without access
const int READ_WRITE = QV_TALL_PAGE_MAPPED | 3;
const int UNMAPPED = QV_TALL_PAGE_NOT_MAPPED;

using PopulationTest = PagememTest;

TEST_F(PopulationTest, MunmapAliasesUnmapsWholeAliasesAllButPremappedOrFreeRanges) {
  for (int account = 0; account < 4; account++) make_account(account, 16);
  make_zone(8, 56);  // blocks never come from the premapped physical pages
  char* alias[3];
  const long space = make_space(8, 2, QV_TALL_SPACE_MIRRORED, 3, alias);
  char* block = reinterpret_cast<char*>(qv_mmap_within_space_tall(space, 0, PAGE, 1, 0));
  ASSERT_EQ(alias[0] + 2 * PAGE, block);
  for (char* a : alias) {
    EXPECT_EQ(READ_WRITE, qv_page_prot_tall(0, a, 0));
    EXPECT_EQ(READ_WRITE, qv_page_prot_tall(0, a + 2 * PAGE, 0));
    EXPECT_EQ(RESERVED, qv_page_prot_tall(0, a + 3 * PAGE, 0));
  }

  // Bad flags and an empty mask change nothing.
  for (unsigned flags : {3u, 4u}) {
    EXPECT_FAILS_WITH(EINVAL, qv_munmap_aliases_tall(space, 7, flags));
  }
  EXPECT_FAILS_WITH(EINVAL, qv_munmap_aliases_tall(space, 0, 0));
  EXPECT_EQ(RESERVED, qv_page_prot_tall(0, alias[0] + 3 * PAGE, 0));

  // Flags 2: only the free ranges of aliases 0 and 1.
  ASSERT_EQ(0, qv_munmap_aliases_tall(space, 0x3, 2));
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(READ_WRITE, qv_page_prot_tall(0, alias[i], 0)) << i;
    EXPECT_EQ(READ_WRITE, qv_page_prot_tall(0, alias[i] + 2 * PAGE, 0)) << i;
    EXPECT_EQ(UNMAPPED, qv_page_prot_tall(0, alias[i] + 3 * PAGE, 0)) << i;
    EXPECT_EQ(UNMAPPED, qv_page_prot_tall(0, alias[i] + 7 * PAGE, 0)) << i;
  }
  EXPECT_EQ(RESERVED, qv_page_prot_tall(0, alias[2] + 3 * PAGE, 0));

  // Flags 1: everything of alias 0 but its premapped range.
  ASSERT_EQ(0, qv_munmap_aliases_tall(space, 0x1, 1));
  EXPECT_EQ(READ_WRITE, qv_page_prot_tall(0, alias[0] + PAGE, 0));
  EXPECT_EQ(UNMAPPED, qv_page_prot_tall(0, alias[0] + 2 * PAGE, 0));
  EXPECT_EQ(READ_WRITE, qv_page_prot_tall(0, alias[1] + 2 * PAGE, 0));

  // Flags 0: alias 2 whole; mask bits above the alias count are ignored.
  ASSERT_EQ(0, qv_munmap_aliases_tall(space, 0x4 | 0xF0, 0));
  EXPECT_EQ(UNMAPPED, qv_page_prot_tall(0, alias[2], 0));
  EXPECT_EQ(UNMAPPED, qv_page_prot_tall(0, alias[2] + 2 * PAGE, 0));
  EXPECT_EQ(READ_WRITE, qv_page_prot_tall(0, alias[1], 0));
}

TEST_F(PopulationTest, PopulateChunksWalkThePremappedRangesAliasByAlias) {
  for (int account = 0; account < 4; account++) make_account(account, 16);
  make_zone(0, max_pages, true, 4);  // pages 0..3 are committed with the zone
  char* alias[2];
  const long space = make_space(16, 4, QV_TALL_SPACE_MIRRORED, 2, alias);

  const long before = rss_shmem_bytes();
  EXPECT_EQ(4, qv_populate_page_table_chunk_tall(space, 1000));
  const long after_first = rss_shmem_bytes();
  EXPECT_GE(after_first - before, long(4 * PAGE));

  EXPECT_EQ(2, qv_populate_page_table_chunk_tall(space, 2));
  EXPECT_EQ(2, qv_populate_page_table_chunk_tall(space, 0));
  EXPECT_EQ(2, qv_populate_page_table_chunk_tall(space, static_cast<unsigned long>(-5)));
  EXPECT_EQ(0, qv_populate_page_table_chunk_tall(space, 1000));
  EXPECT_GE(rss_shmem_bytes() - after_first, long(4 * PAGE));
  EXPECT_EQ(0, qv_populate_page_table_chunk_tall(space, 1000));

  EXPECT_FAILS_WITH(EINVAL, qv_populate_page_table_chunk_tall(space + 1, 1000));
}

TEST_F(PopulationTest, PretouchFaultsNewlyCommittedPagesInThroughEveryAlias) {
  for (int account = 0; account < 4; account++) make_account(account, 16);
  make_zone(0, max_pages, true, 0);
  char* alias[2];
  make_space(16, 8, QV_TALL_SPACE_MIRRORED, 2, alias);
  // Growing account 1's fund commits four new pages, which wait for a touch.
  ASSERT_EQ(0, qv_pmem_fund_account_tall(0, 1, static_cast<int64_t>(4 * PAGE))) << std::strerror(errno);

  const long before = rss_shmem_bytes();
  unsigned long touched = 0;
  EXPECT_EQ(0, qv_pretouch_committed_pages_tall(100, &touched));
  EXPECT_EQ(8u, touched);  // four pages through two aliases
  EXPECT_GE(rss_shmem_bytes() - before, long(8 * PAGE));

  touched = 99;
  EXPECT_EQ(0, qv_pretouch_committed_pages_tall(100, &touched));
  EXPECT_EQ(0u, touched);
  EXPECT_EQ(0, qv_pretouch_committed_pages_tall(100, nullptr));
}

}  // namespace
}  // namespace vmem_test
