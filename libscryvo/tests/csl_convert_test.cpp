// What the CSL converter writes and counts, how it reports each kind of bad
// input, and that it never writes past the end of its area.
#include <gtest/gtest.h>

#include <cstring>

#include "csl_test_support.hpp"
#include "scryvo_csl.hpp"
#include "scryvo_diag.hpp"

using namespace scryvo_test;

namespace {

// Builds a byte string from small integers, so expected binary output can contain zeros.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

// characters is the count the converter reports, which is every input character it consumed, line
// ends included.
struct Valid {
  const char* name;
  std::string text;
  std::string expected;
  unsigned long characters;
};

// A string record reads its four-digit length of characters as text, commas included, whatever its
// first character. An x or X in the second place makes a hex record instead.
TEST(CslConvert, WritesRecordsAndCountsCharacters) {
  const std::string long_string(504, 'z');
  // A hex record [wXrrr] writes a w-byte little-endian value 1 + rrr times, so [4X002]0000ABCD
  // gives CD AB 00 00 three times. A repeat clause Rnnnn writes the block after it nnnn more
  // times, closed by the next clause or by the end of the file, so R0002 before ab gives ababab.
  // "R1,xyz[1X000]41," has 16 characters but a count of 13.
  const Valid cases[] = {
      {"string", "[S0005]hello,", "hello", 13},
      {"value repeated", "[4X002]0000ABCD,", bytes({0xCD, 0xAB, 0, 0, 0xCD, 0xAB, 0, 0, 0xCD, 0xAB, 0, 0}), 16},
      {"eight bytes little-endian", "\r\n[8X000]0123456789abcdef,\r\n",
       bytes({0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}), 28},
      {"lowercase x", "[2x001]0102,", bytes({0x02, 0x01, 0x02, 0x01}), 12},
      {"records on one line", "[1X000]41,[1X000]42,", "AB", 20},
      {"comma inside a string", "[!0003]a,b,", "a,b", 11},
      {"digit as first bracket character", "[10003]xyz,", "xyz", 11},
      {"longest string", "[S0504]" + long_string + ",", long_string, 512},
      {"empty file", "", "", 0},
      {"only line ends", "\n\r\n", "", 3},
      {"repeat to end of file", "R0002,\n[1X000]41,\n", "AAA", 18},
      {"repeat closed by R0000", "R0001,[2X000]BEEF,R0000,[1X000]00,", bytes({0xEF, 0xBE, 0xEF, 0xBE, 0x00}), 34},
      {"one repeat block after another", "R0002,[S0002]ab,R0001,[S0001]c,", "abababcc", 31},
      {"repeat filler is consumed, not counted", "R1,xyz[1X000]41,", "AA", 13},
  };
  for (const Valid& c : cases) {
    SCOPED_TRACE(c.name);
    // convert runs the converter over the text and keeps the area, count, descriptor and
    // diagnostics.
    Conversion r = convert(c.text);
    EXPECT_TRUE(r.ok) << r.diagnostics;
    EXPECT_EQ(r.count, c.characters);
    EXPECT_EQ(written(r, c.expected.size()), c.expected);
    // untouched_after checks that no byte past the expected output was changed.
    EXPECT_TRUE(untouched_after(r, c.expected.size()));
    EXPECT_EQ(error_messages(r.diagnostics), std::vector<std::string>{});
  }
}

// A null count pointer is allowed, and the records are still written.
TEST(CslConvert, CountMayBeOmitted) {
  GuardedArea area(16);
  TextSource input(Source::file, "[S0002]ok,");
  EXPECT_TRUE(ScryvoCSL::convert_csl_to_bin(area.data(), area.size(), input.fd(), "x", nullptr));
  EXPECT_EQ(area.contents().substr(0, 2), "ok");
}

struct Invalid {
  std::string text;
  std::string written;  // what stays written before the failure
  std::vector<std::string> messages;
};

// Each expected message holds {fd}, which with_fd replaces with that run's descriptor. The line
// number and the "[fd" or "(fd" form are kept exactly as each message reports them.
TEST(CslConvert, RejectsBadInputWithItsMessage) {
  const Invalid cases[] = {
      {" [1X000]41,",
       "",
       {"Expected start of line bracket \"[\" got \" \" instead at line 1 in file \"test.csl\" "
        "[fd {fd}] .\n"}},
      {"[1X000]41,\n[1X000]42, ",
       "AB",
       {"Expected start of line bracket \"[\" got \" \" instead at line 3 in file \"test.csl\" "
        "[fd {fd}] .\n"}},
      {"[1X00",
       "",
       {"Expected 6 characters after '[', got 4 instead, at line 1 in file \"test.csl\" "
        "[fd {fd}] .\n"}},
      {"[1X000)41,",
       "",
       {"Missing end delimiter (contained ')' but expecting ']') at line 1 in file \"test.csl\" "
        "(fd {fd}) .\n"}},
      {"[S0505]", "", {"Encountered invalid string size \"[S0505]\" at line 1 in file \"test.csl\" (fd {fd}) .\n"}},
      {"[S0000],", "", {"Encountered invalid string size \"[S0000]\" at line 1 in file \"test.csl\" (fd {fd}) .\n"}},
      {"[S0005]hell", "", {"Unexpected EOF (read 4 of 5 characters) at line 1 in file \"test.csl\" (fd {fd}) .\n"}},
      {"[S0005]hello;", "", {"Missing delimiter for string starting at line 1 in file \"test.csl\" (fd {fd}) .\n"}},
      {"[SQ005]", "", {"Unexpected bracket contents \"[SQ005]\" at line 1 in file \"test.csl\" (fd {fd}) .\n"}},
      {"[3X000]000000,",
       "",
       {"Invalid value \"[3X000]\" for binary width at line 1 in file \"test.csl\" (fd {fd}) .\n"}},
      {"[4X-01]00000000,", "", {"Invalid repetition value \"[4X-01]\" at line 1 in file \"test.csl\" (fd {fd}) .\n"}},
      {"[1Xabc]41,", "", {"Invalid repetition value \"[1Xabc]\" at line 1 in file \"test.csl\" (fd {fd}) .\n"}},
      {"[4X000]ABCD",
       "",
       {"Unexpected EOF (read 4 of 8 hex characters) at line 1 in file \"test.csl\" (fd {fd}) "
        ".\n"}},
      {"[2X000]ABCD;", "", {"Missing delimiter for hexstring starting at line 1 in file \"test.csl\" (fd {fd}) .\n"}},
      // A hexadecimal field must hold hexadecimal digits only: no truncated
      // value, sign, blank or radix prefix is taken for data.
      {"[1X000]41,[4X000]00ABZZCD,",
       "A",
       {"Invalid value \"[00ABZZCD]\" for binary data at line 2 in file \"test.csl\" (fd {fd}) "
        ".\n"}},
      {"[4X000]-0000001,",
       "",
       {"Invalid value \"[-0000001]\" for binary data at line 1 in file \"test.csl\" (fd {fd}) "
        ".\n"}},
      {"[2X000] 001,", "", {"Invalid value \"[ 001]\" for binary data at line 1 in file \"test.csl\" (fd {fd}) .\n"}},
      {"[2X000]0x12,", "", {"Invalid value \"[0x12]\" for binary data at line 1 in file \"test.csl\" (fd {fd}) .\n"}},
      {"R12345",
       "",
       {std::string("Missing CSL_REPEAT_DELIMITER \",\" got \"") + '\0' +
        "\" instead at line 1 in file \"test.csl\" [fd {fd}] .\n"}},
      {"R12;45",
       "",
       {"Missing CSL_REPEAT_DELIMITER \",\" got \";\" instead at line 1 in file \"test.csl\" "
        "[fd {fd}] .\n"}},
      {"R,abcd",
       "",
       {"Encountered invalid REPEAT clause value \"[,abcd]\" at line 1 in file \"test.csl\" "
        "(fd {fd}) .\n"}},
      {"[1X000]41,R001",
       "A",
       {"Insufficient data after REPEAT clause ('R') at line 2 in file \"test.csl\" [fd {fd}] "
        ".\n"}},
  };
  for (const Invalid& c : cases) {
    SCOPED_TRACE(c.text);
    Conversion r = convert(c.text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.count, ~0ul) << "count is stored only on success";
    // Records converted before the bad one stay written.
    EXPECT_EQ(written(r, c.written.size()), c.written);
    EXPECT_TRUE(untouched_after(r, c.written.size()));
    EXPECT_EQ(error_messages(r.diagnostics), with_fd(c.messages, r.fd));
  }
}

struct Bounded {
  std::string text;
  size_t area;
  bool ok;
  std::string written;
  std::vector<std::string> messages;
};

// Every area ends right before a PROT_NONE page, so a write past it faults.
TEST(CslConvert, StopsAtTheEndOfTheArea) {
  const std::string exceed =
      "Exceed available memory during CSL conversion at line 1 in file \"test.csl\" (fd {fd}) .\n";
  const std::string exceed_block = "Exceed available memory during CSL conversion repeat block.\n";
  // Area sizes are exact. A string or single value must fit whole or nothing of it is written. A
  // repeated hex value writes each copy that fits, so [2X002]0102 into 5 bytes leaves two copies.
  // An overrunning repeat block adds the block copy's own message before the line-numbered one.
  const Bounded cases[] = {
      {"[S0004]abcd,", 4, true, "abcd", {}},
      {"[S0005]abcde,", 4, false, "", {exceed}},
      {"[2X002]0102,", 6, true, bytes({2, 1, 2, 1, 2, 1}), {}},
      {"[2X002]0102,", 5, false, bytes({2, 1, 2, 1}), {exceed}},
      {"[8X000]0102030405060708,", 7, false, "", {exceed}},
      {"[1X000]41,", 0, false, "", {exceed}},
      {"", 0, true, "", {}},
      {"R0003,[S0002]ab,", 8, true, "abababab", {}},
      {"R0003,[S0002]ab,",
       7,
       false,
       "ababab",
       {exceed_block, "REPEAT block exceeded memory at line 2 in file \"test.csl\" [fd {fd}] .\n"}},
      {"R0001,[S0002]ab,R0000,",
       3,
       false,
       "ab",
       {exceed_block, "REPEAT block exceeded memory at line 3 in file \"test.csl\" [fd {fd}] .\n"}},
  };
  for (const Bounded& c : cases) {
    SCOPED_TRACE(c.text + " into " + std::to_string(c.area));
    Conversion r = convert(c.text, c.area);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(written(r, c.written.size()), c.written);
    EXPECT_TRUE(untouched_after(r, c.written.size()));
    EXPECT_EQ(error_messages(r.diagnostics), with_fd(c.messages, r.fd));
  }
}

// MAX_RESERVE_MEMORY itself is accepted. One byte more is refused before any input is read and
// before the area is touched, so the 'A' from the first conversion stays.
TEST(CslConvert, TakesTheLargestAreaAndRefusesALargerOne) {
  const size_t largest = ScryvoCSL::MAX_RESERVE_MEMORY;
  GuardedArea area(largest);
  {
    // A pipe serves the first run; the second uses a file, so its read offset can be checked
    // afterwards.
    TextSource input(Source::pipe, "[1X000]41,");
    EXPECT_TRUE(ScryvoCSL::convert_csl_to_bin(area.data(), largest, input.fd(), "t", nullptr));
  }
  TextSource input(Source::file, "[1X000]42,");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ScryvoCSL::convert_csl_to_bin(area.data(), largest + 1, input.fd(), "t", nullptr));
  EXPECT_EQ(error_messages(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"maximum shared memory size 20971521 exceeds MAX_RESERVE_MEMORY (20971520).\n"});
  EXPECT_EQ(lseek(input.fd(), 0, SEEK_CUR), 0) << "nothing may be read";
  EXPECT_EQ(area.data()[0], 'A');
}

