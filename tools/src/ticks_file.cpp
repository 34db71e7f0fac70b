/*
 * Parses "offset, ticks" lines into offsets sorted with their summed ticks. TicksReader takes text
 * in pieces of any size and carries an unfinished line across pieces. It adds each parsed line to
 * OffsetSums, an open-addressing table that sums repeated offsets, and finish takes the last line
 * and sorts. parseTicks feeds a whole string, readTicksFile a file read in 64 KiB pieces.
 */
#include "ticks_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace locmap {

namespace {

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }  // also \n, \v, \f

std::string_view trim(std::string_view field) {
  while (!field.empty() && isBlank(field.front())) field.remove_prefix(1);
  while (!field.empty() && isBlank(field.back())) field.remove_suffix(1);
  return field;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 64 is at least every radix used, so any other character fails the radix check in parseDigits.
  return 64;  // a digit in no radix
}

// Digits of `radix` only, nothing else; nullopt when empty or above `limit`.
std::optional<uint64_t> parseDigits(std::string_view digits, unsigned radix, uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    const unsigned digit = unsigned(digitValue(c));
    uint64_t next = 0;
    // Rejects a non-digit, overflow past 2^64 - 1 and any value above `limit`: with radix 10 and
    // limit 2^32 - 1, "4294967296" gives nullopt.
    if (digit >= radix || __builtin_mul_overflow(value, radix, &next) || __builtin_add_overflow(next, digit, &next) ||
        next > limit)
      return std::nullopt;
    value = next;
  }
  return value;
}

}  // namespace

std::optional<uint32_t> parseOffset(std::string_view text) {
  constexpr uint64_t limit = std::numeric_limits<uint32_t>::max();
  unsigned radix = 10;
  // Prefixes work as in C: "0x1F" is 31, "0b101" is 5, "017" is 15, and "0" stays decimal zero; a
  // bare "0x" is taken as octal and fails on the x.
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

void OffsetSums::add(uint32_t offset, uint64_t ticks) {
  // Half full at most, so probe runs stay short.
  if (2 * (used_ + 1) > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  for (size_t at = size_t((offset * 0x9E3779B97F4A7C15ull) >> 32) & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.offset == offset) {
      slot.ticks = addTicks(slot.ticks, ticks);
      return;
    }
    if (slot.offset == unused) {
      slot = {offset, ticks};
      ++used_;
      return;
    }
  }
}

void OffsetSums::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  // Re-adding cannot grow again, as the doubled table ends at most a quarter full.
  used_ = 0;
  for (const Slot& slot : old)
    if (slot.offset != unused) add(uint32_t(slot.offset), slot.ticks);
}

TicksTable OffsetSums::sorted() const {
  TicksTable table;
  table.reserve(used_);
  for (const Slot& slot : slots_)
    if (slot.offset != unused) table.emplace_back(uint32_t(slot.offset), slot.ticks);
  // In address order, so consecutive look-ups read neighbouring debug info.
  std::sort(table.begin(), table.end());
  return table;
}

bool TicksReader::takeLine(std::string_view line) {
  ++lineNumber_;
  // Only an empty line or one starting with '#' is skipped, though it is still counted; a line of
  // only spaces is an error. Fields are trimmed, so "0x10, 5\r" gives offset 16 with 5 ticks.
  if (line.empty() || line.front() == '#') return true;
  size_t comma = line.find(',');
  std::optional<uint32_t> offset;
  std::optional<uint64_t> ticks;
  if (comma != std::string_view::npos) {
    offset = parseOffset(trim(line.substr(0, comma)));
    ticks = parseDigits(trim(line.substr(comma + 1)), 10, std::numeric_limits<uint64_t>::max());
  }
  if (!offset || !ticks) {
    error_ = {lineNumber_, std::string(line)};
    return false;
  }
  sums_.add(*offset, *ticks);
  return true;
}

bool TicksReader::feed(std::string_view piece) {
  for (size_t end; (end = piece.find('\n')) != std::string_view::npos; piece.remove_prefix(end + 1)) {
    std::string_view line = piece.substr(0, end);
    // A line wholly inside this piece is parsed in place; one that began in an earlier piece is
    // completed in partialLine_ first.
    if (partialLine_.empty()) {
      if (!takeLine(line)) return false;
      continue;
    }
    partialLine_.append(line);
    if (!takeLine(partialLine_)) return false;
    partialLine_.clear();
  }
  partialLine_.append(piece);
  return true;
}

bool TicksReader::finish(TicksTable& table) {
  // An empty remainder, as after a final newline, is an empty line and is accepted.
  if (!takeLine(partialLine_)) return false;
  table = sums_.sorted();
  return true;
}

bool parseTicks(std::string_view text, TicksTable& table, TicksParseError& error) {
  TicksReader reader;
  if (reader.feed(text) && reader.finish(table)) return true;
  error = reader.error();
  return false;
}

bool readTicksFile(const std::string& path, TicksTable& table, TicksParseError& error) {
  // Cleared first, so a failed open or read returns false with `error` at its default value.
  error = {};
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  TicksReader reader;
  std::vector<char> piece(size_t(1) << 16);
  bool parsed = true;
  ssize_t got;
  // An interrupted read is retried, and reading stops after the first line that fails to parse.
  while (parsed && (got = read(file, piece.data(), piece.size())) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(file);
      return false;
    }
    parsed = reader.feed({piece.data(), size_t(got)});
  }
  close(file);
  if (parsed && reader.finish(table)) return true;
  error = reader.error();
  return false;
}

}  // namespace locmap
