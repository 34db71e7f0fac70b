// asmlocmap: which IR debug locations, and which IR instructions, the machine
// instruction at one text-section offset of an object file came from.
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/ModuleSlotTracker.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/InitLLVM.h"
#include "llvm/Support/raw_ostream.h"
#include "location_report.hpp"
#include "object_read_guard.hpp"
#include "offset_mapper.hpp"
#include "tool_inputs.hpp"

using namespace llvm;

static cl::OptionCategory toolCategory("asmlocmap options");
static cl::opt<std::string> objectPath(cl::Positional, cl::Required, cl::desc("<object file>"),
                                       cl::cat(toolCategory));
static cl::opt<std::string> irPath(cl::Positional, cl::Required, cl::desc("<IR file>"),
                                   cl::cat(toolCategory));
static cl::opt<std::string> offsetText(cl::Positional, cl::init(""), cl::desc("<instruction offset>"),
                                       cl::cat(toolCategory));
// Outside the tool's category, so the help listing hides them.
static cl::opt<bool> printJson("print-di-locations-in-json", cl::init(false),
                               cl::desc("Print the debug locations of the node as JSON"));
static cl::opt<bool> printInstructions("print-instructions", cl::init(true),
                                       cl::desc("Print each debug location with its IR instructions"));

int main(int argc, char** argv) {
  InitLLVM init(argc, argv);
  cl::HideUnrelatedOptions(toolCategory);
  cl::ParseCommandLineOptions(argc, argv, "");

  LLVMContext context;
  std::unique_ptr<Module> module = locmap::readModule(irPath, context, argv[0]);
  if (!module)
    return 1;
  std::unique_ptr<object::OwningBinary<object::ObjectFile>> object;
  std::unique_ptr<locmap::OffsetMapper> mapper;
  const quovell::InlineTreeNode* node = nullptr;
  {
    locmap::ObjectReadGuard reading(objectPath);
    object = locmap::openObject(objectPath);
    if (!object)
      return 1;
    std::optional<uint32_t> offset = locmap::parseOffset(offsetText);
    if (!offset) {
      errs() << "Can't parse the offset " << offsetText << '\n';
      return 1;
    }
    mapper = locmap::OffsetMapper::create(*object->getBinary(), *module);
    if (!mapper)
      return 1;
    node = mapper->nodeAt(*offset);
    if (!node) {
      errs() << "Can't find inline tree node for offset = " << *offset << '\n';
      return 1;
    }
  }
  ModuleSlotTracker slots(module.get());
  if (printJson)
    locmap::printLocationsJson(*node, slots, outs());
  if (printInstructions)
    locmap::printLocationListing(*module, *node, slots, outs());
  return 0;
}
