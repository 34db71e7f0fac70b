// Maps text-section offsets of an object file to nodes of the inline trees of
// the IR functions it was compiled from: the object's side reads inlining
// frames from its DWARF context, the module's side walks them into one tree
// per function, built on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "llvm/ADT/ArrayRef.h"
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

// One inlining frame as the mapping reads it.
struct Frame {
  llvm::StringRef function;  // the short name
  uint32_t line = 0;
  uint32_t column = 0;
  uint32_t discriminator = 0;
};

// Views of the frames of `info`, innermost first; they point into `info`.
llvm::SmallVector<Frame, 4> framesOf(const llvm::DIInliningInfo& info);

// How far an address's inlining frames lead into a tree.
struct FrameMatch {
  const quovell::InlineTreeNode* node = nullptr;  // last node reached; null when none
  size_t matchedFrames = 0;                       // counted from the outermost frame
};

// The object's side: its DWARF context and text section.
class ObjectFrames {
 public:
  // Null after printing why: "Can't find text section!" when the object has
  // none; "Can't read object file" and the reason when a compressed section
  // claims more than its stream can expand to or the debug information is
  // damaged; that the object has no debug information.
  static std::unique_ptr<ObjectFrames> create(const llvm::object::ObjectFile& object);
  ~ObjectFrames();

  // Inlining frames at a text offset, innermost first.
  llvm::DIInliningInfo framesAt(uint32_t offset) const;

  uint64_t textSectionSize() const { return textSectionSize_; }

  // The first error or warning the DWARF reader met so far, if any. Such errors mean
  // damaged debug information: every look-up after one may come back empty
  // or wrong, so a run that met one has no trustworthy result.
  const std::optional<std::string>& debugInfoError() const { return *debugInfoError_; }

 private:
  ObjectFrames(std::unique_ptr<llvm::DWARFContext> dwarf, std::shared_ptr<std::optional<std::string>> debugInfoError,
               llvm::object::SectionRef text);

  std::unique_ptr<llvm::DWARFContext> dwarf_;
  std::shared_ptr<std::optional<std::string>> debugInfoError_;  // written by the reader's error handler
  uint64_t textSectionIndex_;
  uint64_t textSectionSize_;
};

// The module's side: one inline tree per function, built on first use.
class TreeMatcher {
 public:
  // Null after printing that the module has no debug information.
  static std::unique_ptr<TreeMatcher> create(const llvm::Module& module);
  ~TreeMatcher();

  // Walks `frames` (innermost first) from the outermost inward, through the
  // first child whose key and subprogram name match each frame, as deep as
  // they match.
  FrameMatch match(llvm::ArrayRef<Frame> frames);

  // Whether the module defines a function the frame name can stand for.
  bool defines(llvm::StringRef function) { return !functionsNamed(function).empty(); }

 private:
  explicit TreeMatcher(const llvm::Module& module) : module_(module) {}
  const quovell::InlineTreeNode& treeOf(const llvm::Function& function);
  llvm::SmallVector<const llvm::Function*, 1> functionsNamed(llvm::StringRef name);

  const llvm::Module& module_;
  llvm::DenseMap<const llvm::Function*, std::unique_ptr<quovell::InlineTreeNode>> trees_;
  // Defined functions by subprogram name and linkage name, for frames whose
  // short name is not an IR name (C++); built on first need.
  llvm::StringMap<llvm::SmallVector<const llvm::Function*, 1>> bySubprogramName_;
  bool subprogramIndexBuilt_ = false;
};

// Both sides together, for one offset at a time.
class OffsetMapper {
 public:
  // Null after printing why, as ObjectFrames::create and then
  // TreeMatcher::create do.
  static std::unique_ptr<OffsetMapper> create(const llvm::object::ObjectFile& object, const llvm::Module& module);

  llvm::DIInliningInfo framesAt(uint32_t offset) const { return object_->framesAt(offset); }
  FrameMatch match(const llvm::DIInliningInfo& frames) { return trees_->match(framesOf(frames)); }

  // The node of every frame, or null.
  const quovell::InlineTreeNode* nodeAt(uint32_t offset);

  // Why `offset` has no node, for a person: past the text section, no debug
  // location there, a function the IR does not define (the IR is not the
  // object's), or IR whose inlining or positions differ from the object's.
  std::string whyUnmapped(uint32_t offset);

  const std::optional<std::string>& debugInfoError() const { return object_->debugInfoError(); }

 private:
  OffsetMapper(std::unique_ptr<ObjectFrames> object, std::unique_ptr<TreeMatcher> trees)
      : object_(std::move(object)), trees_(std::move(trees)) {}

  std::unique_ptr<ObjectFrames> object_;
  std::unique_ptr<TreeMatcher> trees_;
};

// Prints "Can't read object file <path>" and the reason on standard error.
void reportUnreadableObject(llvm::StringRef path, llvm::StringRef reason);

// Prints "Can't read object file <path>" and the reader's first error, and
// returns true, when the reader met damaged debug information (`error`).
bool reportDamagedDebugInfo(const std::optional<std::string>& error, llvm::StringRef path);

// The first section whose name, without leading '.' and '_', is "text".
std::optional<llvm::object::SectionRef> findTextSection(const llvm::object::ObjectFile& object);

}  // namespace locmap
