// ticklocmap as users run it: the annotated module, the tick warnings and
// every failure with its exact message and status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "llvm/AsmParser/Parser.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/SourceMgr.h"
#include "tool_test_support.hpp"

namespace {

using namespace locmap_test;

// Runs ticklocmap on the fixture's object, a scratch ticks file and the module, which is the
// fixture's .ll when `module` is empty. Each call rewrites the same scratch "ticks.csv".
RunResult ticklocmap(const std::string& fixtureName, const std::string& ticks, const std::string& module = "") {
  std::string ticksFile = scratchFile("ticks.csv", ticks);
  return run({tool("ticklocmap"), fixture(fixtureName + ".o"), ticksFile,
              module.empty() ? fixture(fixtureName + ".ll") : module});
}

// One annotated instruction: its function, its debug position and its prof_ticks count; the
// defaulted `==` lets whole vectors compare element by element.
struct Annotated {
  std::string function;
  unsigned line, column, discriminator;
  uint64_t ticks;
  bool operator==(const Annotated&) const = default;
};

// Lets gtest print mismatched values as "function line:column dN = ticks".
std::ostream& operator<<(std::ostream& out, const Annotated& a) {
  return out << a.function << ' ' << a.line << ':' << a.column << " d" << a.discriminator << " = " << a.ticks;
}

// Every instruction with "prof_ticks" in the printed module, read back by the
// IR parser so that "!dbg" and "prof_ticks" are resolved by the printed numbers.
std::vector<Annotated> annotatedInstructions(const std::string& printed) {
  llvm::LLVMContext context;
  llvm::SMDiagnostic error;
  std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(printed, error, context);
  // A parse failure is reported as a test failure, and an empty list is returned.
  EXPECT_TRUE(module) << error.getMessage().str();
  std::vector<Annotated> found;
  if (!module) return found;
  for (const llvm::Function& function : *module)
    for (const llvm::Instruction& instruction : llvm::instructions(function)) {
      // Only instructions that carry prof_ticks are collected.
      const llvm::MDNode* ticks = instruction.getMetadata("prof_ticks");
      if (!ticks) continue;
      const llvm::DILocation* at = instruction.getDebugLoc().get();
      // The count is operand 0 of the prof_ticks node, read zero-extended as 64 bits, so sums
      // above 2^32 come back whole.
      auto* value = llvm::mdconst::extract<llvm::ConstantInt>(ticks->getOperand(0));
      // Results come in function order and then instruction order, which is the order the expected
      // vectors use.
      found.push_back(
          {function.getName().str(), at->getLine(), at->getColumn(), at->getDiscriminator(), value->getZExtValue()});
    }
  return found;
}

struct FailureRow {
  const char* name;
  std::vector<std::string> args;
  std::string err;
};

// Each row runs ticklocmap with three positional arguments and needs status 1, exactly the given
// stderr, and nothing on stdout.
TEST(Ticklocmap, EveryFailureHasItsMessageAndStatusOne) {
  std::string nestedO = fixture("nested.o"), nestedLl = fixture("nested.ll");
  std::string broken = source("broken.ll"), unverifiable = source("unverifiable.ll");
  std::string program = tool("ticklocmap");
  std::string good = scratchFile("good.csv", "0,1\n");
  std::string thirdBad = scratchFile("third.csv", "0,1\n# comment\n16;5\n3,3\n");
  // 4294967296 is 2^32, one past the largest 32-bit offset.
  std::string wide = scratchFile("wide.csv", "4294967296,1\n");
  // The leading empty line makes the bad line number 2; "0x5" fails because counts must be
  // decimal.
  std::string hexTicks = scratchFile("hex.csv", "\n16,0x5\n");
  std::string nestedBytes = readFile(nestedO);
  // The first 200 bytes keep the ELF header but cut off the section header table it points to.
  std::string truncated = scratchFile("truncated.o", nestedBytes.substr(0, 200));
  uint64_t sectionTable = 0;  // e_shoff, past the 200 bytes kept
  // Eight bytes at 0x28 are e_shoff in a 64-bit ELF header; memcpy reads them in host byte order.
  std::memcpy(&sectionTable, nestedBytes.data() + 0x28, sizeof sectionTable);
  // A module with metadata is parsed with its metadata moved first; a parse
  // error still names the line of the file.
  std::string nestedText = readFile(nestedLl);
  // Index of the first line beginning "  ret "; the +1 skips the newline before it.
  size_t firstReturn = nestedText.find("\n  ret ") + 1;
  size_t badLine = size_t(std::count(nestedText.begin(), nestedText.begin() + firstReturn, '\n')) + 1;
  // Replaces that line with "  ret i32 %nosuch" and keeps everything from its newline on. "  ret
  // i32 " is 10 characters, so the error column is 11.
  std::string undefinedValue = scratchFile("undefined.ll", nestedText.substr(0, firstReturn) + "  ret i32 %nosuch" +
                                                               nestedText.substr(nestedText.find('\n', firstReturn)));
  char sectionTableText[32];
  // Formats the offset as lowercase 0x hex to match the reader's message.
  std::snprintf(sectionTableText, sizeof sectionTableText, "0x%llx", (unsigned long long)sectionTable);
  // Several rows fix the order of checks: an IR parse error is reported even when the object is
  // missing, the ticks file is opened before the IR file, and it is parsed before the object is
  // opened.
  const FailureRow rows[] = {
      {"IR file does not parse",
       {nestedO, good, broken},
       program + ": " + broken + ":4:3: error: expected value token\n  ret i32 %y\n  ^\n"},
      {"IR file with metadata does not parse",
       {nestedO, good, undefinedValue},
       program + ": " + undefinedValue + ":" + std::to_string(badLine) +
           ":11: error: use of undefined value '%nosuch'\n  ret i32 %nosuch\n          ^\n"},
      {"IR file does not parse, object missing: the module is named",
       {"/nonexistent.o", good, broken},
       program + ": " + broken + ":4:3: error: expected value token\n  ret i32 %y\n  ^\n"},
      {"IR file does not verify", {nestedO, good, unverifiable}, unverifiableMessage(program, unverifiable)},
      {"ticks file read before the IR file",
       {nestedO, "/nonexistent.csv", "/nonexistent.ll"},
       "Can't open profiler ticks file /nonexistent.csv\n"},
      {"IR file missing",
       {nestedO, good, "/nonexistent.ll"},
       program + ": /nonexistent.ll: error: Could not open input file: No such file or directory\n"},
      {"ticks file a directory", {nestedO, "/", nestedLl}, "Can't open profiler ticks file /\n"},
      {"third line bad, before the object is opened",
       {"/nonexistent.o", thirdBad, nestedLl},
       "Can't parse profiler ticks file " + thirdBad + ", line 3: 16;5\n"},
      {"offset above 32 bits",
       {nestedO, wide, nestedLl},
       "Can't parse profiler ticks file " + wide + ", line 1: 4294967296,1\n"},
      {"count not decimal",
       {nestedO, hexTicks, nestedLl},
       "Can't parse profiler ticks file " + hexTicks + ", line 2: 16,0x5\n"},
      {"object file missing",
       {"/nonexistent.o", good, nestedLl},
       "Can't open object file /nonexistent.o\nNo such file or directory\n"},
      {"not an object file",
       {nestedLl, good, nestedLl},
       "Can't read object file " + nestedLl + "\nThe file was not recognized as a valid object file\n"},
      {"truncated object",
       {truncated, good, nestedLl},
       "Can't read object file " + truncated +
           "\nsection header table goes past the end of the file: e_shoff = " + sectionTableText + "\n"},
      {"no text section", {fixture("notext.o"), good, nestedLl}, "Can't find text section!\n"},
      {"object without debug information",
       {fixture("nested_nodebug.o"), good, nestedLl},
       "Object file " + fixture("nested_nodebug.o") + " has no debug information: compile it with -g\n"},
  };
  for (const FailureRow& row : rows) {
    std::vector<std::string> argv = row.args;
    // The program path becomes argv[0] ahead of the row's three arguments.
    argv.insert(argv.begin(), program);
    RunResult result = run(argv);
    EXPECT_EQ(result.status, 1) << row.name;
    EXPECT_EQ(result.err, row.err) << row.name;
    EXPECT_EQ(result.out, "") << row.name;
  }
}

TEST(Ticklocmap, HelpEndsWithTheTicksFileFormat) {
  // --help exits with status 0 and prints the usage line first and the ticks file format last.
  RunResult result = run({tool("ticklocmap"), "--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out.starts_with("USAGE: ticklocmap [options] <object file> <profiler ticks file> <IR file>\n"));
  EXPECT_TRUE(result.out.ends_with(
      "  --version   - Display the version of this program\n\n"
      "Profiler ticks file should be a CSV file.  The first column in the file should be the offsets within "
      "the text section of the binary. The second column should contain the number of profiler ticks "
      "corresponding to each offset. \n"
      "Offsets are decimal, 0x hexadecimal, 0b binary or 0-prefixed octal; tick counts are decimal. Lines "
      "starting with '#' and empty lines are skipped, and the counts of an offset listed more than once are "
      "summed.\n"))
      << result.out;
}

TEST(Ticklocmap, NoTicksPrintTheModuleUnchanged) {
  // The ticks file holds only comments and empty lines, so no offset gets ticks.
  RunResult result = ticklocmap("nested", "# offset,ticks\n\n#\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The reference is the same module printed by the tool at LOCMAP_OPT with -S, so the output must
  // have no annotation and no other change.
  RunResult reference = run({LOCMAP_OPT, "-S", fixture("nested.ll"), "-o", "-"});
  EXPECT_EQ(result.out, reference.out);
}

// One run: the fixture base name, the ticks file text and every annotated instruction expected in
// the output.
struct TicksCase {
  const char* name;
  const char* fixture;
  const char* ticks;
  std::vector<Annotated> expected;
};

// Offsets 3 and 6 of nested.o both come from scaled's multiplication, whose
// location two instructions carry; 64 of loop.o from a line whose
// discriminator tells the vector body from the scalar loop.
TEST(Ticklocmap, TicksAreSummedPerLocationOnEveryCarrier) {
  // Worked sums: 3,3 and 6,4 give 7 on both carriers; 3,3 then 6,1 then 3,4 give 3+1+4 = 8; two
  // lines of 4000000000 at offset 47 give 8000000000, above 2^32.
  const TicksCase cases[] = {
      {"two offsets, one location", "nested", "3,3\n6,4\n", {{"outer", 9, 31, 0, 7}, {"outer", 9, 31, 0, 7}}},
      {"a repeated offset sums its counts",
       "nested",
       "3,3\n6,1\n3,4\n",
       {{"outer", 9, 31, 0, 8}, {"outer", 9, 31, 0, 8}}},
      {"offsets in hexadecimal", "nested", "0x3,3\n0x6,4\n", {{"outer", 9, 31, 0, 7}, {"outer", 9, 31, 0, 7}}},
      {"discriminator chooses among equal positions",
       "loop",
       "64,2\n",
       {{"loop_sum", 4, 39, 2052, 2},
        {"loop_sum", 4, 39, 2052, 2},
        {"loop_sum", 4, 39, 2052, 2},
        {"loop_sum", 4, 39, 2052, 2}}},
      {"C++ short name", "shapes", "53,9\n", {{"_ZN8geometry9perimeterEi", 12, 38, 0, 9}}},
      {"sums above 2^32 stay whole", "nested", "47,4000000000\n47,4000000000\n", {{"twice", 2, 44, 0, 8000000000u}}},
  };
  for (const TicksCase& c : cases) {
    RunResult result = ticklocmap(c.fixture, c.ticks);
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    // The whole list must match, so no other instruction may carry prof_ticks.
    EXPECT_EQ(annotatedInstructions(result.out), c.expected) << c.name;
  }
}

// Damaged debug information (the form of the compile unit's first attribute
// becomes one DWARF does not define): the reader's complaint ends the run
// instead of a module with every tick unmapped.
TEST(Ticklocmap, DamagedDebugInformationEndsTheRun) {
  std::string bytes = readFile(fixture("nested.o"));
  // The ASSERT stops the test if the byte pattern is not in the object.
  size_t producer = bytes.find(std::string("\x11\x01\x25\x25", 4));
  ASSERT_NE(producer, std::string::npos);
  // Only the fourth byte of the first match changes; the expected error reports that value at
  // offset 0xd of the unit.
  bytes[producer + 3] = '\x33';
  std::string damaged = scratchFile("flipped.o", bytes);
  // The damaged object goes through ticklocmap with ticks at offsets 0 and 3 and the fixture's
  // .ll.
  RunResult result = run({tool("ticklocmap"), damaged, scratchFile("ticks.csv", "0,1\n3,1\n"), fixture("nested.ll")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Can't read object file " + damaged +
                            "\nDWARF unit at offset 0x00000000 contains invalid FORM_* 0x33 at offset 0x0000000d\n");
  EXPECT_EQ(result.out, "");
}

TEST(Ticklocmap, UnmappedTicksAreWarnedAboutAndSummed) {
  // Offset 0 maps and offset 27 does not, so there is one warning for the 5 ticks at 27 and a
  // total of 5 of 10+5 = 15 ticks.
  RunResult result = ticklocmap("nested", "0,10\n27,5\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "Warning: Can't find debug location for offset = 27 with 5 ticks\n"
            "Warning: Can't find debug locations for 5 of 15 ticks\n");
  // Only offset 0's 10 ticks reach the module.
  EXPECT_EQ(annotatedInstructions(result.out), (std::vector<Annotated>{{"outer", 2, 44, 0, 10}}));
}

// The innermost frame at offset 0 has no node in this module; its caller's
// node holds a location at the caller frame's position and takes the ticks.
TEST(Ticklocmap, DeepestMatchingFrameTakesTheTicks) {
  // If the helper cannot rewrite the module it returns "", and `ticklocmap` then falls back to the
  // fixture's own nested.ll.
  RunResult result = ticklocmap("nested", "0,6\n", nestedWithoutInnermostNode());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(annotatedInstructions(result.out), (std::vector<Annotated>{{"outer", 5, 10, 0, 6}}));
}

// Ticks on every byte of every fixture: the printed module, debug records and
// renumbered metadata included, is valid IR. A module written with debug
// intrinsics comes out with debug records, as LLVM 19 reads it.
TEST(Ticklocmap, AnnotatedModulesVerify) {
  // Object fixture name paired with module file; the loop object is run once with loop.ll and once
  // with loop_intrinsics.ll, which is written with debug intrinsics.
  const std::pair<const char*, const char*> cases[] = {
      {"nested", "nested.ll"}, {"loop", "loop.ll"}, {"shapes", "shapes.ll"}, {"loop", "loop_intrinsics.ll"}};
  for (const auto& [name, module] : cases) {
    std::string ticks;
    // Every text offset gets offset % 7 + 1 ticks, a count from 1 to 7 that is never zero.
    for (uint64_t offset = 0; offset < textSize(fixture(std::string(name) + ".o")); ++offset)
      ticks += std::to_string(offset) + "," + std::to_string(offset % 7 + 1) + "\n";
    RunResult result = ticklocmap(name, ticks, fixture(module));
    EXPECT_EQ(result.status, 0) << module;
    // The output must hold prof_ticks, print debug records as "#dbg_value(" and have no dbg.value
    // intrinsic calls left.
    EXPECT_NE(result.out.find("!prof_ticks"), std::string::npos) << module;
    EXPECT_NE(result.out.find("#dbg_value("), std::string::npos) << module;
    EXPECT_EQ(result.out.find("call void @llvm.dbg.value"), std::string::npos) << module;
    std::string annotated = scratchFile(std::string(module) + ".annotated.ll", result.out);
    // The annotated text is written to a scratch file and checked by the verify pass with no
    // output; status 0 means it verified.
    RunResult verify = run({LOCMAP_OPT, "-passes=verify", "-disable-output", annotated});
    EXPECT_EQ(verify.status, 0) << module << ": " << verify.err;
  }
}

}  // namespace
