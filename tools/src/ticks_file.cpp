#include "ticks_file.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace locmap {

namespace {

constexpr std::string_view blanks = " \t\n\v\f\r";

std::string_view trim(std::string_view field) {
  size_t first = field.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  return field.substr(first, field.find_last_not_of(blanks) - first + 1);
}

// The decimal value of `field`, kept whole so the caller decides about width;
// nullopt for anything but digits, or a value beyond 64 bits.
std::optional<uint64_t> parseDecimal(std::string_view field) {
  if (field.empty())
    return std::nullopt;
  uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9')
      return std::nullopt;
    unsigned digit = unsigned(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Tick counts wrap to 32 bits like every tick sum; only their digits matter.
std::optional<uint32_t> parseTickCount(std::string_view field) {
  if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  uint32_t value = 0;
  for (char c : field)
    value = value * 10u + uint32_t(c - '0');
  return value;
}

bool parseLine(std::string_view line, TicksTable& table) {
  size_t comma = line.find(',');
  std::string_view offsetField = line.substr(0, comma);
  std::string_view ticksField = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
  std::optional<uint64_t> offset = parseDecimal(trim(offsetField));
  std::optional<uint32_t> ticks = parseTickCount(trim(ticksField));
  if (!offset || *offset > std::numeric_limits<uint32_t>::max() || !ticks)
    return false;
  table.emplace_back(uint32_t(*offset), *ticks);
  return true;
}

// Rows sorted by offset, file order kept among equal offsets; the last of each
// run of equal offsets stays. Cheaper than a map when offsets repeat a lot.
void keepLastRowPerOffset(TicksTable& table) {
  std::stable_sort(table.begin(), table.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last = table.begin();
  for (auto row = table.begin(); row != table.end(); ++row) {
    if (std::next(row) != table.end() && std::next(row)->first == row->first)
      continue;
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
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == '#')
      continue;
    if (!parseLine(line, table)) {
      error = {index, std::string(line)};
      return false;
    }
  }
  keepLastRowPerOffset(table);
  return true;
}

}  // namespace locmap
