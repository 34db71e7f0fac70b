#include "io/xml.hpp"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <type_traits>

#include "io/escape.hpp"

namespace qvprof {

namespace {

const uint64_t kOnes = 0x0101010101010101ULL;
const uint64_t kHighs = 0x8080808080808080ULL;

using escape::load_word;

bool holds_byte(uint64_t word, unsigned char byte) {
  uint64_t x = word ^ (byte * kOnes);
  return ((x - kOnes) & ~x & kHighs) != 0;
}

// Whether any of eight bytes is one that XML writes as an entity.
bool may_need_entity(uint64_t word) {
  return holds_byte(word, '"') || holds_byte(word, '&') || holds_byte(word, '\'') || holds_byte(word, '<') ||
         holds_byte(word, '>');
}

// The printable length of a name or value: the text is cut just before the
// first byte that would make the document unreadable, and that byte is
// reported in the log.
unsigned long screened(const char* text, unsigned long n) {
  if (escape::xml_char_prefix(text, n) == n) return n;
  return static_cast<unsigned long>(Response::check_response_printable(text, n));
}

unsigned long screened(const char* text) { return screened(text, strlen(text)); }

// memcpy for the few bytes of a name, a number or an entity, inline: two
// copies of a fixed size that overlap in the middle cover every length
// between that size and twice it.
template <unsigned long size>
void copy_fixed(char* to, const char* from) {
  memcpy(to, from, size);
}

[[gnu::noinline]] void copy_long(char* to, const char* from, unsigned long n) { memcpy(to, from, n); }

[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, unsigned long n) {
  if (n >= 16) {
    if (n > 32) return copy_long(to, from, n);
    copy_fixed<16>(to, from);
    copy_fixed<16>(to + n - 16, from + n - 16);
  } else if (n >= 8) {
    copy_fixed<8>(to, from);
    copy_fixed<8>(to + n - 8, from + n - 8);
  } else if (n >= 4) {
    copy_fixed<4>(to, from);
    copy_fixed<4>(to + n - 4, from + n - 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Longest texts a line holds besides its names and value: "<", ">", "</",
// ">\n", and a number ("-9223372036854775808" is the longest integer).
const unsigned long kTagBytes = 6;
const unsigned long kNumberBytes = 24;
// "%f" and "%20.20f" of the largest double take fewer.
const unsigned long kDoubleBytes = 400;

// Where the bytes of one writer call go when the output ring's free stretch
// holds the most the call can write: straight there, with no check per
// piece, and committed once at the end.
class Direct {
 public:
  explicit Direct(char* at) : _at(at) {}
  [[gnu::always_inline]] void put(const char* bytes, unsigned long n) {
    copy_bytes(_at, bytes, n);
    _at += n;
  }
  // An entity: 4 to 6 bytes, as two overlapping 4-byte copies.
  [[gnu::always_inline]] void put_entity(const char* entity, unsigned long n) {
    copy_fixed<4>(_at, entity);
    copy_fixed<4>(_at + n - 4, entity + n - 4);
    _at += n;
  }
  [[gnu::always_inline]] void put(char c) { *_at++ = c; }
  // Room for n bytes the caller writes itself.
  [[gnu::always_inline]] char* reserve(unsigned long n) {
    char* room = _at;
    _at += n;
    return room;
  }
  char* at() const { return _at; }

 private:
  char* _at;
};

// Where they go otherwise: a local buffer that is handed to write() whenever
// it fills and at the end, so a writer call costs one write() at the least,
// never one per piece.
class Gathered {
 public:
  explicit Gathered(Response* response) : _response(response), _at(_local) {}
  ~Gathered() { hand_over(); }
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;

  void put(const char* bytes, unsigned long n) {
    if (n > room()) return spill(bytes, n);
    memcpy(_at, bytes, n);
    _at += n;
  }
  void put_entity(const char* entity, unsigned long n) { put(entity, n); }
  void put(char c) { put(&c, 1); }
  // Room for n bytes (at most the local buffer) the caller writes itself.
  char* reserve(unsigned long n) {
    if (n > room()) hand_over();
    char* reserved = _at;
    _at += n;
    return reserved;
  }

 private:
  unsigned long room() const { return static_cast<unsigned long>(_local + sizeof _local - _at); }
  void hand_over() {
    if (_at > _local) _response->write(_local, static_cast<unsigned long>(_at - _local));
    _at = _local;
  }
  void spill(const char* bytes, unsigned long n) {
    hand_over();
    if (n >= sizeof _local) {
      _response->write(bytes, n);
      return;
    }
    memcpy(_at, bytes, n);
    _at += n;
  }

  Response* _response;
  char* _at;
  char _local[512];
};

// Runs write(sink) with the sink that suits the response and the most bytes
// the call can write.
template <typename Write>
[[gnu::always_inline]] inline void write_out(Response* response, unsigned long most, Write write) {
  DynamicRingBuffer* ring = response->direct_output();
  if (ring != nullptr && ring->contiguous_free() >= most) {
    char* start = ring->write_position();
    Direct out(start);
    write(out);
    ring->commit(static_cast<unsigned long>(out.at() - start));
  } else {
    Gathered out(response);
    write(out);
  }
}

[[gnu::always_inline]] inline unsigned long indent_bytes(Response* response) {
  int level = response->indention_level();
  if (level > Response::MAX_INDENTION) level = Response::MAX_INDENTION;
  return level > 0 ? static_cast<unsigned long>(level) : 0;
}

// The response's indentation: one tab a level, at most MAX_INDENTION.
template <typename Out>
[[gnu::always_inline]] inline void put_indent(Out& out, Response* response) {
  static_assert(Response::MAX_INDENTION <= escape::kMaxTabs);
  out.put(escape::kTabs, indent_bytes(response));
}

template <typename Out>
[[gnu::always_inline]] inline void put_open(Out& out, const char* name, unsigned long n) {
  out.put('<');
  out.put(name, n);
  out.put('>');
}

template <typename Out>
[[gnu::always_inline]] inline void put_close(Out& out, const char* name, unsigned long n) {
  out.put("</", 2);
  out.put(name, n);
  out.put(">\n", 2);
}

template <typename Out>
[[gnu::always_inline]] inline void put_empty(Out& out, const char* name, unsigned long n) {
  out.put('<');
  out.put(name, n);
  out.put("/>\n", 3);
}

// Entities are at most this long ("&quot;", "&apos;").
const unsigned long kLongestEntity = 6;

// Words without a byte that needs an entity are copied whole; the runs
// between entities go in one piece.
template <typename Out>
void put_escaped(Out& out, const char* text, unsigned long n) {
  const char* run = text;
  const char* end = text + n;
  const char* p = text;
  for (;;) {
    while (end - p >= 8 && !may_need_entity(load_word(p))) p += 8;
    if (p == end) break;
    const char* stop = end - p >= 8 ? p + 8 : end;
    for (; p < stop; p++) {
      unsigned long length;
      const char* entity = escape::xml_entity(static_cast<unsigned char>(*p), &length);
      if (entity == nullptr) continue;
      out.put(run, static_cast<unsigned long>(p - run));
      out.put_entity(entity, length);
      run = p + 1;
    }
  }
  out.put(run, static_cast<unsigned long>(end - run));
}

// Every byte but a letter or digit as "%xx".
template <typename Out>
void put_url_escaped(Out& out, const char* text, unsigned long n) {
  const char* hex = escape::kLowerHex;
  for (unsigned long i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (escape::is_url_plain(c)) {
      out.put(static_cast<char>(c));
    } else {
      const char escaped[3] = {'%', hex[c >> 4], hex[c & 15]};
      out.put(escaped, 3);
    }
  }
}

// Digits are formed from the lowest up at the end of a small buffer (std::to_chars
// would leave its digit tables among the library's exported symbols).
template <unsigned Base, typename Out>
void put_unsigned(Out& out, unsigned long long value) {
  char digits[kNumberBytes];
  char* first = digits + sizeof digits;
  do {
    *--first = "0123456789abcdef"[value % Base];
    value /= Base;
  } while (value != 0);
  out.put(first, static_cast<unsigned long>(digits + sizeof digits - first));
}

unsigned long decimal_digits(unsigned long long value) {
  unsigned long n = 1;
  for (;;) {
    if (value < 10) return n;
    if (value < 100) return n + 1;
    if (value < 1000) return n + 2;
    if (value < 10000) return n + 3;
    value /= 10000;
    n += 4;
  }
}

// Decimal digits two at a time (half the divisions), from the lowest up,
// straight where they belong once their count is known.
template <typename Out>
void put_unsigned_decimal(Out& out, unsigned long long value) {
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  const unsigned long n = decimal_digits(value);
  char* first = out.reserve(n) + n;
  while (value >= 100) {
    first -= 2;
    memcpy(first, kPairs + 2 * (value % 100), 2);
    value /= 100;
  }
  if (value >= 10) {
    first -= 2;
    memcpy(first, kPairs + 2 * value, 2);
  } else {
    *--first = static_cast<char>('0' + value);
  }
}

template <typename Out>
void put_decimal(Out& out, unsigned long long value) {
  put_unsigned_decimal(out, value);
}

template <typename Out>
void put_decimal(Out& out, long long value) {
  if (value >= 0) return put_unsigned_decimal(out, static_cast<unsigned long long>(value));
  out.put('-');
  put_unsigned_decimal(out, 0ULL - static_cast<unsigned long long>(value));
}

// "%#x": a value other than 0 gets the "0x" prefix.
template <typename Out>
void put_hex(Out& out, unsigned long long value) {
  if (value != 0) out.put("0x", 2);
  put_unsigned<16>(out, value);
}

// One line "<name>text</name>" of a text that needs no screening; the name
// is screened like every other, so no caller can break the document.
void plain_leaf(Response* response, const char* name, const char* text, unsigned long n) {
  unsigned long name_length = screened(name);
  write_out(response, indent_bytes(response) + 2 * name_length + kTagBytes + n, [&](auto& out) {
    put_indent(out, response);
    put_open(out, name, name_length);
    out.put(text, n);
    put_close(out, name, name_length);
  });
}

template <typename T>
void number_leaf(Response* response, const char* name, T value, bool hex) {
  unsigned long name_length = screened(name);
  write_out(response, indent_bytes(response) + 2 * name_length + kTagBytes + kNumberBytes, [&](auto& out) {
    put_indent(out, response);
    put_open(out, name, name_length);
    if (hex) {
      put_hex(out, value);
    } else {
      using Wide = std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>;
      put_decimal(out, static_cast<Wide>(value));
    }
    put_close(out, name, name_length);
  });
}

void double_leaf(Response* response, const char* name, const char* format, double value) {
  char text[kDoubleBytes];
  int n = snprintf(text, sizeof text, format, value);
  plain_leaf(response, name, text, n > 0 ? static_cast<unsigned long>(n) : 0);
}

}  // namespace

unsigned long Xml::open(Response* response, const char* name) {
  unsigned long n = screened(name);
  write_out(response, indent_bytes(response) + n + kTagBytes, [&](auto& out) {
    put_indent(out, response);
    put_open(out, name, n);
    out.put('\n');
  });
  response->inc_indention_level();
  return n;
}

void Xml::close(Response* response, const char* name, unsigned long n) {
  response->dec_indention_level();
  write_out(response, indent_bytes(response) + n + kTagBytes, [&](auto& out) {
    put_indent(out, response);
    put_close(out, name, n);
  });
}

void Xml::begin(Response* response, const char* name) { open(response, name); }

void Xml::end(Response* response, const char* name) { close(response, name, screened(name)); }

// A text leaf of n bytes: cut at the first byte that is no XML character,
// then escaped.
static void escaped_leaf(Response* response, const char* name, const char* value, unsigned long length) {
  unsigned long n = screened(name);
  unsigned long v = value != nullptr ? screened(value, length) : 0;
  write_out(response, indent_bytes(response) + 2 * n + kTagBytes + kLongestEntity * v, [&](auto& out) {
    put_indent(out, response);
    if (value == nullptr) return put_empty(out, name, n);
    put_open(out, name, n);
    put_escaped(out, value, v);
    put_close(out, name, n);
  });
}

void Xml::leaf(Response* response, const char* name, const char* value) {
  escaped_leaf(response, name, value, value != nullptr ? strlen(value) : 0);
}

void Xml::rleaf(Response* response, const char* name, const char* value) {
  unsigned long n = screened(name);
  unsigned long v = value != nullptr ? screened(value) : 0;
  write_out(response, indent_bytes(response) + 2 * n + kTagBytes + v, [&](auto& out) {
    put_indent(out, response);
    if (value == nullptr) return put_empty(out, name, n);
    put_open(out, name, n);
    out.put(value, v);
    put_close(out, name, n);
  });
}

void Xml::uleaf(Response* response, const char* name, const char* value) {
  unsigned long n = screened(name);
  unsigned long v = value != nullptr ? strlen(value) : 0;
  write_out(response, indent_bytes(response) + 2 * n + kTagBytes + 3 * v, [&](auto& out) {
    put_indent(out, response);
    if (value == nullptr) return put_empty(out, name, n);
    put_open(out, name, n);
    put_url_escaped(out, value, v);
    put_close(out, name, n);
  });
}

void Xml::leaff(Response* response, const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vleaff(response, name, format, args);
  va_end(args);
}

// The formatted value is a text like any other: screened and escaped.
void Xml::vleaff(Response* response, const char* name, const char* format, va_list args) {
  char small[256];
  va_list measure;
  va_copy(measure, args);
  int length = vsnprintf(small, sizeof small, format, measure);
  va_end(measure);
  if (length < 0) return escaped_leaf(response, name, "", 0);
  unsigned long size = static_cast<unsigned long>(length) + 1;
  if (size <= sizeof small) return escaped_leaf(response, name, small, size - 1);
  char* value = static_cast<char*>(Memory::alloc(size));
  if (value == nullptr) return escaped_leaf(response, name, small, sizeof small - 1);  // cut, still whole XML
  vsnprintf(value, size, format, args);
  escaped_leaf(response, name, value, size - 1);
  Memory::free(value, size);
}

void Xml::signed_leaf(Response* response, const char* name, long long value) {
  number_leaf(response, name, value, false);
}

void Xml::unsigned_leaf(Response* response, const char* name, unsigned long long value) {
  number_leaf(response, name, value, false);
}

void Xml::hex32_leaf(Response* response, const char* name, unsigned int value) {
  number_leaf(response, name, value, true);
}

void Xml::hex64_leaf(Response* response, const char* name, unsigned long long value) {
  number_leaf(response, name, value, true);
}

void Xml::leaf(Response* response, const char* name, bool value) {
  plain_leaf(response, name, value ? "true" : "false", value ? 4 : 5);
}

void Xml::leaf(Response* r, const char* name, char value) { signed_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, short value) { signed_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, int value) { signed_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, long value) { signed_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, long long value) { signed_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, unsigned char value) { unsigned_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, unsigned short value) { unsigned_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, unsigned int value) { unsigned_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, unsigned long value) { unsigned_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, unsigned long long value) { unsigned_leaf(r, name, value); }

void Xml::leaf(Response* response, const char* name, float value) { leaf(response, name, static_cast<double>(value)); }

void Xml::leaf(Response* response, const char* name, double value) { double_leaf(response, name, "%f", value); }

void Xml::leaf_precise_double(Response* response, const char* name, double value) {
  double_leaf(response, name, "%20.20f", value);
}

// Signed values are sign-extended to the width of the format.
void Xml::xleaf(Response* r, const char* name, char value) { hex32_leaf(r, name, static_cast<int>(value)); }
void Xml::xleaf(Response* r, const char* name, short value) { hex32_leaf(r, name, static_cast<int>(value)); }
void Xml::xleaf(Response* r, const char* name, int value) { hex32_leaf(r, name, static_cast<unsigned int>(value)); }
void Xml::xleaf(Response* r, const char* name, unsigned char value) { hex32_leaf(r, name, value); }
void Xml::xleaf(Response* r, const char* name, unsigned short value) { hex32_leaf(r, name, value); }
void Xml::xleaf(Response* r, const char* name, unsigned int value) { hex32_leaf(r, name, value); }
void Xml::xleaf(Response* r, const char* name, long value) {
  hex64_leaf(r, name, static_cast<unsigned long long>(value));
}
void Xml::xleaf(Response* r, const char* name, unsigned long value) { hex64_leaf(r, name, value); }
void Xml::xleaf(Response* r, const char* name, long long value) {
  hex64_leaf(r, name, static_cast<unsigned long long>(value));
}
void Xml::xleaf(Response* r, const char* name, unsigned long long value) { hex64_leaf(r, name, value); }

}  // namespace qvprof
