// The character classes and escaping writers of everything the server sends:
// XML text, URLs, cookie values and header values. One definition of each, so
// that pages, headers and the request parser agree on what a byte means.
#pragma once

#include <stdint.h>
#include <string.h>

namespace qvprof {
namespace escape {

// Eight bytes of a text as one word, for checks that look at all of them at
// once.
inline uint64_t load_word(const char* bytes) {
  uint64_t word;
  memcpy(&word, bytes, sizeof word);
  return word;
}
// Whether any byte of a word (of eight or four) lies outside 0x20..0x7e. A
// borrow or carry can flag a neighbour of such a byte too, never a word
// without one, so a hit only sends the word to a byte-wise check.
template <typename Word>
inline bool may_hold_unprintable(Word word) {
  const Word ones = static_cast<Word>(~Word{0}) / 0xff;
  const Word highs = 0x80 * ones;
  return (((word - 0x20 * ones) | word | (word + ones)) & highs) != 0;
}
// The length of the longest prefix of whole words made of printable ASCII
// only: every byte class below admits all of those.
inline unsigned long printable_words_prefix(const char* text, unsigned long n) {
  unsigned long i = 0;
  while (i + 8 <= n && !may_hold_unprintable(load_word(text + i))) i += 8;
  return i;
}
// Whether a text is printable ASCII throughout, checked a word at a time:
// a last word that overlaps the one before covers the rest, and a short
// text is two overlapping halves.
inline bool is_printable_ascii(const char* text, unsigned long n) {
  if (n >= 8) {
    for (unsigned long i = 0; i + 8 < n; i += 8) {
      if (may_hold_unprintable(load_word(text + i))) return false;
    }
    return !may_hold_unprintable(load_word(text + n - 8));
  }
  if (n >= 4) {
    uint32_t first, last;
    memcpy(&first, text, 4);
    memcpy(&last, text + n - 4, 4);
    return !may_hold_unprintable(first) && !may_hold_unprintable(last);
  }
  for (unsigned long i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Printable ASCII, tab, newline or carriage return: the bytes an XML document
// of the console may carry as they are. The C locale's other white space
// (vertical tab, form feed) is no XML character, and bytes above 0x7e are
// refused because pages declare no encoding.
inline bool is_xml_char(unsigned char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n' || c == '\r'; }
// Letters and digits: what a URL-escaped text keeps as it is.
inline bool is_url_plain(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// A byte of an HTTP token (a cookie or header name).
bool is_token_char(unsigned char c);
// A non-empty text made of token bytes only.
bool is_token(const char* text);
// Bytes a cookie value carries raw; '%' is escaped too, so that the request
// side can decode what comes back.
inline bool is_cookie_value_char(unsigned char c) {
  return c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\' && c != '%';
}
// Bytes that can never end or split a header line.
inline bool is_header_safe(unsigned char c) { return (c >= 0x20 && c != 0x7f) || c == '\t'; }
inline bool is_header_safe_text(const char* text, unsigned long n) {
  if (is_printable_ascii(text, n)) return true;
  for (unsigned long i = printable_words_prefix(text, n); i < n; i++) {
    if (!is_header_safe(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The entity of one of the five bytes XML escapes (" & ' < >), else null;
// `length` receives its length.
inline const char* xml_entity(unsigned char c, unsigned long* length) {
  switch (c) {
    case '"':
      *length = 6;
      return "&quot;";
    case '&':
      *length = 5;
      return "&amp;";
    case '\'':
      *length = 6;
      return "&apos;";
    case '<':
      *length = 4;
      return "&lt;";
    case '>':
      *length = 4;
      return "&gt;";
    default:
      *length = 0;
      return nullptr;
  }
}
// The length of the longest prefix of `text` made of XML characters.
inline unsigned long xml_char_prefix(const char* text, unsigned long n) {
  if (is_printable_ascii(text, n)) return n;
  unsigned long i = printable_words_prefix(text, n);
  while (i < n && is_xml_char(static_cast<unsigned char>(text[i]))) i++;
  return i;
}

extern const char kLowerHex[];  // "0123456789abcdef"
extern const char kUpperHex[];  // "0123456789ABCDEF"

// Which bytes a percent-escaped text keeps as they are.
using Keep = bool (*)(unsigned char c);

// Writers into a buffer. Each returns the length the whole escaped text
// needs (a result > out_size means it was cut) and writes the pieces that
// fit whole, stopping at the first that does not (their length goes to
// `written` when given); none terminates its output.
unsigned long xml_escape(char* out, unsigned long out_size, const char* in, unsigned long n,
                         unsigned long* written = nullptr);
// The kept bytes as they are, every other one as '%' and two digits of `hex`
// (URLs keep letters and digits, cookie values their own bytes, header
// values what cannot end the line).
unsigned long percent_escape(char* out, unsigned long out_size, const char* in, unsigned long n, Keep keep,
                             const char* hex, unsigned long* written = nullptr);

// Writers into a sink: runs of bytes that stay are handed over whole, each
// escaped byte as its replacement. The sink returns false to stop; the
// writer then returns -1, else the bytes handed over.
using Sink = bool (*)(void* context, const char* bytes, unsigned long n);
long xml_escape(Sink sink, void* context, const char* in, unsigned long n);
long percent_escape(Sink sink, void* context, const char* in, unsigned long n, Keep keep, const char* hex);

// kMaxTabs tab characters, for indentation.
constexpr int kMaxTabs = 128;
extern const char kTabs[];

}  // namespace escape
}  // namespace qvprof
