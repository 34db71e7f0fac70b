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
