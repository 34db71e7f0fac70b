/*
 * Builds an OffsetMapper from two halves checked in turn. ObjectFrames holds the object's DWARF
 * context, made with relocations processed, plus the text section's index and size. TreeMatcher
 * indexes the module's defined functions and builds each one's inline tree on first request. A
 * look-up reads the inlining frames at an offset, picks IR functions by the outermost frame's
 * name, and walks each one's tree from the outermost frame inward. The reader's first error is
 * kept in an optional shared by its handlers and ObjectFrames, so it can be checked after
 * look-ups.
 */
#include "offset_mapper.hpp"

#include "llvm/DebugInfo/DWARF/DWARFContext.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/Module.h"
#include "llvm/Object/ObjectFile.h"
#include "compressed_sections.hpp"

namespace locmap {

// The first match wins, so ".text" and "__text" both qualify; a name that can't be read counts as
// empty once its error is consumed.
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
  // Counted before the check because `readError` refers to the optional the reader's handlers
  // write, so damage reported while counting is seen below; damage is reported ahead of a missing
  // -g.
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

std::unique_ptr<ObjectFrames> ObjectFrames::create(const llvm::object::ObjectFile& object) {
  // Checked before any DWARF context exists, so such an object returns with only this reason
  // printed.
  if (std::optional<std::string> oversized = findOversizedCompressedSection(object)) {
    reportUnreadableObject(object.getFileName(), *oversized);
    return nullptr;
  }
  // Relocatable objects keep their debug addresses in relocations against the
  // text section: without processing them, and without the section index in
  // each query, every address resolves to the first function's line 0.
  auto debugInfoError = std::make_shared<std::optional<std::string>>();
  // Every error is turned into text, which also marks it handled, but only the first is stored;
  // the shared pointer lets the context's handler copies and the ObjectFrames built below hold the
  // same optional.
  auto keepFirstError = [debugInfoError](llvm::Error error) {
    std::string text = llvm::toString(std::move(error));
    if (!*debugInfoError) *debugInfoError = std::move(text);
  };
  // A compiler writes debug information the reader has no warning about, so
  // its warnings (an unknown abbreviation, a relocation it cannot apply) are
  // damage too: the units or addresses they concern are silently skipped.
  std::unique_ptr<llvm::DWARFContext> dwarf = llvm::DWARFContext::create(
      object, llvm::DWARFContext::ProcessDebugRelocations::Process, nullptr, "", keepFirstError, keepFirstError);
  // Its index is paired with every offset in framesAt, and its size bounds offsets in whyUnmapped.
  std::optional<llvm::object::SectionRef> text = findTextSection(object);
  if (!text) {
    llvm::errs() << "Can't find text section!\n";
    return nullptr;
  }
  if (!hasDebugInfo(*dwarf, *debugInfoError, object.getFileName())) return nullptr;
  return std::unique_ptr<ObjectFrames>(new ObjectFrames(std::move(dwarf), std::move(debugInfoError), *text));
}

ObjectFrames::ObjectFrames(std::unique_ptr<llvm::DWARFContext> dwarf,
                           std::shared_ptr<std::optional<std::string>> debugInfoError, llvm::object::SectionRef text)
    : dwarf_(std::move(dwarf)),
      debugInfoError_(std::move(debugInfoError)),
      textSectionIndex_(text.getIndex()),
      textSectionSize_(text.getSize()) {}

ObjectFrames::~ObjectFrames() = default;

std::unique_ptr<TreeMatcher> TreeMatcher::create(const llvm::Module& module) {
  if (!hasDebugInfo(module)) return nullptr;
  return std::unique_ptr<TreeMatcher>(new TreeMatcher(module));
}

TreeMatcher::~TreeMatcher() = default;

std::unique_ptr<OffsetMapper> OffsetMapper::create(const llvm::object::ObjectFile& object, const llvm::Module& module) {
  std::unique_ptr<ObjectFrames> frames = ObjectFrames::create(object);
  if (!frames) return nullptr;
  std::unique_ptr<TreeMatcher> trees = TreeMatcher::create(module);
  if (!trees) return nullptr;
  return std::unique_ptr<OffsetMapper>(new OffsetMapper(std::move(frames), std::move(trees)));
}

// Each Frame::function views a FunctionName string inside `info`, so `info` must outlive the
// result, as it does within the single expression of OffsetMapper::match.
llvm::SmallVector<Frame, 4> framesOf(const llvm::DIInliningInfo& info) {
  llvm::SmallVector<Frame, 4> frames;
  for (uint32_t i = 0; i < info.getNumberOfFrames(); ++i) {
    const llvm::DILineInfo& frame = info.getFrame(i);
    frames.push_back({frame.FunctionName, frame.Line, frame.Column, frame.Discriminator});
  }
  return frames;
}

llvm::DIInliningInfo ObjectFrames::framesAt(uint32_t offset) const {
  llvm::DILineInfoSpecifier spec(llvm::DILineInfoSpecifier::FileLineInfoKind::RawValue,
                                 llvm::DILineInfoSpecifier::FunctionNameKind::ShortName);
  return dwarf_->getInliningInfoForAddress({offset, textSectionIndex_}, spec);
}

const quovell::InlineTreeNode& TreeMatcher::treeOf(const llvm::Function& function) {
  // operator[] inserts an empty pointer that collectInlineTree fills once; the reference returned
  // is to the heap node, not the map slot, so later rehashing of trees_ leaves it valid.
  std::unique_ptr<quovell::InlineTreeNode>& tree = trees_[&function];
  if (!tree) tree = quovell::collectInlineTree(&function);
  return *tree;
}

llvm::SmallVector<const llvm::Function*, 1> TreeMatcher::functionsNamed(llvm::StringRef name) {
  if (const llvm::Function* function = module_.getFunction(name)) return {function};
  // Built once, on the first name that is no IR function's name: each defined function with a
  // subprogram is listed under its name and, when non-empty and different, its linkage name, so
  // same-named overloads share an entry.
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

namespace {

FrameMatch walk(const quovell::InlineTreeNode& root, llvm::ArrayRef<Frame> frames) {
  FrameMatch match;
  const quovell::InlineTreeNode* node = &root;
  // Runs from the last frame, the outermost, down to index 0; the outermost must match a child of
  // the root. Example: frames inner, mid, outer where only outer and mid match give matchedFrames
  // 2 and mid's node.
  for (size_t i = frames.size(); i-- > 0;) {
    const Frame& frame = frames[i];
    uint64_t key = quovell::InlineTreeNode::makeKey(frame.line, frame.column);
    const quovell::InlineTreeNode* next = nullptr;
    for (const auto& child : node->children)
      if (child->key == key && child->subprogramName() == frame.function) {
        next = child.get();
        break;
      }
    if (!next) break;
    node = next;
    match = {node, match.matchedFrames + 1};
  }
  return match;
}

}  // namespace

FrameMatch TreeMatcher::match(llvm::ArrayRef<Frame> frames) {
  if (frames.empty()) return {};
  // Several functions only when the name came from debug info (overloads):
  // the one whose tree the frames lead deepest into wins.
  FrameMatch best;
  // A later candidate replaces the best only when it matches strictly more frames, so ties keep
  // the earlier function, and no candidate or no match gives an empty result.
  for (const llvm::Function* function : functionsNamed(frames.back().function)) {
    FrameMatch candidate = walk(treeOf(*function), frames);
    if (candidate.matchedFrames > best.matchedFrames) best = candidate;
  }
  return best;
}

std::string OffsetMapper::whyUnmapped(uint32_t offset) {
  // Causes are tested from coarsest to finest and the first that holds is returned; the last
  // message remains when the function exists and the innermost frame has a line, yet the frames
  // did not all match.
  if (offset >= object_->textSectionSize())
    return "Offset " + std::to_string(offset) + " is past the end of the text section (" +
           std::to_string(object_->textSectionSize()) + " bytes)";
  llvm::DIInliningInfo frames = framesAt(offset);
  if (frames.getNumberOfFrames() == 0 || frames.getFrame(frames.getNumberOfFrames() - 1).FunctionName.empty() ||
      frames.getFrame(frames.getNumberOfFrames() - 1).FunctionName == llvm::DILineInfo::BadString)
    return "The object has no debug location at offset " + std::to_string(offset);
  const std::string& function = frames.getFrame(frames.getNumberOfFrames() - 1).FunctionName;
  if (!trees_->defines(function))
    return "The IR file's functions are not the object's: it defines no function " + function;
  const llvm::DILineInfo& innermost = frames.getFrame(0);
  if (innermost.Line == 0)
    return "The object's code at offset " + std::to_string(offset) +
           " has no source position (line 0), so no IR location names it";
  return "No IR location of " + function + " matches the object's position " + innermost.FunctionName + ":" +
         std::to_string(innermost.Line) + ":" + std::to_string(innermost.Column) +
         " there: was the object compiled from this IR file (clang-19 -g -O2 -c x.ll -o x.o)?";
}

bool reportDamagedDebugInfo(const std::optional<std::string>& error, llvm::StringRef path) {
  if (!error) return false;
  reportUnreadableObject(path, *error);
  return true;
}

const quovell::InlineTreeNode* OffsetMapper::nodeAt(uint32_t offset) {
  llvm::DIInliningInfo frames = framesAt(offset);
  FrameMatch found = match(frames);
  // Every frame must match, so a partial walk, which mapTicks still uses, gives null here, as do
  // zero frames.
  if (found.matchedFrames == 0 || found.matchedFrames != frames.getNumberOfFrames()) return nullptr;
  return found.node;
}

}  // namespace locmap
