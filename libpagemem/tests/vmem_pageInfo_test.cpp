// Virtual page records: block layout, run bookkeeping, lazy-unmap memory of
// freed pages, rollback, bounds and lock.
#include <gtest/gtest.h>

#include <cerrno>

#include "harness/pagemem_harness.hpp"
#include "vmem/vmem_pageInfo.hpp"

namespace {

class PageInfoTest : public ::testing::Test {
 protected:
  // Each test gets 16 fresh records, valid for indices 0 to 15.
  void SetUp() override { ASSERT_EQ(0, records.initialize(COUNT)); }
  VMEM_PageInfo* at(long i) { return records.vmem_pageinfo(i); }

  static const int COUNT = 16;
  VMEM_PageInfoManager records;
};

TEST_F(PageInfoTest, RunKeepsItsPhysicalPagesAfterFree) {
  VMEM_PageInfo* base = at(4);
  base->set_block_size(3);
  // Only the base record holds the physical page and the map size. Tail records hold -1, map size
  // 0xFFFFFFFF, and a negative block size -i that gives their distance from the base. For any page
  // in the run, pmem_page_within_map returns 100+i.
  base->change_state_to_allocated(100, 3);
  EXPECT_EQ(100, base->pmem_page());
  EXPECT_EQ(3u, base->pmem_map_size());
  for (int i = 1; i < 3; i++) {
    EXPECT_EQ(-1, at(4 + i)->pmem_page());
    EXPECT_EQ(0xFFFFFFFFu, at(4 + i)->pmem_map_size());
    EXPECT_EQ(-i, at(4 + i)->block_size());
  }
  for (int i = 0; i < 3; i++) EXPECT_EQ(100 + i, records.pmem_page_within_map(4 + i));

  // After the free, each page keeps its own physical page and its previous page, with a map size
  // of 1, so any page can be reused alone.
  base->change_state_to_free(3);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(at(4 + i)->is_free());
    EXPECT_EQ(100 + i, at(4 + i)->pmem_page());
    EXPECT_EQ(100 + i, at(4 + i)->prev_pmem_page());
    EXPECT_EQ(1u, at(4 + i)->pmem_map_size());
    EXPECT_EQ(100 + i, records.pmem_page_within_map(4 + i));
  }
}

TEST_F(PageInfoTest, NeverUsedPageMapsNothing) {
  // A record that was never allocated maps nothing: its map size is 0 and its previous page is -1.
  EXPECT_EQ(0u, at(0)->pmem_map_size());
  EXPECT_EQ(-1, at(0)->prev_pmem_page());
  EXPECT_EQ(-1, records.pmem_page_within_map(0));
}

TEST_F(PageInfoTest, RollbackRestoresEveryRecord) {
  // Page 8 was used before (still maps physical page 40); page 9 never was.
  at(8)->set_block_size(1);
  at(8)->change_state_to_allocated(40, 1);
  at(8)->change_state_to_free(1);

  VMEM_PageInfo* base = at(8);
  base->set_block_size(3);
  // The block assembles page by page: page 8 gets physical 7 and page 9 gets -1 for the failed
  // allocation. Freeing with size 3 then restores page 8's earlier 40, leaves page 9 unmapped, and
  // frees page 10 as well.
  base->change_state_to_allocating(7, 1);
  at(9)->change_state_to_allocating(-1, 1);  // the physical allocation that failed
  base->change_state_to_free(3);

  EXPECT_EQ(40, at(8)->pmem_page());
  EXPECT_EQ(40, records.pmem_page_within_map(8));
  EXPECT_EQ(-1, at(9)->pmem_page());
  EXPECT_EQ(-1, records.pmem_page_within_map(9));
  for (int i = 8; i < 11; i++) EXPECT_TRUE(at(i)->is_free());
}

TEST_F(PageInfoTest, AssembledBlockBecomesAllocatedAsOne) {
  VMEM_PageInfo* base = at(2);
  base->set_block_size(2);
  base->change_state_to_allocating(30, 1);
  at(3)->change_state_to_allocating(12, 1);
  // The whole block becomes allocated at once. Each page keeps the physical page it was given, 30
  // and 12, rather than a consecutive run.
  base->change_state_to_allocated_from_allocating();
  EXPECT_TRUE(at(2)->is_allocated());
  EXPECT_TRUE(at(3)->is_allocated());
  EXPECT_EQ(30, records.pmem_page_within_map(2));
  EXPECT_EQ(12, records.pmem_page_within_map(3));
}

TEST_F(PageInfoTest, LookupOutsideTheArrayFailsWithEinval) {
  for (long index : {-1L, long(COUNT)}) {
    // Both -1 and COUNT fall outside the array and fail with EINVAL. pmem_page_within_map answers
    // -1 for an out-of-range index.
    EXPECT_FAILS_WITH(EINVAL, records.vmem_pageinfo(index)) << index;
  }
  EXPECT_EQ(-1, records.pmem_page_within_map(COUNT));
}

TEST_F(PageInfoTest, LockIsExclusive) {
  VMEM_PageInfo* r = at(1);
  EXPECT_EQ(0, r->try_lock());
  // The lock is not recursive, so a second try by the same holder fails with EBUSY.
  EXPECT_FAILS_WITH(EBUSY, r->try_lock());
  EXPECT_EQ(0, r->unlock());
  EXPECT_EQ(0, r->lock());
  EXPECT_EQ(0, r->unlock());
}

using PageInfoDeathTest = PageInfoTest;

TEST_F(PageInfoDeathTest, BrokenTransitionsEndTheProcess) {
  at(5)->set_block_size(2);
  at(5)->change_state_to_allocated(9, 2);
  // A block of 2 cannot be freed as 3. Page 6 is a tail of that block, page 5 is already
  // allocated, and page 1 was never locked.
  EXPECT_DEATH(at(5)->change_state_to_free(3), "src/vmem/vmem_pageInfo.cpp:[0-9]+\nIncorrect block size\n");
  EXPECT_DEATH(at(6)->change_state_to_free(1), "Not a base page\n");
  EXPECT_DEATH(at(5)->change_state_to_allocating(1, 1), "Allocating a non-free page\n");
  EXPECT_DEATH(at(1)->unlock(), "Attempting to unlock VMEM PageInfo that was not locked\n");
}

}  // namespace
