// Frees and unregistrations that name something the space did not hand out,
// or still holds: refused with an error, never charged to the wrong account,
// never freeing another space's memory, never keeping pages for good.
#include <sys/mman.h>

#include <cstring>

#include "vmem_fixture.hpp"

namespace vmem_test {
namespace {

const int RW = PROT_READ | PROT_WRITE;

char* as_ptr(long addr) { return reinterpret_cast<char*>(addr); }
long physical_page(long space, const void* addr) {
  return qv_get_backing_storage_offset_tall(space, const_cast<void*>(addr)) / static_cast<long>(PAGE);
}

class SpaceMisuseTest : public PagememTest {
 protected:
  uint64_t zone_free_bytes(long zone) {
    qv_tall_pzone_stats_t stats{};
    EXPECT_EQ(0, qv_get_stats_for_pzone_tall(zone, &stats));
    return stats.free_bytes;
  }
};

TEST_F(SpaceMisuseTest, FreeNamingAnotherAccountIsRefused) {
  standard_setup(16);
  struct Case {
    const char* name;
    int flags;
    uint64_t premapped;  // pages; the zone starts at page 0, so blocks land there
  };
  const Case cases[] = {
      {"cached space", QV_TALL_SPACE_CACHED, 0},
      {"plain space", 0, 0},
      {"premapped block", QV_TALL_SPACE_MIRRORED, 8},
  };
  for (const Case& c : cases) {
    char* alias[1];
    const long space = make_space(16, c.premapped, c.flags, 1, alias, 0, 4);
    char* block = as_ptr(qv_mmap_within_space_tall(space, 0, 2 * PAGE, 1, 0));
    ASSERT_NE(as_ptr(-1), block) << c.name << ": " << std::strerror(errno);
    EXPECT_FAILS_WITH(EINVAL, qv_munmap_from_space_tall(space, block, 2 * PAGE, 2, 0)) << c.name;
    // Nothing went into account 2's cache: its figures stay readable and whole.
    EXPECT_EQ(0u, usage(2).allocated) << c.name;
    EXPECT_EQ(int64_t(2 * PAGE), int64_t(usage(1).allocated)) << c.name;
    EXPECT_EQ(0, qv_munmap_from_space_tall(space, block, 2 * PAGE, 1, 0)) << c.name;
    EXPECT_EQ(0u, usage(1).allocated) << c.name;
    ASSERT_EQ(0, qv_unregister_space_tall(space)) << c.name << ": " << std::strerror(errno);
  }

  // Pages mapped at a fixed address know their account as well.
  char* range = free_aligned_range(4 * PAGE);
  ASSERT_EQ(0, qv_mreserve_tall(range, 4 * PAGE, 0));
  ASSERT_EQ(0, qv_mmap_tall(range, 2 * PAGE, RW, 3, 0));
  EXPECT_FAILS_WITH(EINVAL, qv_munmap_tall(range, 2 * PAGE, 1, 0)) << "fixed address";
  EXPECT_EQ(int64_t(2 * PAGE), int64_t(usage(3).allocated));
  EXPECT_EQ(0, qv_munmap_tall(range, 2 * PAGE, 3, 0));
}

TEST_F(SpaceMisuseTest, PremappedAddressTheSpaceNeverHandedOutIsRefused) {
  standard_setup(16);
  char* a[1];
  char* b[1];
  const long space_a = make_space(16, 4, QV_TALL_SPACE_MIRRORED, 1, a);
  const long space_b = make_space(16, 4, QV_TALL_SPACE_MIRRORED, 1, b);

  // B's block lands in the premapped range, which A maps onto the same pages.
  char* b_block = as_ptr(qv_mmap_within_space_tall(space_b, 0, PAGE, 1, 0));
  ASSERT_NE(as_ptr(-1), b_block) << std::strerror(errno);
  const long page = physical_page(space_b, b_block);
  ASSERT_LT(page, 4);
  std::memset(b_block, 'b', PAGE);
  char* same_page_in_a = a[0] + page * PAGE;
  EXPECT_FAILS_WITH(EINVAL, qv_munmap_from_space_tall(space_a, same_page_in_a, PAGE, 1, 0)) << "never handed out";

  // A's own blocks: the second page of one, and one freed twice.
  char* a_pair = as_ptr(qv_mmap_within_space_tall(space_a, 0, 2 * PAGE, 1, 0));
  ASSERT_NE(as_ptr(-1), a_pair) << std::strerror(errno);
  ASSERT_LT(physical_page(space_a, a_pair), 4);
  EXPECT_FAILS_WITH(EINVAL, qv_munmap_from_space_tall(space_a, a_pair + PAGE, PAGE, 1, 0)) << "inside a block";
  EXPECT_EQ(0, qv_munmap_from_space_tall(space_a, a_pair, 2 * PAGE, 1, 0));
  EXPECT_FAILS_WITH(EINVAL, qv_munmap_from_space_tall(space_a, a_pair, 2 * PAGE, 1, 0)) << "freed twice";

  // B's page stayed allocated: A's next block is elsewhere, B's data intact.
  char* a_block = as_ptr(qv_mmap_within_space_tall(space_a, 0, PAGE, 1, 0));
  ASSERT_NE(as_ptr(-1), a_block);
  EXPECT_NE(page, physical_page(space_a, a_block));
  std::memset(a_block, 'a', PAGE);
  EXPECT_EQ('b', b_block[PAGE - 1]);

  // A view of B's block that A did hand out is freed as before.
  char* view = as_ptr(qv_multimap_between_spaces_tall(space_b, b_block, PAGE, space_a, 0, 0));
  ASSERT_EQ(same_page_in_a, view) << std::strerror(errno);
  EXPECT_EQ(0, qv_munmap_from_space_tall(space_a, view, PAGE, 1, 0));
  EXPECT_EQ(0, qv_munmap_from_space_tall(space_b, b_block, PAGE, 1, 0));
  EXPECT_EQ(0, qv_munmap_from_space_tall(space_a, a_block, PAGE, 1, 0));
  EXPECT_EQ(0u, usage(1).allocated);
}

TEST_F(SpaceMisuseTest, UnregisteringReturnsCachedBlocksAndRefusesLiveOnes) {
  standard_setup(16);
  const long zone = 0;
  const uint64_t all_free = zone_free_bytes(zone);
  struct Case {
    const char* name;
    int flags;
    uint64_t premapped;
  };
  const Case cases[] = {
      {"cached space", QV_TALL_SPACE_CACHED, 0},
      {"premapped block", QV_TALL_SPACE_MIRRORED | QV_TALL_SPACE_CACHED, 8},
  };
  for (const Case& c : cases) {
    char* alias[1];
    const long space = make_space(16, c.premapped, c.flags, 1, alias, 0, 4);
    // A 3-page block of account 2: cached when it lies outside the premapped
    // range, live inside it.
    char* cached = as_ptr(qv_mmap_within_space_tall(space, 0, 3 * PAGE, 2, 0));
    ASSERT_NE(as_ptr(-1), cached) << c.name;
    if (c.premapped == 0) {
      ASSERT_EQ(0, qv_munmap_from_space_tall(space, cached, 3 * PAGE, 2, 0)) << c.name;
      ASSERT_EQ(3 * PAGE, space_stats(space).cached_bytes) << c.name;
    }
    char* live = as_ptr(qv_mmap_within_space_tall(space, 0, PAGE, 1, 0));
    ASSERT_NE(as_ptr(-1), live) << c.name;

    EXPECT_FAILS_WITH(EBUSY, qv_unregister_space_tall(space)) << c.name;
    std::memset(live, 1, PAGE);  // the space and its aliases are still there
    ASSERT_EQ(0, qv_munmap_from_space_tall(space, live, PAGE, 1, 0)) << c.name;
    if (c.premapped != 0) {
      EXPECT_FAILS_WITH(EBUSY, qv_unregister_space_tall(space)) << c.name;
      ASSERT_EQ(0, qv_munmap_from_space_tall(space, cached, 3 * PAGE, 2, 0)) << c.name;
    }

    ASSERT_EQ(0, qv_unregister_space_tall(space)) << c.name << ": " << std::strerror(errno);
    EXPECT_EQ(all_free, zone_free_bytes(zone)) << c.name;
    EXPECT_EQ(0u, usage(2).allocated) << c.name;
    EXPECT_EQ(QV_TALL_PAGE_NOT_MAPPED, qv_page_prot_tall(0, alias[0], 0)) << c.name;
  }
}

}  // namespace
}  // namespace vmem_test
