// Parser of profiler ticks files: CSV lines "offset,ticks", with empty lines
// and lines starting with '#' skipped, and of the offset texts both tools
// take. Free of LLVM so it can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace locmap {

// (text-section offset, ticks) in increasing offset order, each offset once.
// A profile may list an offset on several lines (merged runs, one line per
// thread): every one of those ticks was taken there, so the counts are summed.
using TicksTable = std::vector<std::pair<uint32_t, uint64_t>>;

struct TicksParseError {
  size_t lineNumber = 0;  // one-based, counting skipped lines too
  std::string lineText;
};

// Tick sums by offset in one flat table: a profile's rows hit its few
// offsets in no order, and a node per offset makes each row a cache miss.
class OffsetSums {
 public:
  void add(uint32_t offset, uint64_t ticks);
  // The sums in increasing offset order.
  TicksTable sorted() const;

 private:
  static constexpr uint64_t unused = UINT64_MAX;  // above every offset
  struct Slot {
    uint64_t offset = unused;
    uint64_t ticks = 0;
  };
  void grow();
  std::vector<Slot> slots_ = std::vector<Slot>(1024);
  size_t used_ = 0;
};

// Reads a ticks file piece by piece, in pieces of any size, summing the rows
// per offset as they come: a profile repeats few offsets over many rows, so
// neither the file nor its rows are ever held whole.
class TicksReader {
 public:
  // The next piece of the file; false at the first bad line, which `error`
  // then names (no piece may follow).
  bool feed(std::string_view piece);
  // After the last piece: the table, or false when the last line is bad.
  bool finish(TicksTable& table);
  const TicksParseError& error() const { return error_; }

 private:
  bool takeLine(std::string_view line);

  OffsetSums sums_;
  std::string partialLine_;  // the end of the last piece, with no newline yet
  size_t lineNumber_ = 0;
  TicksParseError error_;
};

// Reads the file at `path` into `table`. Unreadable: false with an empty
// `error.lineText` and a zero line number; a bad line: false, naming it.
bool readTicksFile(const std::string& path, TicksTable& table, TicksParseError& error);

// Replaces `table` with the rows of `text`. Returns false and fills `error` at
// the first line that is not an offset and a decimal tick count. Offsets above
// 32 bits are rejected rather than truncated (they would map a different
// instruction), and so are counts above 64 bits; sums stop at 2^64 - 1.
bool parseTicks(std::string_view text, TicksTable& table, TicksParseError& error);

// a + b, or 2^64 - 1 when that does not fit.
inline uint64_t addTicks(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// An offset in decimal, 0x hexadecimal, 0b binary or 0-prefixed octal; nullopt
// when the text is anything else or the value needs more than 32 bits.
std::optional<uint32_t> parseOffset(std::string_view text);

}  // namespace locmap
