// The noop and fail buffer hooks: results, trace lines and the errors of the
// section name translation and the compressor's file-data check.
#include <gtest/gtest.h>

#include "csl_test_support.hpp"
#include "scryvo.hpp"
#include "scryvo_diag.hpp"

using namespace scryvo_test;

namespace {

// Fixed pointer values, so the hooks' trace lines can be matched as the literal text "0x1000" and
// "0x2000".
void* const ADDR = reinterpret_cast<void*>(0x1000);
void* const BUF = reinterpret_cast<void*>(0x2000);

// One run's stderr: traces and errors as the support helpers split it, and raw as the whole text
// for checks on line layout.
struct Captured {
  std::vector<std::string> traces;
  std::vector<std::string> errors;
  std::string raw;
};

// Runs the call with stderr captured and returns that text both split and whole.
template <typename Call>
Captured capture(Call call) {
  testing::internal::CaptureStderr();
  call();
  std::string text = testing::internal::GetCapturedStderr();
  return {trace_messages(text), error_messages(text), text};
}

struct InitCase {
  int type;
  unsigned long verbosity;
  std::vector<std::string> traces;
  std::vector<std::string> errors;
};

TEST(BufferFunctions, InitTracesTheSectionName) {
  const auto called = [](const char* name) {
    return std::string("noop_buffer_init(addr 0x1000, type \"") + name + "\", buf 0x2000) called.\n";
  };
  const auto unknown = [](int type) {
    return std::vector<std::string>{
        "Illegal type " + std::to_string(type) + ".\n",
        "Invalid type (" + std::to_string(type) + ") encountered, legal values are be between 113 and 124.\n"};
  };
  // Types 113 and 124 are the legal ends of the range, and 112 and 125 are the first values
  // outside it. Below verbosity 4 nothing is printed, not even the unknown-type errors, yet the
  // hook still returns true.
  const InitCase cases[] = {
      {120, 4, {called("environment_vars")}, {}},
      {113, 5, {called("start_token")}, {}},
      {124, 4, {called("end_token")}, {}},
      {112, 4, {called("ERROR:UNKNOWN_SCRYVO_SECTION_TYPE")}, unknown(112)},
      {125, 4, {called("ERROR:UNKNOWN_SCRYVO_SECTION_TYPE")}, unknown(125)},
      {120, 3, {}, {}},
      {112, 0, {}, {}},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " at verbosity " + std::to_string(c.verbosity));
    // _verbosity is a global shared with every other test, so each case sets it before its call.
    ScryvoDiag::_verbosity = c.verbosity;
    bool result = false;
    Captured out =
        capture([&] { result = Scryvo::noop_buffer_init(ADDR, static_cast<Scryvo::SECTION_TYPE_E>(c.type), BUF); });
    EXPECT_TRUE(result);
    EXPECT_EQ(out.traces, c.traces);
    EXPECT_EQ(out.errors, c.errors);
  }
}

TEST(BufferFunctions, PreloadHooksSucceedOrFailWhateverTheArguments) {
  ScryvoDiag::_verbosity = 4;
  char area[8];
  unsigned long count = 0;
  bool noop = false, fail = true, noop_null = false;
  Captured out = capture([&] {
    // Only the fail hook returns false. Null pointers print as (nil) and (null), the glibc forms
    // for %p and %s.
    noop = Scryvo::noop_buffer_preload(area, 8, 3, "input.csl", &count);
    fail = Scryvo::fail_buffer_preload(nullptr, 0, -1, nullptr, nullptr);
    noop_null = Scryvo::noop_buffer_preload(nullptr, 0, -1, nullptr, nullptr);
  });
  EXPECT_TRUE(noop);
  EXPECT_FALSE(fail);
  EXPECT_TRUE(noop_null);
  // Stack addresses differ from run to run, so the first expected line is built with the same %p
  // formatting.
  char first[160];
  std::snprintf(first, sizeof first,
                "noop_buffer_preload(addr %p, len 8, fd 3, \"input.csl\", count addr %p) called.\n",
                static_cast<void*>(area), static_cast<void*>(&count));
  EXPECT_EQ(out.traces,
            (std::vector<std::string>{first,
                                      "fail_buffer_preload(addr (nil), len 0, fd -1, \"(null)\", count addr (nil)) "
                                      "called.\n",
                                      "noop_buffer_preload(addr (nil), len 0, fd -1, \"(null)\", count addr (nil)) "
                                      "called.\n"}));
  // The noop preload leaves the count where it was.
  EXPECT_EQ(count, 0u);
}

