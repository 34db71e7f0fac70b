// What asmlocmap prints for a node: its locations as JSON slot numbers and the
// IR instructions that carry each location. Both use one slot tracker of the
// module as read, so the numbers agree with each other and with the input.
#pragma once

#include "quovell/inline_tree.hpp"

namespace llvm {
class Module;
class ModuleSlotTracker;
class raw_ostream;
}  // namespace llvm

namespace locmap {

// {"DILocations": ["!N", ...]} with an indentation of 2, then a newline.
void printLocationsJson(const quovell::InlineTreeNode& node, llvm::ModuleSlotTracker& slots, llvm::raw_ostream& out);

// Each location of the node that some instruction carries, then those
// instructions in module order, one per line. Debug records are not listed:
// they produce no code, so no offset can come from them.
void printLocationListing(const llvm::Module& module, const quovell::InlineTreeNode& node,
                          llvm::ModuleSlotTracker& slots, llvm::raw_ostream& out);

}  // namespace locmap
