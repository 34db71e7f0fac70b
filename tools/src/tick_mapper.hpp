// Carries profiler ticks from text offsets to IR debug locations and attaches
// the sums to the instructions as "prof_ticks" metadata.
#pragma once

#include <cstdint>

#include "llvm/ADT/DenseMap.h"
#include "frames_reader.hpp"
#include "offset_mapper.hpp"
#include "ticks_file.hpp"

namespace llvm {
class DILocation;
class Module;
class raw_ostream;
}  // namespace llvm

namespace locmap {

// Location -> summed ticks (stopping at 2^64 - 1).
using LocationTicks = llvm::DenseMap<const llvm::DILocation*, uint64_t>;

// Among the node reached for an offset, the location of the frame that led to
// it, matched by line, column and discriminator, else by line and column.
const llvm::DILocation* chooseLocation(const quovell::InlineTreeNode& node, const Frame& frame);

// Maps every entry of `ticks`, whose frames `frames` holds in the same order,
// warning on `warnings` about each entry that finds no location and, at the
// end, about the unmapped share of all ticks.
LocationTicks mapTicks(TreeMatcher& trees, const FramesTable& frames, const TicksTable& ticks,
                       llvm::raw_ostream& warnings);

// Sets "prof_ticks" on every instruction whose location has ticks.
void annotateModule(llvm::Module& module, const LocationTicks& ticks);

}  // namespace locmap
