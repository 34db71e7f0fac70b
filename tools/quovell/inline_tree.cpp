/*
 * Builds a tree of where a function's code was inlined from its instructions' debug locations, and
 * prints a location together with its chain of call sites. collectInlineTree visits each
 * instruction, and addLocation turns the instruction's location and its inlinedAt chain into one
 * path down from the root. That path starts at the outermost call site, and childFor finds or
 * creates each node along it. The location is then recorded at the last node. Each node owns its
 * children through unique pointers, so the whole tree is freed when the root is freed.
 */
#include "quovell/inline_tree.hpp"

#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/Support/FormattedStream.h"

namespace quovell {

namespace {

const llvm::DISubprogram* subprogramOf(const llvm::DILocation* location) {
  // A null location gives a null subprogram; a non-null location must have a scope, because it is
  // dereferenced.
  return location ? location->getScope()->getSubprogram() : nullptr;
}

// The child of `parent` for `location`'s position and subprogram, created on first use.
// Nodes are told apart by subprogram identity; walkers compare names.
InlineTreeNode& childFor(InlineTreeNode& parent, const llvm::DILocation* location) {
  uint64_t key = InlineTreeNode::makeKey(location->getLine(), location->getColumn());
  const llvm::DISubprogram* subprogram = subprogramOf(location);
  for (auto& child : parent.children)
    if (child->key == key && subprogramOf(child->location) == subprogram) return *child;
  auto& child = parent.children.emplace_back(std::make_unique<InlineTreeNode>());
  child->key = key;
  child->location = location;
  return *child;
}

void addLocation(InlineTreeNode& root, const llvm::DILocation* location) {
  llvm::SmallVector<const llvm::DILocation*, 8> chain;
  // The chain runs from the innermost location out to the outermost call site. Walking it in
  // reverse puts outer call sites nearer the root.
  for (const llvm::DILocation* at = location; at; at = at->getInlinedAt()) chain.push_back(at);
  InlineTreeNode* node = &root;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) node = &childFor(*node, *it);
  // A set vector ignores a location it already holds, so many instructions sharing one location
  // record it only once.
  node->locations.insert(location);
}

}  // namespace

llvm::StringRef InlineTreeNode::subprogramName() const {
  const llvm::DISubprogram* subprogram = subprogramOf(location);
  return subprogram ? subprogram->getName() : llvm::StringRef();
}

std::unique_ptr<InlineTreeNode> collectInlineTree(const llvm::Function* function) {
  auto root = std::make_unique<InlineTreeNode>();
  // Debug records are not instructions: they produce no code, so their
  // locations never become nodes.
  for (const llvm::Instruction& instruction : llvm::instructions(function))
    if (const llvm::DILocation* location = instruction.getDebugLoc().get()) addLocation(*root, location);
  return root;
}

void printDebugLocation(llvm::StringRef prefix, llvm::DILocation* location, llvm::formatted_raw_ostream& out) {
  out << prefix;
  const char* separator = "";
  // Frames are printed innermost first, each followed by the call site that inlined it.
  for (const llvm::DILocation* at = location; at; at = at->getInlinedAt()) {
    out << separator << at->getFilename() << ':' << at->getLine() << ':' << at->getColumn();
    if (const llvm::DISubprogram* subprogram = subprogramOf(at)) out << " in " << subprogram->getName();
    if (unsigned discriminator = at->getDiscriminator()) out << " (discriminator " << discriminator << ')';
    separator = ", inlined at ";
  }
  out << '\n';
}

}  // namespace quovell
