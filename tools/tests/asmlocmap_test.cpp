// asmlocmap as users run it: its help, its outputs on the fixtures and every
// failure with its exact message and status.
#include <gtest/gtest.h>

#include <sstream>

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/Regex.h"
#include "tool_test_support.hpp"

namespace {

using namespace locmap_test;

// Takes the arguments by value and puts the tool's own path in front as the first argument, so
// each test lists only what a user would type after the program name.
RunResult asmlocmap(std::vector<std::string> args) {
  args.insert(args.begin(), tool("asmlocmap"));
  return run(args);
}

// The two-line message for an offset with no node: a fixed heading with the offset in decimal,
// then the reason, each ending in a newline so the whole of standard error can be compared
// exactly. For 27 and "The object has no debug location at offset 27" it is "Can't find inline
// tree node for offset = 27\n" followed by that reason and "\n".
std::string inlineTreeMessage(uint64_t offset, const std::string& why) {
  return "Can't find inline tree node for offset = " + std::to_string(offset) + "\n" + why + "\n";
}

// The reason for a location that exists in the object but in no IR location, with the position
// written as function:line:column, for example "square:2:44".
std::string mismatchMessage(uint64_t offset, const std::string& function, const std::string& position) {
  return inlineTreeMessage(offset, "No IR location of " + function + " matches the object's position " + position +
                                       " there: was the object compiled from this IR file (clang-19 -g -O2 -c x.ll "
                                       "-o x.o)?");
}

// The offset is quoted as given, so an empty argument shows as two quotes with nothing between
// them.
std::string offsetMessage(const std::string& text) {
  return "Can't parse the offset \"" + text +
         "\": give a text-section offset in decimal, 0x hexadecimal, 0b binary or 0-prefixed octal, below 2^32\n";
}

// `name` labels each expectation so a failing row can be told apart; `err` is all of the expected
// standard error, not a fragment.
struct FailureRow {
  const char* name;
  std::vector<std::string> args;
  std::string err;
};

// "--" stops option parsing so "-1" reaches the offset parser. 4294967296 is 2^32, one above the
// largest offset, and 0xffffffff (4294967295) is accepted but lies past the 101-byte text section.
TEST(Asmlocmap, EveryFailureHasItsMessageAndStatusOne) {
  std::string nestedO = fixture("nested.o"), nestedLl = fixture("nested.ll");
  std::string broken = source("broken.ll"), unverifiable = source("unverifiable.ll");
  std::string program = tool("asmlocmap");
  // Nothing is read from the files here: each row names the inputs and the one message the run
  // must print.
  const FailureRow rows[] = {
      {"IR file does not parse",
       {nestedO, broken, "0"},
       program + ": " + broken + ":4:3: error: expected value token\n  ret i32 %y\n  ^\n"},
      {"IR file does not verify", {nestedO, unverifiable, "0"}, unverifiableMessage(program, unverifiable)},
      {"IR file missing",
       {nestedO, "/nonexistent.ll", "0"},
       program + ": /nonexistent.ll: error: Could not open input file: No such file or directory\n"},
      {"object file missing",
       {"/nonexistent.o", nestedLl, "0"},
       "Can't open object file /nonexistent.o\nNo such file or directory\n"},
      {"offset absent",
       {nestedO, nestedLl},
       "asmlocmap: Not enough positional command line arguments specified!\n"
       "Must specify at least 3 positional arguments: See: " +
           program + " --help\n"},
      {"not an object file",
       {nestedLl, nestedLl, "0"},
       "Can't read object file " + nestedLl + "\nThe file was not recognized as a valid object file\n"},
      {"offset empty", {nestedO, nestedLl, ""}, offsetMessage("")},
      {"offset not a number", {nestedO, nestedLl, "abc"}, offsetMessage("abc")},
      {"offset negative", {nestedO, nestedLl, "--", "-1"}, offsetMessage("-1")},
      {"offset prefix without digits", {nestedO, nestedLl, "0x"}, offsetMessage("0x")},
      {"offset above 32 bits", {nestedO, nestedLl, "4294967296"}, offsetMessage("4294967296")},
      {"no text section", {fixture("notext.o"), nestedLl, "0"}, "Can't find text section!\n"},
      {"object without debug information",
       {fixture("nested_nodebug.o"), nestedLl, "0"},
       "Object file " + fixture("nested_nodebug.o") + " has no debug information: compile it with -g\n"},
      {"IR without debug information",
       {nestedO, fixture("nested_nodebug.ll"), "0"},
       "IR file " + fixture("nested_nodebug.ll") +
           " has no debug information: write it with -g (clang-19 -g -O2 -S -emit-llvm)\n"},
      {"alignment padding",
       {nestedO, nestedLl, "27"},
       inlineTreeMessage(27, "The object has no debug location at offset 27")},
      {"beyond the text section",
       {nestedO, nestedLl, "0xffffffff"},
       inlineTreeMessage(4294967295u, "Offset 4294967295 is past the end of the text section (101 bytes)")},
      {"line-0 row",
       {fixture("loop.o"), fixture("loop.ll"), "0xb"},
       inlineTreeMessage(11,
                         "The object's code at offset 11 has no source position (line 0), so no IR location names it")},
      {"prologue row with column 0", {nestedO, nestedLl, "0x40"}, mismatchMessage(64, "calls", "calls:31:0")},
      {"function not in the IR",
       {nestedO, fixture("loop.ll"), "0"},
       inlineTreeMessage(0, "The IR file's functions are not the object's: it defines no function outer")},
      {"IR at another optimisation level",
       {nestedO, fixture("nested_o0.ll"), "0"},
       mismatchMessage(0, "outer", "square:2:44")},
      {"innermost frame without a node",
       {nestedO, nestedWithoutInnermostNode(), "0"},
       mismatchMessage(0, "outer", "square:2:44")},
  };
  // Every failure must end with status 1, print nothing on standard output and print exactly its
  // message on standard error.
  for (const FailureRow& row : rows) {
    RunResult result = asmlocmap(row.args);
    EXPECT_EQ(result.status, 1) << row.name;
    EXPECT_EQ(result.err, row.err) << row.name;
    EXPECT_EQ(result.out, "") << row.name;
  }
}

// The output is compared whole, so any option the LLVM library registers that shows up in the help
// text fails the test.
TEST(Asmlocmap, HelpListsItsOwnOptionsAndNoneOfTheLlvmLibrary) {
  RunResult result = asmlocmap({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "USAGE: asmlocmap [options] <object file> <IR file> <instruction offset>\n\n"
            "OPTIONS:\n\n"
            "Generic Options:\n\n"
            "  --help                       - Display available options (--help-hidden for more)\n"
            "  --help-list                  - Display list of available options (--help-list-hidden for more)\n"
            "  --version                    - Display the version of this program\n\n"
            "asmlocmap options:\n\n"
            "  --print-di-locations-in-json - Print the debug locations of the instruction as JSON\n"
            "  --print-instructions         - Print each debug location with its IR instructions (default on; "
            "-print-instructions=false turns it off)\n\n"
            "The instruction offset is a text-section offset in decimal, 0x hexadecimal, 0b binary or 0-prefixed "
            "octal. The object must be compiled from the IR file, both with debug information:\n"
            "  clang-19 -g -O2 -S -emit-llvm x.c -o x.ll\n"
            "  clang-19 -g -O2 -c x.ll -o x.o\n");
}

// The same offset, 47, in each radix: 0x2f and 0X2F are 2*16+15, 057 is 5*8+7, and 0b101111 is
// 32+8+4+2+1.
TEST(Asmlocmap, OffsetRadixesNameTheSameNode) {
  std::string expected;
  for (const char* offset : {"47", "0x2f", "0X2F", "057", "0b101111"}) {
    RunResult result = asmlocmap({fixture("nested.o"), fixture("nested.ll"), offset, "-print-di-locations-in-json"});
    EXPECT_EQ(result.status, 0) << offset;
    EXPECT_NE(result.out, "") << offset;
    // The first run's output becomes the reference. If that run printed nothing, the check above
    // already fails and the next run becomes the reference.
    if (expected.empty()) expected = result.out;
    EXPECT_EQ(result.out, expected) << offset;
  }
}

// The slot numbers are those of the module as read: the input file's own
// numbering names the location of the symbolizer's innermost frame.
TEST(Asmlocmap, JsonAloneIsTheObjectAndANewline) {
  // Both flags are spelled out, so the default of either has no effect on the output.
  RunResult result = asmlocmap({fixture("nested.o"), fixture("nested.ll"), "0", "-print-instructions=false",
                                "-print-di-locations-in-json=true"});
  EXPECT_EQ(result.status, 0);
  // The slot number is taken from the output rather than fixed, and is then checked against the
  // fixture's own text.
  int slot = firstSlot(result.out);
  EXPECT_EQ(result.out, "{\n  \"DILocations\": [\n    \"!" + std::to_string(slot) + "\"\n  ]\n}\n");
  // The leading newline and the text after the number anchor the match to the start of a
  // definition, so !5 cannot match inside !15.
  std::string definition = "\n!" + std::to_string(slot) + " = !DILocation(line: 2, column: 44, ";
  EXPECT_NE(readFile(fixture("nested.ll")).find(definition), std::string::npos);
}

TEST(Asmlocmap, ListingFollowsTheJsonWithTheSameSlotNumbers) {
  RunResult result = asmlocmap({fixture("nested.o"), fixture("nested.ll"), "0x2f", "-print-di-locations-in-json"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  std::string slot = std::to_string(firstSlot(result.out));
  // The [^\n]* parts skip the directory before nested.c, and %[0-9]+ accepts any value numbering.
  // The slot must be the same in the JSON and in the instruction's !dbg, and the anchors rule out
  // any further lines.
  llvm::Regex expected("^\\{\n  \"DILocations\": \\[\n    \"!" + slot +
                       "\"\n  \\]\n\\}\n"
                       "[^\n]*nested.c:2:44 in square, inlined at [^\n]*nested.c:24:16 in twice\n"
                       "  %[0-9]+ = mul nsw i32 %[0-9]+, %[0-9]+, !dbg !" +
                       slot + "\n$");
  EXPECT_TRUE(expected.match(result.out)) << result.out;
}

// Debug records carry locations too, but produce no code: never listed.
TEST(Asmlocmap, ListingHoldsOnlyInstructions) {
  // At offset 2 of the loop fixture, the listing must include a conditional branch and no debug
  // record.
  RunResult result = asmlocmap({fixture("loop.o"), fixture("loop.ll"), "0x2"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("  br i1 "), std::string::npos);
  EXPECT_EQ(result.out.find("#dbg_"), std::string::npos);
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // Lines without the two-space indent are location headings, and each must name the loop's line
    // and column.
    if (!line.starts_with("  ")) {
      EXPECT_NE(line.find("loop.c:4:3 in loop_sum"), std::string::npos) << line;
    }
  }
}

// Bitcode reads like text; debug intrinsics are read as debug records, so
// older producers' modules list the same instructions.
TEST(Asmlocmap, ModuleFormsGiveTheSameAnswer) {
  // Each pair is a fixture name and another form of its module. The reference run uses the name's
  // .ll file, and both runs use offset 2.
  const std::pair<const char*, const char*> forms[] = {{"nested", "nested.bc"}, {"loop", "loop_intrinsics.ll"}};
  for (const auto& [name, form] : forms) {
    std::string object = fixture(std::string(name) + ".o");
    RunResult reference = asmlocmap({object, fixture(std::string(name) + ".ll"), "2", "-print-di-locations-in-json"});
    RunResult result = asmlocmap({object, fixture(form), "2", "-print-di-locations-in-json"});
    EXPECT_EQ(result.status, 0) << form;
    EXPECT_NE(result.out, "") << form;
    EXPECT_EQ(result.out, reference.out) << form;
    // Intrinsic calls are turned into debug records when read, so none of their names may be
    // printed.
    EXPECT_EQ(result.out.find("llvm.dbg"), std::string::npos) << form;
  }
}

// With instructions turned off and no JSON asked for, there is nothing to print, and a successful
// run must be silent on both streams.
TEST(Asmlocmap, WithoutFlagsASuccessfulRunPrintsNothing) {
  RunResult result = asmlocmap({fixture("nested.o"), fixture("nested.ll"), "0", "-print-instructions=false"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

// Offset 4 of the Mach-O fixture must resolve to the inlined square location, which requires
// finding its text section under Mach-O naming.
TEST(Asmlocmap, MachOTextSectionIsFound) {
  RunResult result = asmlocmap({fixture("nested_macho.o"), fixture("nested_macho.ll"), "4"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("2:44 in square, inlined at "), std::string::npos) << result.out;
}

// C++: the frames name "perimeter", the IR "_ZN8geometry9perimeterE...". The
// function whose debug info carries the name is taken, and of two overloads
// the one the frames lead into.
TEST(Asmlocmap, ShortCppNamesFindTheirMangledFunction) {
  // Where the second overload is defined in the fixture's text. An instruction line found after
  // this point is counted as belonging to that overload.
  std::string module = readFile(fixture("shapes.ll"));
  size_t secondOverload = module.find("@_ZN8geometry9perimeterEi(");
  ASSERT_NE(secondOverload, std::string::npos);
  for (const auto& [offset, inSecond] : {std::pair{"0", false}, std::pair{"0x35", true}}) {
    RunResult result = asmlocmap({fixture("shapes.o"), fixture("shapes.ll"), offset});
    EXPECT_EQ(result.status, 0) << offset << result.err;
    // The first line that starts with two spaces is the first listed instruction. The length
    // passed to substr keeps its newline, so the search in the module matches the line up to its
    // end.
    size_t instruction = result.out.find("\n  ");
    ASSERT_NE(instruction, std::string::npos) << offset;
    std::string line = result.out.substr(instruction + 1, result.out.find('\n', instruction + 1) - instruction);
    size_t where = module.find(line);
    ASSERT_NE(where, std::string::npos) << line;
    // Offset 0 must lead into the first overload and 0x35 into the second.
    EXPECT_EQ(where > secondOverload, inSecond) << offset;
  }
}

}  // namespace
