/*
 * Reports one inline tree node two ways. The first is a JSON array of the node's locations, each
 * printed as an operand through the shared slot tracker and passed through fixUTF8. The second is
 * a listing that scans every instruction of the module and groups the instructions by the node
 * location each carries.
 */
#include "location_report.hpp"

#include "llvm/ADT/MapVector.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/ModuleSlotTracker.h"
#include "llvm/Support/FormattedStream.h"
#include "llvm/Support/JSON.h"

namespace locmap {

void printLocationsJson(const quovell::InlineTreeNode& node, llvm::ModuleSlotTracker& slots, llvm::raw_ostream& out) {
  llvm::json::OStream json(out, 2);
  json.object([&] {
    json.attributeArray("DILocations", [&] {
      for (const llvm::DILocation* location : node.locations) {
        std::string operand;
        llvm::raw_string_ostream text(operand);
        location->printAsOperand(text, slots);
        json.value(llvm::json::fixUTF8(text.str()));
      }
    });
  });
  out << '\n';
}

void printLocationListing(const llvm::Module& module, const quovell::InlineTreeNode& node,
                          llvm::ModuleSlotTracker& slots, llvm::raw_ostream& out) {
  // The map keeps locations in the order the scan first meets them, not the order in
  // node.locations. A location that no instruction carries is not listed.
  llvm::MapVector<const llvm::DILocation*, std::vector<const llvm::Instruction*>> carriers;
  for (const llvm::Function& function : module)
    for (const llvm::Instruction& instruction : llvm::instructions(function))
      if (const llvm::DILocation* location = instruction.getDebugLoc().get();
          location && node.locations.contains(location))
        carriers[location].push_back(&instruction);
  for (const auto& [location, instructions] : carriers) {
    {
      // The formatted stream wraps out only inside this scope and is flushed there, so its
      // buffered text lands before instructions are written to out directly.
      llvm::formatted_raw_ostream formatted(out);
      quovell::printDebugLocation("", const_cast<llvm::DILocation*>(location), formatted);
      formatted.flush();
    }
    for (const llvm::Instruction* instruction : instructions) {
      instruction->print(out, slots);
      out << '\n';
    }
  }
}

}  // namespace locmap
