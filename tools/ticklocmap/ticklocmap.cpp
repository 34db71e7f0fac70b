// ticklocmap: sums profiler ticks per IR debug location and prints the IR
// module with each sum attached to its instructions as "prof_ticks".
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/InitLLVM.h"
#include "llvm/Support/raw_ostream.h"
#include "frames_reader.hpp"
#include "huge_page_heap.hpp"
#include "offset_mapper.hpp"
#include "tick_mapper.hpp"
#include "ticks_file.hpp"
#include "tool_inputs.hpp"

using namespace llvm;

static cl::OptionCategory toolCategory("ticklocmap options");
static cl::opt<std::string> objectPath(cl::Positional, cl::Required, cl::desc("<object file>"), cl::cat(toolCategory));
static cl::opt<std::string> ticksPath(cl::Positional, cl::Required, cl::desc("<profiler ticks file>"),
                                      cl::cat(toolCategory));
static cl::opt<std::string> irPath(cl::Positional, cl::Required, cl::desc("<IR file>"), cl::cat(toolCategory));
static cl::extrahelp ticksHelp(
    "\nProfiler ticks file should be a CSV file.  The first column in the file should be the offsets "
    "within the text section of the binary. The second column should contain the number of profiler "
    "ticks corresponding to each offset. \n"
    "Offsets are decimal, 0x hexadecimal, 0b binary or 0-prefixed octal; tick counts are decimal. Lines "
    "starting with '#' and empty lines are skipped, and the counts of an offset listed more than once are "
    "summed.\n");

static bool readTicks(const std::string& path, locmap::TicksTable& ticks) {
  locmap::TicksParseError error;
  if (locmap::readTicksFile(path, ticks, error)) return true;
  if (error.lineNumber == 0)
    errs() << "Can't open profiler ticks file " << path << '\n';
  else
    errs() << "Can't parse profiler ticks file " << path << ", line " << error.lineNumber << ": " << error.lineText
           << '\n';
  return false;
}

// Sums the ticks per location from the object's frames; none after
// reporting an object that cannot be read or a module without debug
// information.
static std::optional<locmap::LocationTicks> sumTicks(const locmap::TicksTable& ticks, locmap::FramesReader& reader,
                                                     const Module& module) {
  std::optional<locmap::FramesTable> frames = reader.finish();
  if (!frames) return std::nullopt;
  std::unique_ptr<locmap::TreeMatcher> trees = locmap::TreeMatcher::create(module);
  if (!trees) return std::nullopt;
  // One warning per unmapped offset: buffered, or each line costs several
  // writes.
  std::string warningText;
  raw_string_ostream warnings(warningText);
  locmap::LocationTicks sums = locmap::mapTicks(*trees, *frames, ticks, warnings);
  errs() << warnings.str();
  return sums;
}

int main(int argc, char** argv) {
  // Room for the module of a large profile, its inline trees and its printing.
  locmap::backHeapWithHugePages(size_t(128) << 20);
  InitLLVM init(argc, argv);
  cl::HideUnrelatedOptions(toolCategory);
  cl::ParseCommandLineOptions(argc, argv, "");

  // The ticks first: a bad line is reported before anything else is read.
  locmap::TicksTable ticks;
  if (!readTicks(ticksPath, ticks)) return 1;
  locmap::FramesReader frames(objectPath, ticks);
  // The context and module are left to the end of the process (held by
  // statics, so leak checkers see them reachable): taking a large module
  // apart costs about as long as printing it.
  static locmap::ParsedModule* parsed = new locmap::ParsedModule(locmap::readModule(irPath, argv[0]));
  Module* module = parsed->module.get();
  if (!module) return 1;
  std::optional<locmap::LocationTicks> sums = sumTicks(ticks, frames, *module);
  if (!sums) return 1;
  locmap::annotateModule(*module, *sums);
  module->print(outs(), nullptr, /*ShouldPreserveUseListOrder=*/false);
  return 0;
}
