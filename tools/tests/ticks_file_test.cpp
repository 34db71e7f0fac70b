// The ticks file format: what parses into which table, and which line a bad
// file is reported at.
#include <gtest/gtest.h>

#include "ticks_file.hpp"

namespace {

using locmap::TicksTable;

struct Accepted {
  const char* text;
  TicksTable table;
};

const Accepted acceptedCases[] = {
    {"", {}},
    {"# only a comment\n\n#another\n", {}},
    {"16,5", {{16, 5}}},
    {" \t16 ,\t5 \r\n", {{16, 5}}},
    {"16,3\n16,4\n", {{16, 7}}},  // every line of an offset counts
    {"9,1\n2,2\n9,3\n2,4\n", {{2, 6}, {9, 4}}},
    {"1,2\n# c\n\n3,4\n", {{1, 2}, {3, 4}}},
    {"4294967295,7\n", {{4294967295u, 7}}},
    {"0,4294967296\n", {{0, 4294967296u}}},
    {"0,18446744073709551615\n0,1\n", {{0, UINT64_MAX}}},                      // sums stop at the top
    {"0x10,1\n0X1f,2\n0b11,3\n017,4\n", {{3, 3}, {15, 4}, {16, 1}, {31, 2}}},  // as asmlocmap reads offsets
    {"0xffffffff,1\n", {{4294967295u, 1}}},
    {"007,0010\n", {{7, 10}}},  // counts are decimal whatever their zeros
};

TEST(TicksFile, AcceptedFilesGiveTheirTables) {
  for (const Accepted& c : acceptedCases) {
    TicksTable table;
    locmap::TicksParseError error;
    EXPECT_TRUE(locmap::parseTicks(c.text, table, error)) << c.text;
    EXPECT_EQ(table, c.table) << c.text;
  }
}

// Far more offsets than the table starts with, each on two lines far apart,
// in descending order: every sum survives the table's growth, in order.
TEST(TicksFile, ManyOffsetsKeepEverySum) {
  constexpr uint32_t count = 20000;
  std::string text;
  for (int pass = 0; pass < 2; ++pass)
    for (uint32_t offset = count; offset-- > 0;)
      text += std::to_string(offset * 4099u) + "," + std::to_string(offset + pass) + "\n";
  TicksTable expected;
  for (uint32_t offset = 0; offset < count; ++offset) expected.emplace_back(offset * 4099u, 2 * uint64_t(offset) + 1);
  TicksTable table;
  locmap::TicksParseError error;
  EXPECT_TRUE(locmap::parseTicks(text, table, error));
  EXPECT_EQ(table, expected);
}

struct Rejected {
  const char* text;
  size_t lineNumber;
  const char* lineText;
};

const Rejected rejectedCases[] = {
    {"1,1\n2,2\nthree,3\n4,4\n", 3, "three,3"},
    {"# header\n\n0x,5\n", 3, "0x,5"},
    {"16\n", 1, "16"},  // no comma: no ticks field
    {"16,\n", 1, "16,"},
    {",5\n", 1, ",5"},
    {"1,2,3\n", 1, "1,2,3"},  // a second comma belongs to the ticks
    {"+1,2\n", 1, "+1,2"},
    {"1,-2\n", 1, "1,-2"},
    {"1,0x2\n", 1, "1,0x2"},
    {"1 2,3\n", 1, "1 2,3"},
    {"08,1\n", 1, "08,1"},  // octal has no 8
    {"0x1g,1\n", 1, "0x1g,1"},
    {"  \n", 1, "  "},                      // blank but not empty
    {" #1,2\n", 1, " #1,2"},                // a comment starts in the first column
    {"4294967296,1\n", 1, "4294967296,1"},  // would alias offset 0
    {"0x100000000,1\n", 1, "0x100000000,1"},
    {"99999999999999999999999,1\n", 1, "99999999999999999999999,1"},
    {"1,18446744073709551616\n", 1, "1,18446744073709551616"},
};

TEST(TicksFile, RejectedFilesNameTheirFirstBadLine) {
  for (const Rejected& c : rejectedCases) {
    TicksTable table;
    locmap::TicksParseError error;
    EXPECT_FALSE(locmap::parseTicks(c.text, table, error)) << c.text;
    EXPECT_EQ(error.lineNumber, c.lineNumber) << c.text;
    EXPECT_EQ(error.lineText, c.lineText) << c.text;
  }
}

// A file arrives in pieces that split lines anywhere: every split gives the
// table or the bad line the whole text gives.
TEST(TicksFile, PiecesSplitAnywhereReadAsTheWholeText) {
  auto readInTwo = [](std::string_view text, size_t split, TicksTable& table, locmap::TicksParseError& error) {
    locmap::TicksReader reader;
    bool read = reader.feed(text.substr(0, split)) && reader.feed(text.substr(split)) && reader.finish(table);
    error = reader.error();
    return read;
  };
  for (const Accepted& c : acceptedCases) {
    std::string_view text = c.text;
    for (size_t split = 0; split <= text.size(); ++split) {
      TicksTable table;
      locmap::TicksParseError error;
      EXPECT_TRUE(readInTwo(text, split, table, error)) << c.text << " split at " << split;
      EXPECT_EQ(table, c.table) << c.text << " split at " << split;
    }
  }
  for (const Rejected& c : rejectedCases) {
    std::string_view text = c.text;
    for (size_t split = 0; split <= text.size(); ++split) {
      TicksTable table;
      locmap::TicksParseError error;
      EXPECT_FALSE(readInTwo(text, split, table, error)) << c.text << " split at " << split;
      EXPECT_EQ(error.lineNumber, c.lineNumber) << c.text << " split at " << split;
      EXPECT_EQ(error.lineText, c.lineText) << c.text << " split at " << split;
    }
  }
}

}  // namespace
