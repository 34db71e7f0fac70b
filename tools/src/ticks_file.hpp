// Parser of profiler ticks files: CSV lines "offset,ticks" of decimal numbers,
// with empty lines and lines starting with '#' skipped. Free of LLVM so it can
// be fuzzed on its own.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

namespace locmap {

// (text-section offset, ticks) in increasing offset order, each offset once:
// a repeated offset keeps its last count.
using TicksTable = std::vector<std::pair<uint32_t, uint32_t>>;

struct TicksParseError {
  size_t lineIndex = 0;  // zero-based, counting skipped lines too
  std::string lineText;
};

// Replaces `table` with the rows of `text`. Returns false and fills `error` at the first line
// that is not two decimal fields. Offsets above 32 bits are rejected rather
// than truncated (they would map a different instruction); tick counts keep
// their low 32 bits.
bool parseTicks(std::string_view text, TicksTable& table, TicksParseError& error);

}  // namespace locmap
