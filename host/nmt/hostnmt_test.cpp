// The host's tracker on its own: counts follow the intercept calls, and
// blocks it never handed out go back to the C library.
#include <gtest/gtest.h>

#include <cstring>

#include "hostnmt.hpp"

extern "C" void* __libc_malloc(size_t size);

namespace {

HostNmtUsage usage() {
  HostNmtUsage u{};
  hostnmt_usage(&u);
  return u;
}

TEST(HostNmt, CountsBlocksAndBytesThroughTheirLife) {
  HostNmtUsage start = usage();
  auto* block = static_cast<char*>(MallocIntercept(100));
  ASSERT_NE(block, nullptr);
  std::memset(block, 'a', 100);
  EXPECT_EQ(usage().live_bytes, start.live_bytes + 100);
  block = static_cast<char*>(ReallocIntercept(block, 5000));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[99], 'a');
  HostNmtUsage grown = usage();
  EXPECT_EQ(grown.live_bytes, start.live_bytes + 5000);
  EXPECT_EQ(grown.live_blocks, start.live_blocks + 1);
  FreeIntercept(block);
  HostNmtUsage end = usage();
  EXPECT_EQ(end.live_bytes, start.live_bytes);
  EXPECT_EQ(end.mallocs - start.mallocs, 1u);
  EXPECT_EQ(end.reallocs - start.reallocs, 1u);
  EXPECT_EQ(end.frees - start.frees, 1u);
}

TEST(HostNmt, HandsForeignAndFailingBlocksToTheCLibrary) {
  HostNmtUsage start = usage();
  FreeIntercept(__libc_malloc(64));
  FreeIntercept(nullptr);
  EXPECT_EQ(usage().foreign_frees, start.foreign_frees + 1);
  EXPECT_EQ(MallocIntercept(SIZE_MAX - 4), nullptr);
  void* block = MallocIntercept(16);
  EXPECT_EQ(ReallocIntercept(block, SIZE_MAX - 4), nullptr);
  EXPECT_EQ(usage().live_bytes, start.live_bytes + 16);  // the old block is still tracked
  FreeIntercept(block);
  EXPECT_EQ(usage().live_bytes, start.live_bytes);
}

}  // namespace
