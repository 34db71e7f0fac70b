// Reads the inlining frames of a profile's offsets from the object file in a
// child process while the caller parses the IR module: the two inputs are
// independent until their frames meet the module's inline trees. The child
// also keeps the DWARF reader's memory, and any fatal error or crash a
// damaged object causes in it, out of the caller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/DebugInfo/DIContext.h"
#include "offset_mapper.hpp"
#include "ticks_file.hpp"

namespace locmap {

// The inlining frames of a list of offsets, packed: each function name once.
class FramesTable {
 public:
  // Appends the frames of the next offset.
  void add(const llvm::DIInliningInfo& info);
  size_t size() const { return firstFrame_.size() - 1; }
  // The frames of the `entry`th offset added, innermost first; they point
  // into the table.
  llvm::SmallVector<Frame, 4> framesAt(size_t entry) const;

  // Writes the table to a file descriptor / reads one written so (from its
  // start); false or none on a failed or short transfer.
  bool write(int file) const;
  static std::optional<FramesTable> read(int file);

 private:
  struct PackedFrame {
    uint32_t nameStart;
    uint32_t nameLength;
    uint32_t line;
    uint32_t column;
    uint32_t discriminator;
  };
  std::vector<uint32_t> firstFrame_ = {0};  // per offset, then the end
  std::vector<PackedFrame> frames_;
  std::string names_;
  llvm::StringMap<uint32_t> nameStarts_;  // while adding
};

class FramesReader {
 public:
  // Starts reading the frames of every offset of `ticks` from the object at
  // `objectPath`. Where no child can be started the frames are read here and
  // now, the object's errors then printed at once.
  explicit FramesReader(std::string objectPath, const TicksTable& ticks);
  ~FramesReader();  // ends a child whose frames were not taken
  FramesReader(const FramesReader&) = delete;
  FramesReader& operator=(const FramesReader&) = delete;

  // The frames, in the order of the ticks; none after printing why not, as
  // the object's side does (ObjectFrames::create, openObject,
  // reportDamagedDebugInfo), or that reading ended with a signal.
  std::optional<FramesTable> finish();

 private:
  std::string objectPath_;
  int results_ = -1;   // the table, written by the reader
  int messages_ = -1;  // the child's standard error
  pid_t child_ = -1;
  std::optional<FramesTable> here_;  // read without a child
};

}  // namespace locmap
