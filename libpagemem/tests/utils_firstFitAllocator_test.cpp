// The address-ordered first-fit allocator: allocation, exact allocation,
// coalescing frees, overlap detection and the node accounting.
#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "harness/pagemem_harness.hpp"
#include "utils/firstFitAllocator.hpp"

using namespace pagemem_test;
using Blocks = std::vector<std::pair<uint64_t, uint64_t>>;  // [start, end)

namespace {

// Each visited free block is stored as a half-open [start, start+size). Comparing whole vectors
// therefore also checks that blocks come in address order.
class Collect : public Allocator_Closure {
 public:
  void do_closure(uint64_t start, uint64_t size) override { blocks.emplace_back(start, start + size); }
  Blocks blocks;
};

Blocks blocks_of(AOFirstFitAllocator& allocator) {
  Collect collect;
  allocator.free_blocks_do_closure(&collect);
  return collect.blocks;
}

}  // namespace

TEST(FirstFitAllocatorTest, AllocationTakesTheFirstFittingBlock) {
  // Here the constructor seeds the free list with one block of 5 starting at 10, that is [10,15).
  AOFirstFitAllocator allocator(10, 5);
  EXPECT_EQ((Blocks{{10, 15}}), blocks_of(allocator));
  EXPECT_EQ(10, allocator.alloc_block(5));
  EXPECT_TRUE(allocator.is_empty());
  // Once the only block is used up, any request fails with ENOMEM.
  EXPECT_FAILS_WITH(ENOMEM, allocator.alloc_block(1));

  // A default-constructed allocator starts with no free blocks.
  AOFirstFitAllocator split;
  split.free_block(0, 2);
  split.free_block(10, 8);
  // The scan goes in address order and skips [0,2) for a request of 3. It takes 10 and leaves
  // [13,18).
  EXPECT_EQ(10, split.alloc_block(3));  // [0,2) is too small
  // A request equal to the block's size removes that block entirely.
  EXPECT_EQ(0, split.alloc_block(2));
  EXPECT_EQ((Blocks{{13, 18}}), blocks_of(split));
}

TEST(FirstFitAllocatorTest, FreeingCoalescesNeighbours) {
  struct Case {
    const char* name;
    Blocks frees;
    Blocks expected;
  };
  // Each case frees its ranges in order and expects the resulting free list. Freeing [2,4) between
  // [0,2) and [4,6) merges all three into [0,6), while a zero-length free returns 0 and adds
  // nothing.
  const Case cases[] = {
      {"fills the gap between two blocks", {{0, 2}, {4, 6}, {2, 4}}, {{0, 6}}},
      {"grows a block from the front", {{4, 6}, {2, 4}}, {{2, 6}}},
      {"grows the last block from the back", {{0, 2}, {2, 5}}, {{0, 5}}},
      {"grows the previous block only", {{0, 2}, {8, 9}, {2, 4}}, {{0, 4}, {8, 9}}},
      {"inserts between blocks", {{0, 2}, {8, 9}, {4, 5}}, {{0, 2}, {4, 5}, {8, 9}}},
      {"inserts in front", {{8, 9}, {0, 2}}, {{0, 2}, {8, 9}}},
      {"ignores an empty range", {{0, 2}, {5, 5}}, {{0, 2}}},
  };
  for (const Case& c : cases) {
    AOFirstFitAllocator allocator;
    // Ranges are written as [start, end), so end - start gives the size that free_block takes.
    for (auto [start, end] : c.frees) ASSERT_EQ(0, allocator.free_block(start, end - start)) << c.name;
    EXPECT_EQ(c.expected, blocks_of(allocator)) << c.name;
  }
}

TEST(FirstFitAllocatorTest, SpecificAllocationTakesExactlyTheRange) {
  AOFirstFitAllocator allocator(0, 10);
  // Taking [3,5) splits [0,10) in two. The following calls take the tail byte 9, which moves the
  // end, and the head byte 5, which moves the start.
  EXPECT_EQ(0, allocator.alloc_specific(3, 2));
  EXPECT_EQ((Blocks{{0, 3}, {5, 10}}), blocks_of(allocator));
  EXPECT_EQ(0, allocator.alloc_specific(9, 1));
  EXPECT_EQ((Blocks{{0, 3}, {5, 9}}), blocks_of(allocator));
  EXPECT_EQ(0, allocator.alloc_specific(5, 1));
  EXPECT_EQ((Blocks{{0, 3}, {6, 9}}), blocks_of(allocator));

  // Each request touches at least one byte that is not free. For example, {2,2} covers byte 3,
  // {0,4} reaches byte 3, {8,2} reaches byte 9, and {20,1} lies beyond every block.
  for (auto [start, size] : {std::pair<uint64_t, uint64_t>{2, 2}, {3, 1}, {0, 4}, {8, 2}, {20, 1}}) {
    EXPECT_FAILS_WITH(ENOMEM, allocator.alloc_specific(start, size)) << start << "+" << size;
  }
  EXPECT_EQ((Blocks{{0, 3}, {6, 9}}), blocks_of(allocator));  // failures change nothing
}

