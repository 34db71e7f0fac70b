// Size texts in both directions.
#include <gtest/gtest.h>

#include <string.h>

#include "util.hpp"

namespace {

using qvprof::INVALID_SIZE;

TEST(ParseSizeTest, Table) {
  struct {
    const char* text;
    long length;  // -1: the text's own length
    unsigned long expected;
  } cases[] = {
      {"64", -1, 64},
      {"64B", -1, 64},
      {"64b", -1, 64},
      {"64k", -1, 65536},
      {"2M", -1, 2097152},
      {"1G", -1, 1073741824},
      {"1g", -1, 1073741824},
      {"K", -1, 0},
      {"0", -1, 0},
      {"10m", 3, 10485760},
      {"10m", 2, 10485760},  // the unit is found where the digits stop
      {"10mb", 4, INVALID_SIZE},
      {"64KB", -1, INVALID_SIZE},
      {"1.5G", -1, INVALID_SIZE},
      {"64 K", -1, INVALID_SIZE},
      {"-1", -1, INVALID_SIZE},
      {"12T", -1, INVALID_SIZE},
      {"", 0, INVALID_SIZE},
      {"64", 0, INVALID_SIZE},
      {"123", 2, INVALID_SIZE},  // stops at the digit 3, which is no unit
      // 64-bit limits: the largest values pass, one more is refused.
      {"18446744073709551614", -1, 18446744073709551614UL},
      {"18446744073709551616", -1, INVALID_SIZE},
      {"99999999999999999999999", -1, INVALID_SIZE},
      {"17179869183G", -1, 17179869183UL << 30},
      {"17179869184G", -1, INVALID_SIZE},
      {"17592186044416M", -1, INVALID_SIZE},
      {"18014398509481984K", -1, INVALID_SIZE},
  };
  for (const auto& c : cases) {
    unsigned long length = c.length < 0 ? strlen(c.text) : c.length;
    EXPECT_EQ(qvprof::parse_size(c.text, length), c.expected) << c.text << " / " << length;
  }
  EXPECT_EQ(qvprof::parse_size(nullptr, 3), INVALID_SIZE);
}

TEST(FormatSizeTest, Table) {
  const unsigned long K = 1024, M = K * K, G = M * K;
  struct {
    unsigned long value;
    const char* expected;
  } cases[] = {
      {0, "0"},
      {1023, "1023"},
      {1024, "1K"},
      {1536, "1536"},
      {M, "1M"},
      {M + K, "1025K"},
      {3 * M, "3M"},
      {2 * G, "2G"},
      {2 * G + M, "2049M"},
      {G + 1, "1073741825"},
      {~0UL, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    char buffer[32];
    long length = qvprof::format_size(buffer, sizeof(buffer), c.value);
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_EQ(length, (long)strlen(c.expected));
  }
}

TEST(FormatSizeTest, ShortBufferIsCutAndReportsTheFullLength) {
  char buffer[3];
  EXPECT_EQ(qvprof::format_size(buffer, sizeof(buffer), 123456), 6);
  EXPECT_STREQ(buffer, "12");
}

}  // namespace
