// CSL text to binary: records are read one syntactic piece at a time straight
// from the descriptor, so files, pipes and sockets all work without buffering.
#include "scryvo_csl.hpp"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "csl_conversion.hpp"
#include "diag_log.hpp"

namespace {

// Source name used by the SQ_ macros.
constexpr const char* sq_unit_path = "src/scryvo_csl.cpp";

// Room for the longest data read: a 504-character string plus its comma.
constexpr size_t RECORD_BUFFER_SIZE = 512;
constexpr long MAX_STRING_SIZE = 504;
// Three digits of repetition; a value record writes repetition + 1 copies, so at most 1000.
constexpr unsigned long MAX_REPETITION = 999;
// A five-character REPEAT field must also hold the delimiter, so at most four digits reach
// repeat_block_copy, which asserts this bound.
constexpr unsigned long MAX_REPEAT_COUNT = 9999;
constexpr size_t REPEAT_FIELD = 5;   // digits, the delimiter and ignored filler
constexpr size_t BRACKET_FIELD = 6;  // five characters and the closing bracket
// '[' plus the bracket field, counted once per record.
constexpr size_t BRACKET_CHARACTERS = 1 + BRACKET_FIELD;

// write_copies copies the first width bytes of a uint64_t, and those are its low-order bytes only
// on little-endian hosts.
static_assert(std::endian::native == std::endian::little, "values are stored little-endian");

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number the way "%ld" reads it; false when there is none.
bool parse_long(const char* text, long* value) {
  char* end;
  *value = std::strtol(text, &end, 10);
  return end != text;
}

// Every character must be a hexadecimal digit: a corrupt field is an error,
// never a silently shortened value.
bool parse_hex(const char* text, size_t length, uint64_t* value) {
  // At most 16 digits reach here (width 8), which fills 64 bits exactly.
  uint64_t result = 0;
  for (size_t i = 0; i < length; i++) {
    int digit = hex_digit(text[i]);
    if (digit < 0) return false;
    result = result << 4 | static_cast<uint64_t>(digit);
  }
  *value = result;
  return true;
}

// Gives 0 when out is at or past limit, instead of a negative difference.
size_t room(const char* out, const char* limit) { return out < limit ? static_cast<size_t>(limit - out) : 0; }

// One CSL conversion: the output cursor, the open REPEAT block and the counts
// that messages and the caller see.
class CslConverter {
 public:
  // A null file name is shown as "(null)" in messages.
  CslConverter(char* area, unsigned long size, int fd, const char* file_name)
      : area_(area), out_(area), limit_(area + size), fd_(fd), name_(file_name ? file_name : "(null)") {}

  bool run(unsigned long* count);
  unsigned long written() const { return static_cast<unsigned long>(out_ - area_); }

 private:
  bool read_piece(char* buffer, size_t size, size_t* got);
  bool close_block();
  bool replicate_block();
  bool repeat_clause();
  bool record(char first);
  bool string_record();
  bool value_record();
  bool read_hex_value(size_t width, uint64_t* value);
  bool write_copies(uint64_t value, size_t width, size_t copies);
  bool block_open() const { return block_end_ != nullptr; }
  // While a block is open, block_end_ follows out_ record by record, so it marks where the copies
  // start.
  void advance_block(size_t written) {
    if (block_open()) block_end_ += written;
  }