TEST(FirstFitAllocatorTest, FirstBlockIsRemovedWhole) {
  AOFirstFitAllocator allocator;
  allocator.free_block(3, 4);
  allocator.free_block(9, 1);
  uint64_t size = 0;
  // The lowest block is removed whole, and its full length of 4 is written to size.
  EXPECT_EQ(3, allocator.alloc_first_block(size));
  EXPECT_EQ(4u, size);
  EXPECT_EQ((Blocks{{9, 10}}), blocks_of(allocator));
  EXPECT_EQ(9, allocator.alloc_first_block(size));
  // With the list empty the call fails, and the test expects errno to stay 0 rather than be set to
  // ENOMEM.
  EXPECT_FAILS_WITH(0, allocator.alloc_first_block(size));
}

TEST(FirstFitAllocatorTest, OverlappingFreesEndTheProcess) {
  struct Case {
    Blocks free;
    std::pair<uint64_t, uint64_t> overlapping;
    const char* message;
  };
  // The message names the neighbour the new range overlaps. {9,3} starts inside [0,10), so it hits
  // the previous block. {12,9} ends at 21, so it hits [20,30) as the current block. {20,1} lies
  // inside the last block.
  const Case cases[] = {
      {{{0, 10}}, {5, 1}, "Overlapping with last chunk in AOFF List"},
      {{{0, 10}, {20, 30}}, {9, 3}, "Overlapping with previous chunk in AOFF List"},
      {{{0, 10}, {20, 30}}, {12, 9}, "Overlapping with current chunk in AOFF List"},
      {{{0, 10}, {20, 30}}, {20, 1}, "Overlapping with last chunk in AOFF List"},
      {{{0, 10}, {20, 30}}, {0, 1}, "Overlapping with previous chunk in AOFF List"},
      {{{5, 10}}, {0, 6}, "Overlapping with current chunk in AOFF List"},
  };
  for (const Case& c : cases) {
    AOFirstFitAllocator allocator;
    for (auto [start, end] : c.free) allocator.free_block(start, end - start);
    EXPECT_DEATH(allocator.free_block(c.overlapping.first, c.overlapping.second),
                 std::string("^Error at src/utils/firstFitAllocator.cpp:[0-9]+\n") + c.message + "\n");
  }
}

TEST(FirstFitAllocatorTest, PrintsBlocksAndAddresses) {
  AOFirstFitAllocator allocator(3, 4);
  // print_freeblocks shows inclusive bounds, so [3,7) prints as 3-6, whereas print_freelist lists
  // every free address.
  EXPECT_EQ("[3-6], \n", capture_stdout([&] { allocator.print_freeblocks(); }));
  allocator.free_block(9, 1);
  EXPECT_EQ("3 4 5 6 9 \n", capture_stdout([&] { allocator.print_freelist(); }));
}

TEST(FirstFitAllocatorTest, ListNodesAreCountedAsInternalUsage) {
  uint64_t before = InternalMemoryUsage::get_internal_usage();
  {
    AOFirstFitAllocator allocator;
    for (uint64_t start = 0; start < 100; start += 2) allocator.free_block(start, 1);  // 50 separate blocks
    // The cost of one node is taken from the growth over 50 separate blocks. The next line then
    // checks that the growth is an exact multiple of it.
    uint64_t per_node = (InternalMemoryUsage::get_internal_usage() - before) / 50;
    EXPECT_EQ(before + 50 * per_node, InternalMemoryUsage::get_internal_usage());
    EXPECT_GE(per_node, sizeof(AddressBlock) + 2 * sizeof(void*));
    // Freeing the odd addresses 1 to 97 fills every gap and merges everything into [0,99), which
    // leaves a single node counted.
    for (uint64_t start = 1; start < 99; start += 2) allocator.free_block(start, 1);  // coalesce into one
    EXPECT_EQ(before + per_node, InternalMemoryUsage::get_internal_usage());
  }
  // Destroying the allocator must give back the usage of every remaining node.
  EXPECT_EQ(before, InternalMemoryUsage::get_internal_usage());
}
