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
#include "ticks_file.hpp"
#include "tool_inputs.hpp"

using namespace llvm;

// Every option is in this category, so HideUnrelatedOptions in main leaves only these in -help.
static cl::OptionCategory toolCategory("asmlocmap options");
static cl::opt<std::string> objectPath(cl::Positional, cl::Required, cl::desc("<object file>"), cl::cat(toolCategory));
static cl::opt<std::string> irPath(cl::Positional, cl::Required, cl::desc("<IR file>"), cl::cat(toolCategory));
// The offset is kept as text and parsed in mapOffset after the object is opened, so a problem with
// the object is reported before a bad offset.
static cl::opt<std::string> offsetText(cl::Positional, cl::Required, cl::desc("<instruction offset>"),
                                       cl::cat(toolCategory));
static cl::extrahelp inputsHelp(
    "\nThe instruction offset is a text-section offset in decimal, 0x hexadecimal, 0b binary or 0-prefixed "
    "octal. The object must be compiled from the IR file, both with debug information:\n"
    "  clang-19 -g -O2 -S -emit-llvm x.c -o x.ll\n"
    "  clang-19 -g -O2 -c x.ll -o x.o\n");
// The two output options are independent: JSON comes first when both are on, and nothing is
// printed when both are off.
static cl::opt<bool> printJson("print-di-locations-in-json", cl::init(false),
                               cl::desc("Print the debug locations of the instruction as JSON"), cl::cat(toolCategory));
static cl::opt<bool> printInstructions("print-instructions", cl::init(true),
                                       cl::desc("Print each debug location with its IR instructions (default on; "
                                                "-print-instructions=false turns it off)"),
                                       cl::cat(toolCategory));

// The node lives in the mapper's trees and the mapper reads the object, so
// the three travel together (members go in reverse order: mapper, then object).
struct OffsetMapping {
  std::unique_ptr<object::OwningBinary<object::ObjectFile>> object;
  std::unique_ptr<locmap::OffsetMapper> mapper;
  const quovell::InlineTreeNode* node = nullptr;
};

// The node of the offset's instruction; none after reporting why.
static std::optional<OffsetMapping> mapOffset(const Module& module) {
  // The guard is held until mapOffset returns, so it spans every read of the object below,
  // including the node lookup and the debug-info check.
  locmap::ObjectReadGuard reading(objectPath);
  OffsetMapping mapping;
  mapping.object = locmap::openObject(objectPath);
  if (!mapping.object) return std::nullopt;
  std::optional<uint32_t> offset = locmap::parseOffset(offsetText);
  if (!offset) {
    errs() << "Can't parse the offset \"" << offsetText
           << "\": give a text-section offset in decimal, 0x hexadecimal, 0b binary or 0-prefixed octal, "
              "below 2^32\n";
    return std::nullopt;
  }
  mapping.mapper = locmap::OffsetMapper::create(*mapping.object->getBinary(), module);
  if (!mapping.mapper) return std::nullopt;
  // The node is looked up before the debug-info error is checked. Damage found during the lookup
  // therefore fails the run even when a node came back, and it takes precedence over the "can't
  // find" message.
  mapping.node = mapping.mapper->nodeAt(*offset);
  if (locmap::reportDamagedDebugInfo(mapping.mapper->debugInfoError(), objectPath)) return std::nullopt;
  if (!mapping.node) {
    errs() << "Can't find inline tree node for offset = " << *offset << '\n'
           << mapping.mapper->whyUnmapped(*offset) << '\n';
    return std::nullopt;
  }
  // The mapping is returned whole, so node still points into trees owned by the mapper that
  // travels with it.
  return mapping;
}

int main(int argc, char** argv) {
  InitLLVM init(argc, argv);
  cl::HideUnrelatedOptions(toolCategory);
  cl::ParseCommandLineOptions(argc, argv, "");

  locmap::ParsedModule parsed = locmap::readModule(irPath, argv[0]);
  // This is a reference into parsed, which lives to the end of main. Because mapping is declared
  // later, mapping is destroyed before the module.
  std::unique_ptr<Module>& module = parsed.module;
  if (!module) return 1;
  std::optional<OffsetMapping> mapping = mapOffset(*module);
  if (!mapping) return 1;
  const quovell::InlineTreeNode* node = mapping->node;
  // The tracker numbers metadata from the module as read, so the "!N" operands match the input
  // file.
  ModuleSlotTracker slots(module.get());
  if (printJson) locmap::printLocationsJson(*node, slots, outs());
  if (printInstructions) locmap::printLocationListing(*module, *node, slots, outs());
  // The exit status is 0 whenever a node was found, whatever the options printed.
  return 0;
}
