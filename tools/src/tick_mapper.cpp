/*
 * Turns each ticks entry's frames into one IR debug location by walking the inline trees, sums the
 * ticks per location, then writes each nonzero sum onto every instruction carrying that location.
 */
#include "tick_mapper.hpp"

#include "llvm/IR/Constants.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/raw_ostream.h"

namespace locmap {

// A location with the frame's discriminator returns at once; otherwise the first with the same
// line and column is kept, and null means none has that position.
const llvm::DILocation* chooseLocation(const quovell::InlineTreeNode& node, const Frame& frame) {
  const llvm::DILocation* samePosition = nullptr;
  for (const llvm::DILocation* location : node.locations) {
    if (location->getLine() != frame.line || location->getColumn() != frame.column) continue;
    if (location->getDiscriminator() == frame.discriminator) return location;
    if (!samePosition) samePosition = location;
  }
  return samePosition;
}

namespace {

// The location for one offset's frames, walking as deep as they match.
const llvm::DILocation* locationOf(TreeMatcher& trees, llvm::ArrayRef<Frame> frames) {
  FrameMatch found = trees.match(frames);
  if (found.matchedFrames == 0) return nullptr;
  // The frame whose node was reached is the innermost matched one: with 3 frames and 2 matched it
  // is frames[1], so a partial walk still maps to the deepest node reached.
  return chooseLocation(*found.node, frames[frames.size() - found.matchedFrames]);
}

}  // namespace

LocationTicks mapTicks(TreeMatcher& trees, const FramesTable& frames, const TicksTable& ticks,
                       llvm::raw_ostream& warnings) {
  LocationTicks sums;
  uint64_t total = 0;
  uint64_t unmapped = 0;
  for (size_t entry = 0; entry < ticks.size(); ++entry) {
    const auto& [offset, count] = ticks[entry];
    total = addTicks(total, count);
    // The two tables are paired by index, so they must hold the same offsets in the same order.
    if (const llvm::DILocation* location = locationOf(trees, frames.framesAt(entry))) {
      uint64_t& sum = sums[location];
      sum = addTicks(sum, count);
      continue;
    }
    warnings << "Warning: Can't find debug location for offset = " << offset << " with " << count << " ticks\n";
    unmapped = addTicks(unmapped, count);
  }
  if (unmapped != 0)
    warnings << "Warning: Can't find debug locations for " << unmapped << " of " << total << " ticks\n";
  return sums;
}

void annotateModule(llvm::Module& module, const LocationTicks& ticks) {
  llvm::LLVMContext& context = module.getContext();
  llvm::IntegerType* countType = llvm::Type::getInt64Ty(context);
  for (llvm::Function& function : module)
    for (llvm::Instruction& instruction : llvm::instructions(function)) {
      // Instructions sharing a location each receive the location's whole sum, not a share of it;
      // zero sums get no metadata.
      auto found = ticks.find(instruction.getDebugLoc().get());
      if (found == ticks.end() || found->second == 0) continue;
      llvm::Metadata* sum = llvm::ConstantAsMetadata::get(llvm::ConstantInt::get(countType, found->second));
      instruction.setMetadata("prof_ticks", llvm::MDTuple::get(context, {sum}));
    }
}

}  // namespace locmap
