// Bit helpers and performance-counter event names.
#include <gtest/gtest.h>

#include "util.hpp"

namespace {

TEST(NextPowerOf2Test, Table) {
  struct {
    unsigned int value, expected;
  } cases[] = {
      {0, 0},
      {1, 1},
      {2, 2},
      {3, 4},
      {4096, 4096},
      {4097, 8192},
      {0x7fffffff, 0x80000000},
      {0x80000000, 0x80000000},
      {0x80000001, 0},
      {0xffffffff, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(qvprof::next_power_of_2(c.value), c.expected) << c.value;
}

TEST(PopulationCountTest, TrueWhenAnyBitIsSet) {
  EXPECT_TRUE(qvprof::population_count(8));
  EXPECT_TRUE(qvprof::population_count(0x80000000));
  EXPECT_FALSE(qvprof::population_count(0));
}

TEST(PerfcntEventNameTest, NamedAndUnnamedCodes) {
  EXPECT_STREQ(qvprof::CPU::perfcnt_event_name(0), "cycles");
  EXPECT_STREQ(qvprof::CPU::perfcnt_event_name(18), "L1 D$ invalidate");
  EXPECT_STREQ(qvprof::CPU::perfcnt_event_name(54), "conditional branch executed");
  int named = 0;
  for (int code = -5; code < 100; code++) named += qvprof::CPU::perfcnt_event_name(code) != nullptr;
  EXPECT_EQ(named, 33);
  for (int code : {-1, 2, 7, 23, 31, 41, 47, 55, 1000})
    EXPECT_EQ(qvprof::CPU::perfcnt_event_name(code), nullptr) << code;
}

}  // namespace
