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

TEST(TicksFile, AcceptedFilesGiveTheirTables) {
  const Accepted cases[] = {
      {"", {}},
      {"# only a comment\n\n#another\n", {}},
      {"16,5", {{16, 5}}},
      {" \t16 ,\t5 \r\n", {{16, 5}}},
      {"16,3\n16,4\n", {{16, 4}}},  // the last line for an offset wins
      {"1,2\n# c\n\n3,4\n", {{1, 2}, {3, 4}}},
      {"4294967295,7\n", {{4294967295u, 7}}},
      {"0,4294967296\n", {{0, 0}}},  // counts keep their low 32 bits
      {"0,4294967301\n", {{0, 5}}},
      {"007,0010\n", {{7, 10}}},
  };
  for (const Accepted& c : cases) {
    TicksTable table;
    locmap::TicksParseError error;
    EXPECT_TRUE(locmap::parseTicks(c.text, table, error)) << c.text;
    EXPECT_EQ(table, c.table) << c.text;
  }
}

struct Rejected {
  const char* text;
  size_t lineIndex;
  const char* lineText;
};

TEST(TicksFile, RejectedFilesNameTheirFirstBadLine) {
  const Rejected cases[] = {
      {"1,1\n2,2\nthree,3\n4,4\n", 2, "three,3"},
      {"# header\n\n0x10,5\n", 2, "0x10,5"},
      {"16\n", 0, "16"},  // no comma: empty ticks field
      {"16,\n", 0, "16,"},
      {",5\n", 0, ",5"},
      {"1,2,3\n", 0, "1,2,3"},  // a second comma belongs to the ticks
      {"+1,2\n", 0, "+1,2"},
      {"1,-2\n", 0, "1,-2"},
      {"1 2,3\n", 0, "1 2,3"},
      {"  \n", 0, "  "},                      // blank but not empty
      {" #1,2\n", 0, " #1,2"},                // a comment starts in the first column
      {"4294967296,1\n", 0, "4294967296,1"},  // would alias offset 0
      {"99999999999999999999999,1\n", 0, "99999999999999999999999,1"},
  };
  for (const Rejected& c : cases) {
    TicksTable table;
    locmap::TicksParseError error;
    EXPECT_FALSE(locmap::parseTicks(c.text, table, error)) << c.text;
    EXPECT_EQ(error.lineIndex, c.lineIndex) << c.text;
    EXPECT_EQ(error.lineText, c.lineText) << c.text;
  }
}

}  // namespace
