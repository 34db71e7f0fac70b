// Maps text-section offsets of an object file to nodes of the inline trees of
// the IR functions it was compiled from: one DWARF context per object, one
// tree per function, built on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/DebugInfo/DIContext.h"
#include "llvm/Object/ObjectFile.h"
#include "quovell/inline_tree.hpp"

namespace llvm {
class DWARFContext;
class Module;
}  // namespace llvm

namespace locmap {

// How far an address's inlining frames lead into a tree.
struct FrameMatch {
  const quovell::InlineTreeNode* node = nullptr;  // last node reached; null when none
  size_t matchedFrames = 0;                       // counted from the outermost frame
};

class OffsetMapper {
 public:
  // Null after printing why: "Can't find text section!" when the object has
  // none; "Can't read object file" and the reason when a compressed section
  // claims more than its stream can expand to or the debug information is
  // damaged; that the object or the module has no debug information.
  static std::unique_ptr<OffsetMapper> create(const llvm::object::ObjectFile& object, const llvm::Module& module);
  ~OffsetMapper();

  // Inlining frames at a text offset, innermost first.
  llvm::DIInliningInfo framesAt(uint32_t offset) const;

  // Walks `frames` from the outermost inward, through the first child whose
  // key and subprogram name match each frame, as deep as they match.
  FrameMatch match(const llvm::DIInliningInfo& frames);

  // The node of every frame, or null.
  const quovell::InlineTreeNode* nodeAt(uint32_t offset);

  // Why `offset` has no node, for a person: past the text section, no debug
  // location there, a function the IR does not define (the IR is not the
  // object's), or IR whose inlining or positions differ from the object's.
  std::string whyUnmapped(uint32_t offset);

  // The first error or warning the DWARF reader met so far, if any. Such errors mean
  // damaged debug information: every look-up after one may come back empty
  // or wrong, so a run that met one has no trustworthy result.
  const std::optional<std::string>& debugInfoError() const { return *debugInfoError_; }

 private:
  OffsetMapper(std::unique_ptr<llvm::DWARFContext> dwarf, std::shared_ptr<std::optional<std::string>> debugInfoError,
               llvm::object::SectionRef text, const llvm::Module& module);
  const quovell::InlineTreeNode& treeOf(const llvm::Function& function);
  llvm::SmallVector<const llvm::Function*, 1> functionsNamed(llvm::StringRef name);
  FrameMatch walk(const quovell::InlineTreeNode& root, const llvm::DIInliningInfo& frames) const;

  std::unique_ptr<llvm::DWARFContext> dwarf_;
  std::shared_ptr<std::optional<std::string>> debugInfoError_;  // written by the reader's error handler
  uint64_t textSectionIndex_;
  uint64_t textSectionSize_;
  const llvm::Module& module_;
  llvm::DenseMap<const llvm::Function*, std::unique_ptr<quovell::InlineTreeNode>> trees_;
  // Defined functions by subprogram name and linkage name, for frames whose
  // short name is not an IR name (C++); built on first need.
  llvm::StringMap<llvm::SmallVector<const llvm::Function*, 1>> bySubprogramName_;
  bool subprogramIndexBuilt_ = false;
};

// Prints "Can't read object file <path>" and the reason on standard error.
void reportUnreadableObject(llvm::StringRef path, llvm::StringRef reason);

// Prints "Can't read object file <path>" and the reader's first error, and
// returns true, when `mapper` met damaged debug information.
bool reportDamagedDebugInfo(const OffsetMapper& mapper, llvm::StringRef path);

// The first section whose name, without leading '.' and '_', is "text".
std::optional<llvm::object::SectionRef> findTextSection(const llvm::object::ObjectFile& object);

}  // namespace locmap