TEST(CslConvert, RejectsMissingAreaAndUnreadableDescriptor) {
  unsigned long count = 7;
  testing::internal::CaptureStderr();
  // A null area fails with a single message.
  EXPECT_FALSE(ScryvoCSL::convert_csl_to_bin(nullptr, 16, 0, "t", &count));
  EXPECT_EQ(error_messages(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"shared_mem_addr is NULL.\n"});

  // A descriptor that cannot be read is a failure, not an empty file.
  GuardedArea area(16);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ScryvoCSL::convert_csl_to_bin(area.data(), area.size(), -1, "t", &count));
  EXPECT_EQ(error_messages(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"Read error (Bad file descriptor) at line 0 in file \"t\" [fd -1] .\n"});
  EXPECT_EQ(count, 7u);
}

// A REPEAT clause with a count but no record after it (the records it was
// written for are missing) fails the conversion with one message, whether the
// next clause or the end of the file closes it; a count of zero opens nothing.
TEST(CslConvert, RepeatClauseWithNothingToRepeatFails) {
  const std::pair<const char*, const char*> cases[] = {
      {"R0003,R0000,[1X000]41,", "at line 1"},
      {"[1X000]41,\nR0002,", "at line 2"},
      {"[S0005]hello,[4X002]0000ABCD,R0002,\n", "at line 3"},
  };
  // Each message must start with "REPEAT clause at line N in file"; rfind from position 0 tests
  // that prefix.
  for (const auto& [text, line] : cases) {
    Conversion r = convert(text);
    EXPECT_FALSE(r.ok) << text;
    auto messages = error_messages(r.diagnostics);
    ASSERT_EQ(messages.size(), 1u) << text;
    EXPECT_EQ(messages[0].rfind(std::string("REPEAT clause ") + line + " in file ", 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find("repeats nothing"), std::string::npos) << messages[0];
  }
  // R0000 with no block open and no count pending is accepted and writes nothing.
  Conversion closed = convert("R0000,R0000,[1X000]41,");
  EXPECT_TRUE(closed.ok);
  EXPECT_EQ(written(closed, 1), "A");
  EXPECT_TRUE(error_messages(closed.diagnostics).empty());
}

// One repeat_block_copy case: a block of bytes, copies written starting at out, and room bytes
// between the block end and the limit.
struct BlockCopy {
  const char* name;
  size_t block;     // bytes in [start, end)
  long out_offset;  // *out relative to end
  unsigned long count;
  size_t room;  // bytes from end to the limit
  bool ok;
  size_t copied;  // bytes appended at *out
  size_t assertions;
};

// Only whole copies are appended. Three 3-byte copies need 9 bytes where 7 are free, so two copies
// (6 bytes) go out and the call fails. A zero count, an empty block, a count over 9999 or an out
// away from the block end each print one SQ_ASSERT line but still return true.
TEST(CslRepeatBlockCopy, AppendsCopiesWithinTheLimit) {
  const BlockCopy cases[] = {
      {"two copies", 3, 0, 2, 6, true, 6, 0},
      {"limit reached", 3, 0, 3, 7, false, 6, 0},
      {"count zero", 3, 0, 0, 6, true, 0, 1},
      {"empty block", 0, 0, 5, 6, true, 0, 1},
      {"count above 9999", 1, 0, 10000, 10000, true, 10000, 1},
      {"out not at the block end", 3, 1, 1, 6, true, 3, 1},
  };
  for (const BlockCopy& c : cases) {
    SCOPED_TRACE(c.name);
    // The area holds exactly block plus room bytes, so its end is the limit passed to the call.
    GuardedArea area(c.block + c.room);
    char* start = area.data();
    for (size_t i = 0; i < c.block; i++) start[i] = static_cast<char>('a' + i);
    char* end = start + c.block;
    // out_offset 1 leaves one byte between the block and its first copy.
    char* out = end + c.out_offset;
    char* const first = out;
    testing::internal::CaptureStderr();
    bool ok = ScryvoCSL::repeat_block_copy(start, end, c.count, &out, area.data() + area.size());
    auto messages = error_messages(testing::internal::GetCapturedStderr());
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(static_cast<size_t>(out - first), c.copied);
    // Copied bytes cycle through the block, so byte i equals start[i % block].
    for (size_t i = 0; i < c.copied; i++) ASSERT_EQ(first[i], start[i % c.block]) << i;
    size_t assertions = 0;
    for (const auto& m : messages) assertions += m.rfind("SQ_ASSERT() failed", 0) == 0;
    EXPECT_EQ(assertions, c.assertions);
    // Apart from assertion lines, a failure prints exactly one message and a success prints none.
    EXPECT_EQ(messages.size() - assertions, c.ok ? 0u : 1u);
  }
}

}  // namespace