TEST(BufferFunctions, CompressChecksTheFileDataMarker) {
  ScryvoDiag::_verbosity = 4;
  // The array is just long enough to hold the marker word at FILE_DATA_MARKER_WORD; the words
  // before it stay zero.
  uint64_t file_data[Scryvo::FILE_DATA_MARKER_WORD + 1] = {};
  file_data[Scryvo::FILE_DATA_MARKER_WORD] = 0x200b16caca0020;
  unsigned long result = 0;
  Captured out = capture([&] { result = Scryvo::noop_buffer_compress(file_data, BUF, 4096, ADDR); });
  // With the expected marker, the hook returns the length it was given.
  EXPECT_EQ(result, 4096u);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "noop_buffer_compress(addr %p, raw 0x2000, 4096, compressed 0x1000) called, "
                "returns 4096.\n",
                static_cast<void*>(file_data));
  EXPECT_EQ(out.traces, std::vector<std::string>{expected});

  file_data[Scryvo::FILE_DATA_MARKER_WORD] = 0x1234;
  out = capture([&] { result = Scryvo::noop_buffer_compress(file_data, BUF, 4096, ADDR); });
  // A wrong marker gives zero and one error line, and the call prints no trace line.
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(out.errors, std::vector<std::string>{"file_data corrupted, expected 0x200B16CACA0020, got 0x1234.\n"});
  EXPECT_TRUE(out.traces.empty());

  out = capture([&] { result = Scryvo::noop_buffer_compress(nullptr, BUF, 4096, ADDR); });
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(out.errors, std::vector<std::string>{"noop_buffer_compress(): file_data was NULL.\n"});

  // Errors come out even at verbosity 0, which silences traces.
  ScryvoDiag::_verbosity = 0;
  out = capture([&] { result = Scryvo::noop_buffer_compress(nullptr, BUF, 4096, ADDR); });
  EXPECT_EQ(out.errors.size(), 1u) << "errors print whatever the verbosity";
}

TEST(BufferFunctions, FailCompressReturnsZero) {
  ScryvoDiag::_verbosity = 4;
  unsigned long result = 1;
  Captured out = capture([&] { result = Scryvo::fail_buffer_compress(ADDR, BUF, 7, ADDR); });
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(out.traces, std::vector<std::string>{"fail_buffer_compress(file_data 0x1000, raw 0x2000, len 7, "
                                                 "cmpressed 0x1000) called, returns zero.\n"});
}

TEST(BufferFunctions, LinesCarryTheHostPrefixLevelLineAndUnit) {
  ScryvoDiag::_verbosity = 4;
  std::snprintf(ScryvoDiag::_prefix, sizeof ScryvoDiag::_prefix, "vm");
  // _prefix_len 4 right-aligns "vm" to "  vm". These globals stay set for any test that runs
  // afterwards.
  ScryvoDiag::_prefix_len = 4;
  Captured out = capture([] {
    Scryvo::fail_buffer_compress(ADDR, BUF, 7, ADDR);
    Scryvo::noop_buffer_compress(nullptr, BUF, 7, ADDR);
  });
  // The line number field is six characters wide; mask it, keep the rest exact.
  std::string masked = out.raw;
  // Each '[' opens a line number field. The field must be six characters of digits and blanks
  // before it is masked, because the line numbers inside scryvo.cpp are not pinned by this test.
  for (size_t at = masked.find('['); at != std::string::npos; at = masked.find('[', at + 1)) {
    ASSERT_LE(at + 7, masked.size());
    const std::string field = masked.substr(at + 1, 6);
    ASSERT_EQ(field.find_first_not_of(" 0123456789"), std::string::npos) << field;
    masked.replace(at + 1, 6, "NNNNNN");
  }
  // The trace line shows level 4 and the error line shows "=>". Both cut the unit path to
  // scryvo.cpp, padded to twenty columns.
  EXPECT_EQ(masked,
            "  vm 4[NNNNNN scryvo.cpp          ]:  fail_buffer_compress(file_data 0x1000, raw "
            "0x2000, len 7, cmpressed 0x1000) called, returns zero.\n"
            "  vm=>[NNNNNN scryvo.cpp          ]:  noop_buffer_compress(): file_data was NULL.\n");
}

}  // namespace
