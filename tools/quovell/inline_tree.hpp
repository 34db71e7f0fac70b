// Inline trees of IR functions and a readable form of debug locations: the two
// entry points the tools expect from the compiler library, written for stock LLVM.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "llvm/ADT/SetVector.h"
#include "llvm/ADT/StringRef.h"

namespace llvm {
class DILocation;
class Function;
class formatted_raw_ostream;
}  // namespace llvm

namespace quovell {

// One source position of a function's code in one inlining context. The root
// stands for the function itself; a child holds the code inlined at (or the
// code of) its parent's position.
struct InlineTreeNode {
  // Line in the low 32 bits, column in the high 32 bits.
  uint64_t key = 0;
  // A location of this node's code: its scope's subprogram names the node's function.
  const llvm::DILocation* location = nullptr;
  // The IR locations that end at this node, in module order of first use.
  // Most nodes hold one or two, found by a scan: a hash set for each would
  // make a function's tree several times the size of its code.
  llvm::SmallSetVector<const llvm::DILocation*, 2> locations;
  std::vector<std::unique_ptr<InlineTreeNode>> children;

  static uint64_t makeKey(uint32_t line, uint32_t column) { return uint64_t(line) | (uint64_t(column) << 32); }
  // Name of the subprogram of the node's code; empty for the root or a nameless one.
  llvm::StringRef subprogramName() const;
};

// Builds the tree of every instruction location of `function` from each
// location's inlinedAt chain. The caller owns the result.
std::unique_ptr<InlineTreeNode> collectInlineTree(const llvm::Function* function);

// Writes "file:line:column in function", the discriminator when there is one
// and every inlining call site, after `prefix`, ending with a newline.
void printDebugLocation(llvm::StringRef prefix, llvm::DILocation* location, llvm::formatted_raw_ostream& out);

}  // namespace quovell
