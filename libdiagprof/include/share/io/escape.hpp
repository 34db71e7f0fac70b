// The character classes and escaping writers of everything the server sends:
// XML text, URLs, cookie values and header values. One definition of each, so
// that pages, headers and the request parser agree on what a byte means.
#pragma once

namespace qvprof {
namespace escape {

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
  for (unsigned long i = 0; i < n; i++) {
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
  unsigned long i = 0;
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
