// ticklocmap: sums profiler ticks per IR debug location and prints the IR
// module with each sum attached to its instructions as "prof_ticks".
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/InitLLVM.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/raw_ostream.h"
#include <unistd.h>
#include "object_read_guard.hpp"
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
    "ticks corresponding to each offset. \n");

static bool readTicks(StringRef path, locmap::TicksTable& ticks) {
  ErrorOr<std::unique_ptr<MemoryBuffer>> file =
      MemoryBuffer::getFile(path, /*IsText=*/false, /*RequiresNullTerminator=*/false);
  if (!file) {
    errs() << "Can't open profiler ticks file " << path << '\n';
    return false;
  }
  locmap::TicksParseError error;
  if (!locmap::parseTicks((*file)->getBuffer(), ticks, error)) {
    errs() << "Can't parse profiler ticks file at line:\n" << error.lineIndex << " : " << error.lineText << '\n';
    return false;
  }
  return true;
}

// Sums the ticks per location from the object's debug information; none
// after reporting an object that cannot be read.
static std::optional<locmap::LocationTicks> sumTicksFromObject(const locmap::TicksTable& ticks, const Module& module) {
  locmap::ObjectReadGuard reading(objectPath);
  auto object = locmap::openObject(objectPath);
  if (!object) return std::nullopt;
  auto mapper = locmap::OffsetMapper::create(*object->getBinary(), module);
  if (!mapper) return std::nullopt;
  // One warning per unmapped offset: buffered, or each line costs several writes.
  raw_fd_ostream warnings(STDERR_FILENO, /*shouldClose=*/false, /*unbuffered=*/false);
  return locmap::mapTicks(*mapper, ticks, warnings);
}

int main(int argc, char** argv) {
  InitLLVM init(argc, argv);
  cl::HideUnrelatedOptions(toolCategory);
  cl::ParseCommandLineOptions(argc, argv, "");

  LLVMContext context;
  std::unique_ptr<Module> module = locmap::readModule(irPath, context, argv[0]);
  if (!module) return 1;
  locmap::TicksTable ticks;
  if (!readTicks(ticksPath, ticks)) return 1;
  std::optional<locmap::LocationTicks> sums = sumTicksFromObject(ticks, *module);
  if (!sums) return 1;
  locmap::annotateModule(*module, *sums);
  module->print(outs(), nullptr, /*ShouldPreserveUseListOrder=*/false);
  return 0;
}
