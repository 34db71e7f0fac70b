// Feeds arbitrary bytes to the ticks parser: it must accept or reject them
// without crashing, and whatever it accepts must survive a print and re-parse.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ticks_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  locmap::TicksTable table;
  locmap::TicksParseError error;
  if (!locmap::parseTicks(text, table, error)) {
    if (error.lineText.find('\n') != std::string::npos || error.lineText.size() > size) abort();
    return 0;
  }
  std::string printed;
  for (const auto& [offset, ticks] : table) printed += std::to_string(offset) + "," + std::to_string(ticks) + "\n";
  locmap::TicksTable again;
  if (!locmap::parseTicks(printed, again, error) || again != table) abort();
  return 0;
}
