// Moving a module's metadata ahead of its functions: the module parsed from
// the moved text prints exactly as the one parsed from the file, and texts
// laid out any other way are left to the parser as they are.
#include <gtest/gtest.h>

#include <algorithm>

#include "llvm/AsmParser/Parser.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/raw_ostream.h"
#include "metadata_first.hpp"
#include "tool_test_support.hpp"

namespace {

using namespace locmap_test;

std::string printed(const std::string& text) {
  llvm::LLVMContext context;
  llvm::SMDiagnostic error;
  std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(text, error, context);
  if (!module) return "does not parse: " + error.getMessage().str();
  std::string out;
  llvm::raw_string_ostream stream(out);
  module->print(stream, nullptr);
  return out;
}

std::vector<std::string_view> sortedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The position of the first line starting with `prefix`.
size_t lineStarting(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) return 0;
  size_t at = text.find("\n" + std::string(prefix));
  return at == std::string_view::npos ? at : at + 1;
}

// Inlined functions, debug records, loop metadata with discriminators,
// C++ names, debug intrinsics and assignment markers.
TEST(MetadataFirst, MovedTextParsesIntoTheSameModule) {
  for (const char* name : {"nested.ll", "nested_o0.ll", "loop.ll", "loop_intrinsics.ll", "shapes.ll", "assign.ll"}) {
    std::string text = readFile(fixture(name));
    std::optional<std::string> moved = locmap::metadataFirst(text);
    ASSERT_TRUE(moved) << name;
    EXPECT_EQ(printed(*moved), printed(text)) << name;
    EXPECT_EQ(sortedLines(*moved), sortedLines(text)) << name;
    EXPECT_LT(lineStarting(*moved, "!0 = "), lineStarting(*moved, "define ")) << name;
  }
}

// The parser keeps an assignment marker on its instructions only when the
// marker is defined after them.
TEST(MetadataFirst, AssignmentMarkersStayBehindTheirInstructions) {
  std::optional<std::string> moved = locmap::metadataFirst(readFile(fixture("assign.ll")));
  ASSERT_TRUE(moved);
  size_t marker = moved->find("= distinct !DIAssignID()");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_GT(marker, lineStarting(*moved, "define "));
  EXPECT_NE(printed(*moved).find(", !DIAssignID !"), std::string::npos);
}

struct Unmoved {
  const char* name;
  std::string text;
};

TEST(MetadataFirst, OtherLayoutsAreLeftAsTheyAre) {
  const std::string head = "define void @f() !dbg !0 {\n  ret void\n}\n";
  const Unmoved cases[] = {
      {"no metadata", "define void @f() {\n  ret void\n}\n"},
      {"bitcode", std::string("BC\xC0\xDE\x35\x14\x00\x00", 8)},
      {"a definition over two lines", head + "!0 = !{!1,\n  !1}\n!1 = !{}\n"},
      {"a comment after a definition", head + "!0 = !{} ; unused\n"},
      {"no space around the equals sign", head + "!0=!{}\n"},
      {"a number defined twice", head + "!0 = !{}\n!0 = !{!\"again\"}\n"},
      {"a number beyond 32 bits", head + "!0 = !{!4294967296}\n"},
      {"numbers far beyond the definitions", head + "!0 = !{!1000000}\n!1000000 = !{}\n"},
      {"a node naming an assignment marker", head + "!0 = !{!1}\n!1 = distinct !DIAssignID()\n"},
      {"nothing that can move", head + "!0 = !{ptr @f}\n!1 = distinct !DIAssignID()\n"},
  };
  for (const Unmoved& c : cases) EXPECT_FALSE(locmap::metadataFirst(c.text)) << c.name;
}

// Operands come before their users however the text numbers them, quoted
// strings hide what looks like references, and a cycle through a distinct
// node still moves every line once.
TEST(MetadataFirst, OperandsPrecedeTheirUsers) {
  const std::string text =
      "define void @f() !dbg !0 {\n  ret void\n}\n"
      "!0 = !{!\"!2\", !3}\n"
      "!1 = !{}\n"
      "!2 = distinct !{!2, !0}\n"
      "!3 = !{!1}";
  std::optional<std::string> moved = locmap::metadataFirst(text);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved,
            "!1 = !{}\n"
            "!3 = !{!1}\n"
            "!0 = !{!\"!2\", !3}\n"
            "!2 = distinct !{!2, !0}\n"
            "define void @f() !dbg !0 {\n  ret void\n}\n");
  EXPECT_EQ(printed(*moved), printed(text));
}

}  // namespace
