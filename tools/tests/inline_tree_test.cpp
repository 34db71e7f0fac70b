// The inline tree of a function: every instruction location sits at the end
// of the path its inlinedAt chain spells, one node per call site.
#include <gtest/gtest.h>

#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/FormattedStream.h"
#include "quovell/inline_tree.hpp"
#include "tool_inputs.hpp"
#include "tool_test_support.hpp"

namespace {

using quovell::InlineTreeNode;

// Returns the child whose key is built from the location's line and column and whose subprogram
// has the location's scope's name, or null when there is none. Both checks are needed because the
// key alone holds no function.
const InlineTreeNode* childAt(const InlineTreeNode& node, const llvm::DILocation* at) {
  for (const auto& child : node.children)
    if (child->key == InlineTreeNode::makeKey(at->getLine(), at->getColumn()) &&
        child->subprogramName() == at->getScope()->getSubprogram()->getName())
      return child.get();
  return nullptr;
}

// `parsed` owns the context and module for the whole test, and `module` only points into it. An
// assertion failure in SetUp ends the test before its body runs.
class InlineTree : public ::testing::Test {
 protected:
  void SetUp() override {
    parsed = locmap::readModule(locmap_test::fixture("nested.ll"), "test");
    module = parsed.module.get();
    ASSERT_TRUE(module);
  }
  locmap::ParsedModule parsed;
  llvm::Module* module = nullptr;
};

// The chain is collected innermost first and walked from the end, so the walk starts at the
// outermost call site, under the unnamed root. The walk stops early when a child is missing,
// leaving the node null.
TEST_F(InlineTree, EveryLocationEndsTheWalkOfItsInliningChain) {
  for (const llvm::Function& function : *module) {
    if (function.isDeclaration()) continue;
    std::unique_ptr<InlineTreeNode> root = quovell::collectInlineTree(&function);
    EXPECT_EQ(root->subprogramName(), "");
    for (const llvm::Instruction& instruction : llvm::instructions(function)) {
      const llvm::DILocation* location = instruction.getDebugLoc().get();
      if (!location) continue;
      llvm::SmallVector<const llvm::DILocation*> chain;
      for (const llvm::DILocation* at = location; at; at = at->getInlinedAt()) chain.push_back(at);
      const InlineTreeNode* node = root.get();
      for (auto it = chain.rbegin(); node && it != chain.rend(); ++it) node = childAt(*node, *it);
      ASSERT_TRUE(node) << function.getName().str();
      EXPECT_TRUE(node->locations.contains(location));
    }
  }
}

// Each square node sits two levels down. A bool added to an int counts as 1, so 2 means the two
// call sites got separate nodes.
TEST_F(InlineTree, TwoCallSitesOfOneFunctionAreTwoNodes) {
  std::unique_ptr<InlineTreeNode> root = quovell::collectInlineTree(module->getFunction("twice"));
  int squareNodes = 0;
  for (const auto& child : root->children)
    for (const auto& grandchild : child->children) squareNodes += grandchild->subprogramName() == "square";
  EXPECT_EQ(squareNodes, 2);
}

// The loop keeps the last inlined location in twice. The formatted stream buffers its output, so
// it is flushed before the text is read.
TEST_F(InlineTree, PrintedLocationNamesEveryCallSite) {
  const llvm::Function* twice = module->getFunction("twice");
  const llvm::DILocation* inlined = nullptr;
  for (const llvm::Instruction& instruction : llvm::instructions(*twice))
    if (instruction.getDebugLoc() && instruction.getDebugLoc()->getInlinedAt())
      inlined = instruction.getDebugLoc().get();
  ASSERT_TRUE(inlined);
  std::string text;
  llvm::raw_string_ostream stream(text);
  llvm::formatted_raw_ostream formatted(stream);
  quovell::printDebugLocation("> ", const_cast<llvm::DILocation*>(inlined), formatted);
  formatted.flush();
  std::string file = inlined->getFilename().str();
  EXPECT_EQ(stream.str(), "> " + file + ":2:44 in square, inlined at " + file + ":24:16 in twice\n");
}

}  // namespace
