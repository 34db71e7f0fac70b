#include "offset_mapper.hpp"

#include "llvm/DebugInfo/DWARF/DWARFContext.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/Module.h"
#include "llvm/Object/ObjectFile.h"
#include "llvm/Support/WithColor.h"
#include "compressed_sections.hpp"

namespace locmap {

std::optional<uint64_t> findTextSection(const llvm::object::ObjectFile& object) {
  for (const llvm::object::SectionRef& section : object.sections()) {
    llvm::Expected<llvm::StringRef> name = section.getName();
    llvm::StringRef bare = name ? *name : llvm::StringRef();
    if (!name) llvm::consumeError(name.takeError());
    if (bare.ltrim("._") == "text") return section.getIndex();
  }
  return std::nullopt;
}

std::unique_ptr<OffsetMapper> OffsetMapper::create(const llvm::object::ObjectFile& object, const llvm::Module& module) {
  if (std::optional<std::string> oversized = findOversizedCompressedSection(object)) {
    llvm::errs() << "Can't read object file " << object.getFileName() << '\n' << *oversized << '\n';
    return nullptr;
  }
  // Relocatable objects keep their debug addresses in relocations against the
  // text section: without processing them, and without the section index in
  // each query, every address resolves to the first function's line 0.
  std::unique_ptr<llvm::DWARFContext> dwarf =
      llvm::DWARFContext::create(object, llvm::DWARFContext::ProcessDebugRelocations::Process, nullptr, "",
                                 llvm::WithColor::defaultErrorHandler, llvm::WithColor::defaultWarningHandler);
  std::optional<uint64_t> text = findTextSection(object);
  if (!text) {
    llvm::errs() << "Can't find text section!";
    return nullptr;
  }
  return std::unique_ptr<OffsetMapper>(new OffsetMapper(std::move(dwarf), *text, module));
}

OffsetMapper::OffsetMapper(std::unique_ptr<llvm::DWARFContext> dwarf, uint64_t textSectionIndex,
                           const llvm::Module& module)
    : dwarf_(std::move(dwarf)), textSectionIndex_(textSectionIndex), module_(module) {}

OffsetMapper::~OffsetMapper() = default;

llvm::DIInliningInfo OffsetMapper::framesAt(uint32_t offset) const {
  llvm::DILineInfoSpecifier spec(llvm::DILineInfoSpecifier::FileLineInfoKind::RawValue,
                                 llvm::DILineInfoSpecifier::FunctionNameKind::ShortName);
  return dwarf_->getInliningInfoForAddress({offset, textSectionIndex_}, spec);
}

const quovell::InlineTreeNode& OffsetMapper::treeOf(const llvm::Function& function) {
  std::unique_ptr<quovell::InlineTreeNode>& tree = trees_[&function];
  if (!tree) tree = quovell::collectInlineTree(&function);
  return *tree;
}

llvm::SmallVector<const llvm::Function*, 1> OffsetMapper::functionsNamed(llvm::StringRef name) {
  if (const llvm::Function* function = module_.getFunction(name)) return {function};
  if (!subprogramIndexBuilt_) {
    for (const llvm::Function& function : module_) {
      const llvm::DISubprogram* subprogram = function.getSubprogram();
      if (function.isDeclaration() || !subprogram) continue;
      bySubprogramName_[subprogram->getName()].push_back(&function);
      if (!subprogram->getLinkageName().empty() && subprogram->getLinkageName() != subprogram->getName())
        bySubprogramName_[subprogram->getLinkageName()].push_back(&function);
    }
    subprogramIndexBuilt_ = true;
  }
  auto found = bySubprogramName_.find(name);
  if (found == bySubprogramName_.end()) return {};
  return found->second;
}

FrameMatch OffsetMapper::walk(const quovell::InlineTreeNode& root, const llvm::DIInliningInfo& frames) const {
  FrameMatch match;
  const quovell::InlineTreeNode* node = &root;
  for (uint32_t i = frames.getNumberOfFrames(); i-- > 0;) {
    const llvm::DILineInfo& frame = frames.getFrame(i);
    uint64_t key = quovell::InlineTreeNode::makeKey(frame.Line, frame.Column);
    const quovell::InlineTreeNode* next = nullptr;
    for (const auto& child : node->children)
      if (child->key == key && child->subprogramName() == frame.FunctionName) {
        next = child.get();
        break;
      }
    if (!next) break;
    node = next;
    match = {node, match.matchedFrames + 1};
  }
  return match;
}

FrameMatch OffsetMapper::match(const llvm::DIInliningInfo& frames) {
  uint32_t count = frames.getNumberOfFrames();
  if (count == 0) return {};
  // Several functions only when the name came from debug info (overloads):
  // the one whose tree the frames lead deepest into wins.
  FrameMatch best;
  for (const llvm::Function* function : functionsNamed(frames.getFrame(count - 1).FunctionName)) {
    FrameMatch candidate = walk(treeOf(*function), frames);
    if (candidate.matchedFrames > best.matchedFrames) best = candidate;
  }
  return best;
}

const quovell::InlineTreeNode* OffsetMapper::nodeAt(uint32_t offset) {
  llvm::DIInliningInfo frames = framesAt(offset);
  FrameMatch found = match(frames);
  if (found.matchedFrames == 0 || found.matchedFrames != frames.getNumberOfFrames()) return nullptr;
  return found.node;
}

}  // namespace locmap
