// The converter reads the same CSL text alike from a file, a pipe and a TCP
// socket, also when the writer delivers it in small pieces.
#include <gtest/gtest.h>

#include "csl_test_support.hpp"

using namespace scryvo_test;

namespace {

// Line ends are both \r\n and \n, and one line holds two records, so every delivery below must
// handle both forms.
const std::string TEXT =
    "[S0012]section-head,\r\n"
    "[4X001]0000ABCD,\n"
    "R0002,\n"
    "[8X000]0123456789ABCDEF,[S0003]xyz,\n"
    "R0000,\n"
    "[2x002]BEEF,\n";

// Hex digits come out with their byte order reversed: 0000ABCD gives CD AB 00 00 and
// 0123456789ABCDEF gives EF CD AB 89 67 45 23 01. The strings are built with explicit lengths
// because of the embedded NULs.
std::string expected_output() {
  const std::string value = std::string("\xCD\xAB\0\0", 4);
  const std::string block = std::string("\xEF\xCD\xAB\x89\x67\x45\x23\x01", 8) + "xyz";
  return "section-head" + value + value + block + block + block + "\xEF\xBE\xEF\xBE\xEF\xBE";
}

struct Delivery {
  Source source;
  size_t chunk;
  // Googletest prints this when a parameterized test fails, e.g. "pipe in pieces of 5".
  friend std::ostream& operator<<(std::ostream& out, const Delivery& d) {
    return out << source_name(d.source) << " in pieces of " << d.chunk;
  }
};

class CslSources : public testing::TestWithParam<Delivery> {};

TEST_P(CslSources, ConvertsTheSameText) {
  const std::string expected = expected_output();
  // A count equal to TEXT.size() shows that all input was consumed, and the last check shows that
  // nothing was written past the expected bytes.
  Conversion r = convert(TEXT, 4096, GetParam().source, GetParam().chunk);
  EXPECT_TRUE(r.ok) << r.diagnostics;
  EXPECT_EQ(r.count, TEXT.size());
  EXPECT_EQ(written(r, expected.size()), expected);
  EXPECT_TRUE(untouched_after(r, expected.size()));
}

TEST_P(CslSources, ReportsTruncatedRecordAtEndOfInput) {
  // Only 3 of the 5 announced characters arrive before EOF. The expected message names the
  // descriptor, so with_fd puts r.fd in its place.
  Conversion r = convert("[S0005]hel", 64, GetParam().source, GetParam().chunk);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(error_messages(r.diagnostics),
            with_fd({"Unexpected EOF (read 3 of 5 characters) at line 1 in file \"test.csl\" "
                     "(fd {fd}) .\n"},
                    r.fd));
}

INSTANTIATE_TEST_SUITE_P(, CslSources,
                         testing::Values(Delivery{Source::file, 0}, Delivery{Source::pipe, 0},
                                         Delivery{Source::pipe, 1}, Delivery{Source::pipe, 5},
                                         Delivery{Source::socket, 0}, Delivery{Source::socket, 1},
                                         Delivery{Source::socket, 5}),
                         [](const testing::TestParamInfo<Delivery>& info) {
                           // Test names may hold only letters, digits and underscores, hence names
                           // such as socket_in_pieces_of_5 instead of the printed form.
                           return std::string(source_name(info.param.source)) + "_in_pieces_of_" +
                                  std::to_string(info.param.chunk);
                         });

}  // namespace
