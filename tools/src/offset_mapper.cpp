#include "offset_mapper.hpp"

#include "llvm/DebugInfo/DWARF/DWARFContext.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/Module.h"
#include "llvm/Object/ObjectFile.h"
#include "compressed_sections.hpp"

namespace locmap {

std::optional<llvm::object::SectionRef> findTextSection(const llvm::object::ObjectFile& object) {
  for (const llvm::object::SectionRef& section : object.sections()) {
    llvm::Expected<llvm::StringRef> name = section.getName();
    llvm::StringRef bare = name ? *name : llvm::StringRef();
    if (!name) llvm::consumeError(name.takeError());
    if (bare.ltrim("._") == "text") return section;
  }
  return std::nullopt;
}

void reportUnreadableObject(llvm::StringRef path, llvm::StringRef reason) {
  llvm::errs() << "Can't read object file " << path << '\n' << reason << '\n';
}

namespace {

// Whether the object has compile units to read; says why not when it has
// none (compiled without -g) or its debug information is damaged.
bool hasDebugInfo(llvm::DWARFContext& dwarf, const std::optional<std::string>& readError, llvm::StringRef path) {
  const bool none = dwarf.getNumCompileUnits() == 0;
  if (readError) {
    reportUnreadableObject(path, *readError);
    return false;
  }
  if (none) llvm::errs() << "Object file " << path << " has no debug information: compile it with -g\n";
  return !none;
}

// Whether some defined function of the module has debug information.
bool hasDebugInfo(const llvm::Module& module) {
  for (const llvm::Function& function : module)
    if (!function.isDeclaration() && function.getSubprogram()) return true;
  llvm::errs() << "IR file " << module.getModuleIdentifier()
               << " has no debug information: write it with -g (clang-19 -g -O2 -S -emit-llvm)\n";
  return false;
}

}  // namespace

std::unique_ptr<OffsetMapper> OffsetMapper::create(const llvm::object::ObjectFile& object, const llvm::Module& module) {
  if (std::optional<std::string> oversized = findOversizedCompressedSection(object)) {
    reportUnreadableObject(object.getFileName(), *oversized);
    return nullptr;
  }
  // Relocatable objects keep their debug addresses in relocations against the
  // text section: without processing them, and without the section index in
  // each query, every address resolves to the first function's line 0.
  auto debugInfoError = std::make_shared<std::optional<std::string>>();
  auto keepFirstError = [debugInfoError](llvm::Error error) {
    std::string text = llvm::toString(std::move(error));
    if (!*debugInfoError) *debugInfoError = std::move(text);
  };
  // A compiler writes debug information the reader has no warning about, so
  // its warnings (an unknown abbreviation, a relocation it cannot apply) are
  // damage too: the units or addresses they concern are silently skipped.
  std::unique_ptr<llvm::DWARFContext> dwarf = llvm::DWARFContext::create(
      object, llvm::DWARFContext::ProcessDebugRelocations::Process, nullptr, "", keepFirstError, keepFirstError);
  std::optional<llvm::object::SectionRef> text = findTextSection(object);
  if (!text) {
    llvm::errs() << "Can't find text section!\n";
    return nullptr;
  }
  if (!hasDebugInfo(*dwarf, *debugInfoError, object.getFileName()) || !hasDebugInfo(module)) return nullptr;
  return std::unique_ptr<OffsetMapper>(new OffsetMapper(std::move(dwarf), std::move(debugInfoError), *text, module));
}

OffsetMapper::OffsetMapper(std::unique_ptr<llvm::DWARFContext> dwarf,
                           std::shared_ptr<std::optional<std::string>> debugInfoError, llvm::object::SectionRef text,
                           const llvm::Module& module)
    : dwarf_(std::move(dwarf)),
      debugInfoError_(std::move(debugInfoError)),
      textSectionIndex_(text.getIndex()),
      textSectionSize_(text.getSize()),
      module_(module) {}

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

std::string OffsetMapper::whyUnmapped(uint32_t offset) {
  if (offset >= textSectionSize_)
    return "Offset " + std::to_string(offset) + " is past the end of the text section (" +
           std::to_string(textSectionSize_) + " bytes)";
  llvm::DIInliningInfo frames = framesAt(offset);
  if (frames.getNumberOfFrames() == 0 || frames.getFrame(frames.getNumberOfFrames() - 1).FunctionName.empty() ||
      frames.getFrame(frames.getNumberOfFrames() - 1).FunctionName == llvm::DILineInfo::BadString)
    return "The object has no debug location at offset " + std::to_string(offset);
  const std::string& function = frames.getFrame(frames.getNumberOfFrames() - 1).FunctionName;
  if (functionsNamed(function).empty())
    return "The IR file's functions are not the object's: it defines no function " + function;
  const llvm::DILineInfo& innermost = frames.getFrame(0);
  if (innermost.Line == 0)
    return "The object's code at offset " + std::to_string(offset) +
           " has no source position (line 0), so no IR location names it";
  return "No IR location of " + function + " matches the object's position " + innermost.FunctionName + ":" +
         std::to_string(innermost.Line) + ":" + std::to_string(innermost.Column) +
         " there: was the object compiled from this IR file (clang-19 -g -O2 -c x.ll -o x.o)?";
}

bool reportDamagedDebugInfo(const OffsetMapper& mapper, llvm::StringRef path) {
  if (!mapper.debugInfoError()) return false;
  reportUnreadableObject(path, *mapper.debugInfoError());
  return true;
}

const quovell::InlineTreeNode* OffsetMapper::nodeAt(uint32_t offset) {
  llvm::DIInliningInfo frames = framesAt(offset);
  FrameMatch found = match(frames);
  if (found.matchedFrames == 0 || found.matchedFrames != frames.getNumberOfFrames()) return nullptr;
  return found.node;
}

}  // namespace locmap
