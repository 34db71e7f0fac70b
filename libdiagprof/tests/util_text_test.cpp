// Text helpers: paths, wiping, escaping, address shape, comparison and sort keys.

#include <gtest/gtest.h>

#include <string>

#include "io/escape.hpp"
#include "util.hpp"

namespace {

TEST(JoinPathsTest, InsertsExactlyOneSlash) {
  struct {
    const char *a, *b, *expected;
  } cases[] = {
      {"/etc/qv", "passwd", "/etc/qv/passwd"},
      {"/etc/qv/", "passwd", "/etc/qv//passwd"},
      {"", "x", "/x"},
      {"a", "", "a/"},
  };
  for (const auto& c : cases) {
    char* joined = qvprof::join_paths(c.a, c.b);
    ASSERT_NE(joined, nullptr);
    EXPECT_STREQ(joined, c.expected);
    qvprof::Memory::free(joined);
  }
  EXPECT_EQ(qvprof::join_paths(nullptr, "x"), nullptr);
}

TEST(CleanseTest, WipesUpToTheTerminatorOnly) {
  char buffer[] = "secret\0tail";
  qvprof::cleanse(buffer);
  for (int i = 0; i < 7; i++) EXPECT_EQ(buffer[i], '\0') << i;
  EXPECT_STREQ(buffer + 7, "tail");
  qvprof::cleanse(nullptr);
}

TEST(XmlEscapeTest, Table) {
  struct {
    std::string in;
    unsigned long out_size;
    unsigned long result;
    std::string written;  // the first min(result, out_size) bytes, cut where nothing fitted
  } cases[] = {
      {"plain", 16, 5, "plain"},
      {"\"&'<>", 64, 25, "&quot;&amp;&apos;&lt;&gt;"},
      {std::string("a\0b", 3), 8, 3, std::string("a\0b", 3)},
      {"a<b&c", 6, 12, "a&lt;b"},  // "&amp;" no longer fits, c lies beyond
      {"<", 3, 4, ""},
      {"", 4, 0, ""},
      {"abc", 0, 3, ""},
  };
  for (const auto& c : cases) {
    char out[64];
    memset(out, '#', sizeof(out));
    unsigned long result = qvprof::xml_escape(out, c.out_size, c.in.data(), c.in.size());
    EXPECT_EQ(result, c.result) << c.in;
    EXPECT_EQ(std::string(out, c.written.size()), c.written) << c.in;
    EXPECT_EQ(out[c.written.size()], c.written.size() < c.out_size ? '#' : out[c.written.size()])
        << "nothing written after the last piece that fitted: " << c.in;
    for (unsigned long i = c.out_size; i < sizeof(out); i++) ASSERT_EQ(out[i], '#') << c.in;
  }
}

// The word-at-a-time checks against the byte-wise classes they stand for:
// one odd byte at every position of texts of every length around the word
// sizes, so that a word that overlaps its neighbour or a short text's
// halves cannot miss it.
TEST(CharacterClassTest, WordChecksAgreeWithByteChecks) {
  using namespace qvprof::escape;
  const unsigned char odd_bytes[] = {0x00, 0x09, 0x0a, 0x0d, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff};
  for (unsigned long length = 0; length <= 26; length++) {
    for (unsigned long at = 0; at < length; at++) {
      for (unsigned char odd : odd_bytes) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(odd);
        SCOPED_TRACE(testing::Message() << "length " << length << ", byte " << int(odd) << " at " << at);
        unsigned long xml_prefix = 0;
        while (xml_prefix < length && is_xml_char(static_cast<unsigned char>(text[xml_prefix]))) xml_prefix++;
        bool header_safe = is_header_safe(odd);
        EXPECT_EQ(xml_char_prefix(text.data(), length), xml_prefix);
        EXPECT_EQ(is_header_safe_text(text.data(), length), header_safe);
        EXPECT_EQ(is_printable_ascii(text.data(), length), odd >= 0x20 && odd <= 0x7e);
      }
    }
  }
}

TEST(MatchesIpAddrTest, Table) {
  struct {
    const char* text;
    bool expected;
  } cases[] = {
      {"127.0.0.1", true}, {"...", true},      {"999.1.2.3", true}, {"1.2.3", false}, {"1.2.3.4.5", false},
      {"1.2.3.4 ", false}, {"a.b.c.d", false}, {"-1.2.3.4", false}, {"", false},      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(qvprof::matches_ip_addr(c.text), c.expected) << (c.text ? c.text : "null");
}

TEST(CompareTest, NullsSortFirstAscendingAndLastDescending) {
  struct {
    const char *a, *b;
    int ascending, descending;
  } cases[] = {
      {nullptr, nullptr, 0, 0}, {nullptr, "x", -1, 1}, {"x", nullptr, 1, -1},
      {"a", "b", -1, 1},        {"b", "a", 1, -1},     {"a", "a", 0, 0},
  };
  for (const auto& c : cases) {
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(qvprof::strcmpa(c.a, c.b)), c.ascending);
    EXPECT_EQ(sign(qvprof::strcmpd(c.a, c.b)), c.descending);
  }
}

TEST(SortSpecificationTest, Table) {
  struct {
    const char* text;
    int column, order;  // -7: the fallback
  } cases[] = {
      {"12+", 12, 1},
      {"12-", 12, -1},
      {"0+", 0, 1},
      {"-", 0, -1},
      {"+", 0, 1},
      {"12", -7, -7},
      {"12+x", -7, -7},
      {"", -7, -7},
      {nullptr, -7, -7},
      {"12*", -7, -7},
      // A column is plain digits that fit an int: never negative.
      {" 3-", -7, -7},
      {"-3-", -7, -7},
      {"+3+", -7, -7},
      {"4294967297+", -7, -7},
  };
  for (const auto& c : cases) {
    const char* shown = c.text ? c.text : "null";
    EXPECT_EQ(qvprof::sort_column(c.text, -7), c.column) << shown;
    EXPECT_EQ(qvprof::sort_order(c.text, -7), c.order) << shown;
  }
}

}  // namespace