  char* const area_;
  char* out_;
  char* const limit_;
  const int fd_;
  const char* const name_;
  // block_start_ and block_end_ bound the bytes written since the last REPEAT clause; block_end_
  // is null when no block is open, which includes a clause with count 0.
  char* block_start_ = nullptr;
  char* block_end_ = nullptr;
  unsigned long block_count_ = 0;
  unsigned long block_record_ = 0;  // the record number of the open block's clause
  // Characters of the input accounted for, returned through *count.
  unsigned long characters_ = 0;
  // Number of items read other than newlines, used as the line number in messages.
  unsigned long records_ = 0;
  // Six bracket characters and a terminator.
  char bracket_[BRACKET_FIELD + 1];
  char data_[RECORD_BUFFER_SIZE];
};

// Reads size characters, completing the short reads pipes and sockets may
// return; *got is less than size only at end of file. A read error is reported.
bool CslConverter::read_piece(char* buffer, size_t size, size_t* got) {
  *got = 0;
  // EINTR is retried; end of file stops the loop with *got short.
  while (*got < size) {
    ssize_t n = read(fd_, buffer + *got, size - *got);
    if (n > 0) {
      *got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      char text[128];
      SQ_ERROR("Read error (%s) at line %lu in file \"%s\" [fd %d] .\n", strerror_r(errno, text, sizeof text), records_,
               name_, fd_);
      return false;
    }
  }
  return true;
}

// Reads one character at a time: newlines and carriage returns are counted and skipped, 'R' starts
// a REPEAT clause, and anything else must begin a bracketed record. A record's own trailing
// newline is read here on the next pass.
bool CslConverter::run(unsigned long* count) {
  for (;;) {
    char c;
    size_t got;
    if (!read_piece(&c, 1, &got)) return false;
    if (got == 0) break;
    if (c == '\n' || c == '\r') {
      characters_++;
      continue;
    }
    records_++;
    // records_ is counted first, so messages about the first item say 1.
    if (!(c == 'R' ? repeat_clause() : record(c))) return false;
  }
  // A block still open at end of file is replicated here.
  if (block_open() && !close_block()) return false;
  // *count is set only on success; on failure it is left as the caller had it.
  if (count) *count = characters_;
  SQ_TRACE(3, "Finished reading \"%s\" from fd %d.\n", name_, fd_);
  SQ_TRACE(3, "read %lu lines [total characters = %lu].\n", records_, characters_);
  return true;
}

// A clause with a count repeats the records up to the next clause or the end
// of the file. With none there, the records it was written for are missing
// (a cut-off file, a lost line): the file is refused rather than converted
// without them.
bool CslConverter::close_block() {
  // No bytes were written since the clause. Every record writes at least one byte, so this means
  // no record followed it.
  if (block_end_ == block_start_) {
    SQ_ERROR(
        "REPEAT clause at line %lu in file \"%s\" (fd %d) repeats nothing: no record follows it before the next "
        "REPEAT clause or the end of the file .\n",
        block_record_, name_, fd_);
    return false;
  }
  return replicate_block();
}

bool CslConverter::replicate_block() {
  // out_ equals block_end_ here, so the copies go right after the block.
  if (ScryvoCSL::repeat_block_copy(block_start_, block_end_, block_count_, &out_, limit_)) return true;
  SQ_ERROR("REPEAT block exceeded memory at line %lu in file \"%s\" [fd %d] .\n", records_, name_, fd_);
  return false;
}

bool CslConverter::repeat_clause() {
  // A new clause first ends the open block, so blocks never nest.
  if (block_open()) {
    if (!close_block()) return false;
  } else {
    SQ_ASSERT(block_end_ == nullptr);
    SQ_ASSERT(block_count_ == 0);
  }
  // Set before the field is checked; a failure here ends the conversion anyway.
  block_start_ = out_;
  size_t got;
  if (!read_piece(data_, REPEAT_FIELD, &got)) return false;
  if (got < REPEAT_FIELD) {
    SQ_ERROR("Insufficient data after REPEAT clause ('%c') at line %lu in file \"%s\" [fd %d] .\n", 'R', records_,
             name_, fd_);
    return false;
  }
  data_[REPEAT_FIELD] = '\0';
  size_t digits = 0;
  unsigned long repeats = 0;
  // For "0003," this stops at four digits with repeats 3; five digits leave data_[5] at the
  // terminator, which fails the delimiter check.
  while (digits < REPEAT_FIELD && is_digit(data_[digits]))
    repeats = repeats * 10 + static_cast<unsigned long>(data_[digits++] - '0');
  if (data_[digits] != ScryvoCSL::CSL_REPEAT_DELIMITER) {
    SQ_ERROR(
        "Missing CSL_REPEAT_DELIMITER \"%c\" got \"%c\" instead at line %lu in file \"%s\" "
        "[fd %d] .\n",
        ScryvoCSL::CSL_REPEAT_DELIMITER, data_[digits], records_, name_, fd_);
    return false;
  }
  // A field such as ",0000" has the delimiter but no count.
  if (digits == 0) {
    SQ_ERROR(
        "Encountered invalid REPEAT clause value \"[%s]\" at line %lu in file \"%s\" (fd %d) "
        ".\n",
        data_, records_, name_, fd_);
    return false;
  }
  // Counts 'R', the digits and the delimiter; filler after the delimiter is not counted.
  characters_ += digits + 2;
  block_count_ = repeats;
  block_record_ = records_;
  // With count 0 no block is opened, and the records that follow are written once.
  block_end_ = repeats > 0 ? out_ : nullptr;
  return true;
}

bool CslConverter::record(char first) {
  if (first != '[') {
    SQ_ERROR(
        "Expected start of line bracket \"%c\" got \"%c\" instead at line %lu in file \"%s\" "
        "[fd %d] .\n",
        '[', first, records_, name_, fd_);
    return false;
  }
  size_t got;
  // The five bracket characters and ']', e.g. "8X000]".
  if (!read_piece(bracket_, BRACKET_FIELD, &got)) return false;
  if (got < BRACKET_FIELD) {
    SQ_ERROR(
        "Expected %d characters after '%c', got %lu instead, at line %lu in file \"%s\" "
        "[fd %d] .\n",
        static_cast<int>(BRACKET_FIELD), '[', got, records_, name_, fd_);
    return false;
  }
  if (bracket_[BRACKET_FIELD - 1] != ']') {
    SQ_ERROR(
        "Missing end delimiter (contained '%c' but expecting '%c') at line %lu in file \"%s\" "
        "(fd %d) .\n",
        bracket_[BRACKET_FIELD - 1], ']', records_, name_, fd_);
    return false;
  }
  // Replaces ']' so bracket_ prints as "8X000".
  bracket_[BRACKET_FIELD - 1] = '\0';  // keep the contents for messages
  // The second bracket character picks the kind of record. For strings the first character is not
  // read, so "S0200" is a 200-character string.
  if (is_digit(bracket_[1])) return string_record();
  if (bracket_[1] == 'X' || bracket_[1] == 'x') return value_record();
  SQ_ERROR("Unexpected bracket contents \"[%s]\" at line %lu in file \"%s\" (fd %d) .\n", bracket_, records_, name_,
           fd_);
  return false;
}

bool CslConverter::string_record() {
  long size;
  // Sizes run from 1 to 504; from "0200", strtol reads 200.
  if (!parse_long(bracket_ + 1, &size) || size < 1 || size > MAX_STRING_SIZE) {
    SQ_ERROR("Encountered invalid string size \"[%s]\" at line %lu in file \"%s\" (fd %d) .\n", bracket_, records_,
             name_, fd_);
    return false;
  }
  size_t length = static_cast<size_t>(size);
  size_t got;
  // Reads the data and its comma in one call.
  if (!read_piece(data_, length + 1, &got)) return false;
  if (got < length + 1) {
    SQ_ERROR("Unexpected EOF (read %lu of %lu characters) at line %lu in file \"%s\" (fd %d) .\n", got, length,
             records_, name_, fd_);
    return false;
  }
  if (data_[length] != ',') {
    SQ_ERROR("Missing delimiter for string starting at line %lu in file \"%s\" (fd %d) .\n", records_, name_, fd_);
    return false;
  }
  // Checked before copying, so a string that doesn't fit writes nothing.
  if (length > room(out_, limit_)) {
    SQ_ERROR("Exceed available memory during CSL conversion at line %lu in file \"%s\" (fd %d) .\n", records_, name_,
             fd_);
    return false;
  }
  std::memcpy(out_, data_, length);
  out_ += length;
  advance_block(length);
  // E.g. a 200-character string counts 7 + 200 + 1 = 208; run counts its newline.
  characters_ += BRACKET_CHARACTERS + length + 1;
  return true;
}

bool CslConverter::value_record() {
  // In "8X000" the width is '8', 'X' marks a value and "000" is the repetition.
  const char width_char = bracket_[0];
  if (width_char != '1' && width_char != '2' && width_char != '4' && width_char != '8') {
    SQ_ERROR("Invalid value \"[%s]\" for binary width at line %lu in file \"%s\" (fd %d) .\n", bracket_, records_,
             name_, fd_);
    return false;
  }
  const size_t width = static_cast<size_t>(width_char - '0');
  long repetition;
  // A negative repetition turns into a huge unsigned value and is refused along with everything
  // above 999.
  if (!parse_long(bracket_ + 2, &repetition) || static_cast<unsigned long>(repetition) > MAX_REPETITION) {
    SQ_ERROR("Invalid repetition value \"[%s]\" at line %lu in file \"%s\" (fd %d) .\n", bracket_, records_, name_,
             fd_);
    return false;
  }
  uint64_t value;
  if (!read_hex_value(width, &value)) return false;
  // "8X002" gives three copies, 24 bytes.
  const size_t copies = static_cast<size_t>(repetition) + 1;
  if (!write_copies(value, width, copies)) return false;
  advance_block(width * copies);
  // Independent of the repetition: an 8-byte value counts 7 + 16 + 1 = 24 characters.
  characters_ += BRACKET_CHARACTERS + 2 * width + 1;
  return true;
}

// Reads the 2 * width hexadecimal digits and the comma of a value record.
bool CslConverter::read_hex_value(size_t width, uint64_t* value) {
  const size_t digits = 2 * width;
  size_t got;
  if (!read_piece(data_, digits + 1, &got)) return false;
  if (got < digits + 1) {
    SQ_ERROR(
        "Unexpected EOF (read %lu of %lu hex characters) at line %lu in file \"%s\" (fd %d) "
        ".\n",
        got, digits, records_, name_, fd_);
    return false;
  }
  if (data_[digits] != ',') {
    SQ_ERROR("Missing delimiter for hexstring starting at line %lu in file \"%s\" (fd %d) .\n", records_, name_, fd_);
    return false;
  }
  // Terminated so the message below can print the digits.
  data_[digits] = '\0';
  if (!parse_hex(data_, digits, value)) {
    SQ_ERROR("Invalid value \"[%s]\" for binary data at line %lu in file \"%s\" (fd %d) .\n", data_, records_, name_,
             fd_);
    return false;
  }
  return true;
}

// Writes the value as a width-byte little-endian integer, copies times, as
// long as each copy fits.
bool CslConverter::write_copies(uint64_t value, size_t width, size_t copies) {
  // Each copy is checked on its own; copies already written stay when a later one doesn't fit.
  for (size_t i = 0; i < copies; i++) {
    if (width > room(out_, limit_)) {
      SQ_ERROR(
          "Exceed available memory during CSL conversion at line %lu in file \"%s\" (fd %d) "
          ".\n",
          records_, name_, fd_);
      return false;
    }
    // E.g. width 2 and digits "1234" store the bytes 0x34 then 0x12.
    std::memcpy(out_, &value, width);
    out_ += width;
  }
  return true;
}

}  // namespace

