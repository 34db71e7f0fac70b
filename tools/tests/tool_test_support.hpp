// Helpers for the tools' tests: fixture paths, running a program and capturing
// its output, scratch files, and the symbolizer's frames for the cross-check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace locmap_test {

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

std::string fixture(const std::string& name);  // a built fixture (.ll, .o)
std::string source(const std::string& name);   // a fixture source in the repository
std::string tool(const std::string& name);     // asmlocmap or ticklocmap
std::string readFile(const std::string& path);

// Runs `argv` with standard input from `input`, capturing both outputs.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "");

// A file holding `content` in a directory removed at process exit.
std::string scratchFile(const std::string& name, const std::string& content);

struct SymbolizerFrame {
  std::string function;
  uint32_t line = 0;
  uint32_t column = 0;
  uint32_t discriminator = 0;
};

// llvm-symbolizer's inlining frames (innermost first) for each offset of the
// object's text section, in one run.
std::vector<std::vector<SymbolizerFrame>> symbolize(const std::string& object, const std::vector<uint64_t>& offsets);

// Size of the object's text section.
uint64_t textSize(const std::string& object);

}  // namespace locmap_test

namespace locmap_test {

// nested.ll with the location of the instruction at text offset 0 (square,
// inlined through sum_of_squares and scaled into outer) moved to its call
// site in sum_of_squares: the innermost frame at offset 0 then has no node,
// while its caller's node holds a location at the caller frame's position.
std::string nestedWithoutInnermostNode();

// The slot number N of the first "!N" in `text`, or -1.
int firstSlot(const std::string& text);

}  // namespace locmap_test

namespace locmap_test {

// What a tool prints for unverifiable.ll: the verifier's finding, then the
// reader's error under the tool's name.
std::string unverifiableMessage(const std::string& program, const std::string& path);

}  // namespace locmap_test
