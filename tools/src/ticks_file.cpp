#include "ticks_file.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace locmap {

namespace {

constexpr std::string_view blanks = " \t\n\v\f\r";

std::string_view trim(std::string_view field) {
  size_t first = field.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return field.substr(first, field.find_last_not_of(blanks) - first + 1);
}

// A field of decimal digits (nothing else): its value modulo 2^32, and
// whether the whole value fits in 32 bits.
struct DecimalField {
  uint32_t low32 = 0;
  bool fits32 = true;
};

std::optional<DecimalField> parseDecimal(std::string_view field) {
  if (field.empty()) return std::nullopt;
  constexpr uint64_t beyond32 = uint64_t(std::numeric_limits<uint32_t>::max()) + 1;
  DecimalField value;
  uint64_t whole = 0;  // saturates just past 32 bits
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    uint32_t digit = uint32_t(c - '0');
    value.low32 = value.low32 * 10u + digit;
    whole = std::min(whole * 10 + digit, beyond32);
  }
  value.fits32 = whole < beyond32;
  return value;
}

bool parseLine(std::string_view line, TicksTable& table) {
  size_t comma = line.find(',');
  std::string_view offsetField = line.substr(0, comma);
  std::string_view ticksField = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
  std::optional<DecimalField> offset = parseDecimal(trim(offsetField));
  std::optional<DecimalField> ticks = parseDecimal(trim(ticksField));
  // Tick counts wrap to 32 bits like every tick sum; an offset that does not
  // fit would alias a different instruction.
  if (!offset || !offset->fits32 || !ticks) return false;
  table.emplace_back(offset->low32, ticks->low32);
  return true;
}

// Rows sorted by offset, file order kept among equal offsets; the last of each
// run of equal offsets stays. Cheaper than a map when offsets repeat a lot.
void keepLastRowPerOffset(TicksTable& table) {
  std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last = table.begin();
  for (auto row = table.begin(); row != table.end(); ++row) {
    if (std::next(row) != table.end() && std::next(row)->first == row->first) continue;
    *last++ = *row;
  }
  table.erase(last, table.end());
}

}  // namespace

bool parseTicks(std::string_view text, TicksTable& table, TicksParseError& error) {
  table.clear();
  size_t index = 0;
  for (size_t start = 0; start <= text.size(); ++index) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (!parseLine(line, table)) {
      error = {index, std::string(line)};
      return false;
    }
  }
  keepLastRowPerOffset(table);
  return true;
}

}  // namespace locmap