// Checks its arguments before any read, so a refused call leaves fd unread. max_size 0 is
// accepted, and then any bracketed record fails for lack of room.
bool scryvo::convert_csl(char* area, unsigned long max_size, int fd, const char* file_name, unsigned long* count,
                         unsigned long* written) {
  SQ_TRACE(4, "Converting CSL file \"%s\" into binary.\n", file_name ? file_name : "(null)");
  if (area == nullptr) {
    SQ_ERROR("shared_mem_addr is NULL.\n");
    return false;
  }
  if (max_size > ScryvoCSL::MAX_RESERVE_MEMORY) {
    SQ_ERROR("maximum shared memory size %lu exceeds MAX_RESERVE_MEMORY (%ld).\n", max_size,
             static_cast<long>(ScryvoCSL::MAX_RESERVE_MEMORY));
    return false;
  }
  CslConverter converter(area, max_size, fd, file_name);
  if (!converter.run(count)) return false;
  // Set only on success.
  if (written) *written = converter.written();
  return true;
}

bool ScryvoCSL::convert_csl_to_bin(char* shared_mem_addr, unsigned long max_size, int fd, const char* file_name,
                                   unsigned long* count) {
  // The exported entry point has no written count, so null is passed.
  return scryvo::convert_csl(shared_mem_addr, max_size, fd, file_name, count, nullptr);
}

bool ScryvoCSL::repeat_block_copy(char* start, char* end, unsigned long count, char** out, char* limit) {
  SQ_ASSERT(end != nullptr);
  SQ_ASSERT(std::less<>()(start, end));
  SQ_ASSERT(count != 0);
  SQ_ASSERT(count <= MAX_REPEAT_COUNT);
  SQ_ASSERT(*out == end);
  // The checks below keep a zero count or an empty range from copying anything, whatever the
  // assertions do.
  if (count == 0) return true;
  // E.g. a block of 1500 groups of 216 bytes is 324000 bytes, and count 3 appends 972000.
  const size_t length = std::less<>()(start, end) ? static_cast<size_t>(end - start) : 0;
  for (unsigned long i = 0; i < count; i++) {
    // Checked per copy; copies written before a failure stay.
    if (length > room(*out, limit)) {
      SQ_ERROR("Exceed available memory during CSL conversion repeat block.\n");
      return false;
    }
    // Every copy comes from start, the block as first written; memmove also copes if the ranges
    // overlap.
    std::memmove(*out, start, length);
    *out += length;
  }
  return true;
}
