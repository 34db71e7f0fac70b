// Maps text-section offsets of an object file to nodes of the inline trees of
// the IR functions it was compiled from: one DWARF context per object, one
// tree per function, built on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/DebugInfo/DIContext.h"
#include "quovell/inline_tree.hpp"

namespace llvm {
class DWARFContext;
class Module;
namespace object {
class ObjectFile;
}
}  // namespace llvm

namespace locmap {

// How far an address's inlining frames lead into a tree.
struct FrameMatch {
  const quovell::InlineTreeNode* node = nullptr;  // last node reached; null when none
  size_t matchedFrames = 0;                       // counted from the outermost frame
};

class OffsetMapper {
 public:
  // Null after printing "Can't find text section!" when the object has none,
  // or "Can't read object file" and the section when a compressed section
  // claims more than its stream can expand to.
  static std::unique_ptr<OffsetMapper> create(const llvm::object::ObjectFile& object, const llvm::Module& module);
  ~OffsetMapper();

  // Inlining frames at a text offset, innermost first.
  llvm::DIInliningInfo framesAt(uint32_t offset) const;

  // Walks `frames` from the outermost inward, through the first child whose
  // key and subprogram name match each frame, as deep as they match.
  FrameMatch match(const llvm::DIInliningInfo& frames);

  // The node of every frame, or null.
  const quovell::InlineTreeNode* nodeAt(uint32_t offset);

 private:
  OffsetMapper(std::unique_ptr<llvm::DWARFContext> dwarf, uint64_t textSectionIndex, const llvm::Module& module);
  const quovell::InlineTreeNode& treeOf(const llvm::Function& function);
  llvm::SmallVector<const llvm::Function*, 1> functionsNamed(llvm::StringRef name);
  FrameMatch walk(const quovell::InlineTreeNode& root, const llvm::DIInliningInfo& frames) const;

  std::unique_ptr<llvm::DWARFContext> dwarf_;
  uint64_t textSectionIndex_;
  const llvm::Module& module_;
  llvm::DenseMap<const llvm::Function*, std::unique_ptr<quovell::InlineTreeNode>> trees_;
  // Defined functions by subprogram name and linkage name, for frames whose
  // short name is not an IR name (C++); built on first need.
  llvm::StringMap<llvm::SmallVector<const llvm::Function*, 1>> bySubprogramName_;
  bool subprogramIndexBuilt_ = false;
};

// Index of the first section whose name, without leading '.' and '_', is "text".
std::optional<uint64_t> findTextSection(const llvm::object::ObjectFile& object);

}  // namespace locmap
