/*
 * Test helpers that build fixture, source and tool paths from compile-time directories, and read
 * and write files in a per-process scratch directory. `run` starts a program as a child process
 * with stdin, stdout and stderr redirected through scratch files and returns its exit status and
 * output. `symbolize` uses `run` to drive the symbolizer and parses its JSON lines into frames,
 * and `textSize` opens an object and measures its text section. `nestedWithoutInnermostNode`
 * combines `run`, `firstSlot` and regex edits to make a variant of the nested module, and
 * `unverifiableMessage` builds the expected verifier error text.
 */
#include "tool_test_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "llvm/ADT/StringExtras.h"
#include "llvm/Object/ObjectFile.h"
#include "llvm/Support/JSON.h"
#include "llvm/Support/Regex.h"
#include "offset_mapper.hpp"

// Passed to posix_spawn so children inherit the test process's environment.
extern char** environ;

namespace locmap_test {

namespace {

const std::filesystem::path& scratchDir() {
  // Created once, on first use, as a function-local static.
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "locmap_test.XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in the pattern's buffer to make a new unique directory.
    std::filesystem::path made = mkdtemp(pattern.data());
    // A static whose destructor runs at process exit and removes the directory with everything in
    // it.
    static struct Cleanup {
      std::filesystem::path path;
      ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{made};
    return made;
  }();
  return dir;
}

}  // namespace

std::string fixture(const std::string& name) { return std::string(LOCMAP_FIXTURES) + "/" + name; }
std::string source(const std::string& name) { return std::string(LOCMAP_SOURCES) + "/" + name; }
std::string tool(const std::string& name) { return std::string(LOCMAP_BIN) + "/" + name; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string scratchFile(const std::string& name, const std::string& content) {
  std::filesystem::path path = scratchDir() / name;
  // A reused name overwrites the earlier file, as the repeated "ticks.csv" does.
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

RunResult run(const std::vector<std::string>& argv, const std::string& input) {
  static int serial = 0;
  // The pid and a running count give each run its own in, out and err files.
  std::string tag = std::to_string(getpid()) + "." + std::to_string(serial++);
  std::string in = scratchFile("in." + tag, input);
  std::string out = (scratchDir() / ("out." + tag)).string();
  std::string err = (scratchDir() / ("err." + tag)).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads fd 0 from the input file and writes fds 1 and 2 to fresh files, which are read
  // back after it exits.
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  RunResult result;
  pid_t pid = 0;
  // args[0] is used as a path as given, with no PATH search.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that did not exit normally, such as one ended by a signal, reports -1 rather than an
    // exit code.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = readFile(out);
  result.err = readFile(err);
  return result;
}

std::vector<std::vector<SymbolizerFrame>> symbolize(const std::string& object, const std::vector<uint64_t>& offsets) {
  std::string addresses;
  // One address per line in 0x hex; for example, offset 32 is sent as 0x20.
  for (uint64_t offset : offsets) addresses += "0x" + llvm::utohexstr(offset) + "\n";
  RunResult result =
      run({LOCMAP_SYMBOLIZER, "--inlining", "-f=short", "--output-style=JSON", "--obj=" + object}, addresses);
  std::vector<std::vector<SymbolizerFrame>> all;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(line);
    // Lines that are not JSON are skipped, so the result can be shorter than `offsets`.
    if (!parsed) {
      llvm::consumeError(parsed.takeError());
      continue;
    }
    std::vector<SymbolizerFrame>& frames = all.emplace_back();
    const llvm::json::Array* symbols = parsed->getAsObject()->getArray("Symbol");
    // An address with no "Symbol" array gives an empty frame list.
    for (const llvm::json::Value& symbol : symbols ? *symbols : llvm::json::Array()) {
      const llvm::json::Object& frame = *symbol.getAsObject();
      // Missing fields default to an empty name and zeros.
      frames.push_back(
          {frame.getString("FunctionName").value_or("").str(), uint32_t(frame.getInteger("Line").value_or(0)),
           uint32_t(frame.getInteger("Column").value_or(0)), uint32_t(frame.getInteger("Discriminator").value_or(0))});
    }
  }
  return all;
}

uint64_t textSize(const std::string& object) {
  auto binary = llvm::cantFail(llvm::object::ObjectFile::createObjectFile(object));
  return locmap::findTextSection(*binary.getBinary())->getSize();
}

}  // namespace locmap_test

namespace locmap_test {

// The number of the first "!N" in the text, or -1 when there is none.
int firstSlot(const std::string& text) {
  llvm::SmallVector<llvm::StringRef, 2> found;
  if (!llvm::Regex("!([0-9]+)").match(text, &found)) return -1;
  return std::stoi(found[1].str());
}

std::string nestedWithoutInnermostNode() {
  std::string module = readFile(fixture("nested.ll"));
  // Runs asmlocmap at offset 0 printing only locations as JSON; the first slot in its output is
  // taken as the innermost location's slot.
  RunResult json = run({tool("asmlocmap"), fixture("nested.o"), fixture("nested.ll"), "0",
                        "-print-di-locations-in-json", "-print-instructions=false"});
  std::string slot = "!" + std::to_string(firstSlot(json.out));
  llvm::SmallVector<llvm::StringRef, 2> innermost;
  llvm::Regex innermostLine("\n" + slot +
                            " = !DILocation\\(line: 2, column: 44, scope: ![0-9]+, inlinedAt: (![0-9]+)\\)");
  if (!innermostLine.match(module, &innermost)) return "";
  llvm::SmallVector<llvm::StringRef, 2> callSite;
  llvm::Regex callSiteLine("\n" + innermost[1].str() + " = distinct (!DILocation\\(line: 5, column: 10, [^)]*\\))");
  if (!callSiteLine.match(module, &callSite)) return "";
  size_t position = innermost[0].data() - module.data();
  size_t length = innermost[0].size();
  module.replace(position, length, "\n" + slot + " = " + callSite[1].str());
  return scratchFile("nested_moved.ll", module);
}

}  // namespace locmap_test

namespace locmap_test {

// Expected stderr when the verifier rejects unverifiable.ll: the dominance failure with its two
// instructions, then the program- and path-prefixed abort line.
std::string unverifiableMessage(const std::string& program, const std::string& path) {
  return "Instruction does not dominate all uses!\n  %z = add i32 %x, 1\n  %y = add i32 %z, 1\n" + program + ": " +
         path + ": error: Broken module found, compilation aborted!\n";
}

}  // namespace locmap_test
