#include "ticks_file.hpp"

#include <algorithm>
#include <limits>

namespace locmap {

namespace {

constexpr std::string_view blanks = " \t\n\v\f\r";

std::string_view trim(std::string_view field) {
  size_t first = field.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return field.substr(first, field.find_last_not_of(blanks) - first + 1);
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 64;  // a digit in no radix
}

// Digits of `radix` only, nothing else; nullopt when empty or above `limit`.
std::optional<uint64_t> parseDigits(std::string_view digits, unsigned radix, uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    const unsigned digit = unsigned(digitValue(c));
    if (digit >= radix || value > (limit - digit) / radix) return std::nullopt;
    value = value * radix + digit;
  }
  return value;
}

bool parseLine(std::string_view line, std::vector<std::pair<uint32_t, uint64_t>>& rows) {
  size_t comma = line.find(',');
  if (comma == std::string_view::npos) return false;
  std::optional<uint32_t> offset = parseOffset(trim(line.substr(0, comma)));
  std::optional<uint64_t> ticks = parseDigits(trim(line.substr(comma + 1)), 10, std::numeric_limits<uint64_t>::max());
  if (!offset || !ticks) return false;
  rows.emplace_back(*offset, *ticks);
  return true;
}

// Sorted by offset, each offset once with the sum of its counts. Sorting the
// rows beats a map when most offsets repeat, as in a profile.
void sumRowsPerOffset(TicksTable& table) {
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last = table.begin();
  for (auto row = table.begin(); row != table.end(); ++row) {
    if (last != table.begin() && std::prev(last)->first == row->first) {
      std::prev(last)->second = addTicks(std::prev(last)->second, row->second);
      continue;
    }
    *last++ = *row;
  }
  table.erase(last, table.end());
}

}  // namespace

std::optional<uint32_t> parseOffset(std::string_view text) {
  constexpr uint64_t limit = std::numeric_limits<uint32_t>::max();
  unsigned radix = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    radix = 2;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::optional<uint64_t> value = parseDigits(text, radix, limit);
  if (!value) return std::nullopt;
  return uint32_t(*value);
}

bool parseTicks(std::string_view text, TicksTable& table, TicksParseError& error) {
  table.clear();
  size_t number = 1;
  for (size_t start = 0; start <= text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (!parseLine(line, table)) {
      error = {number, std::string(line)};
      return false;
    }
  }
  sumRowsPerOffset(table);
  return true;
}

}  // namespace locmap
