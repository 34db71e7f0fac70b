/*
 * Escapes byte strings for XML or as percent escapes, writing either into a fixed buffer or
 * through a sink callback, and checks header tokens. Both output paths walk the input, ask a
 * replace function for each byte, and emit each run of unchanged bytes before the replacement that
 * ends it. The buffer path keeps counting the length the full output needs after space runs out,
 * so the caller can detect truncation. The sink path returns -1 as soon as the sink refuses a
 * write.
 */
#include "io/escape.hpp"

#include <string.h>

namespace qvprof {
namespace escape {

const char kLowerHex[] = "0123456789abcdef";
const char kUpperHex[] = "0123456789ABCDEF";
// kMaxTabs tab characters plus the terminator.
const char kTabs[kMaxTabs + 1] =
    "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t"
    "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t"
    "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t"
    "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";

// The `c != 0` test matters because strchr also finds the terminator, which would make NUL a token
// character.
bool is_token_char(unsigned char c) { return is_url_plain(c) || (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr); }

bool is_token(const char* text) {
  // A null or empty text is not a token.
  if (text == nullptr || *text == '\0') return false;
  for (const char* p = text; *p != '\0'; p++) {
    if (!is_token_char(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

namespace {

// Output into a buffer: each piece (a run of kept bytes byte by byte, a
// replacement whole) is written while it fits; after the first one that does
// not, nothing more is written, and the position counts on.
struct Buffer {
  char* out;
  unsigned long size;
  // Bytes the whole output needs, counted on past the end of `out`.
  unsigned long position = 0;
  // Bytes actually stored. For example, with size 5, "abc" stores 3; a 5-byte replacement then
  // overflows, so nothing more is stored, giving position 8 and written 3.
  unsigned long written = 0;
  bool full = false;

  void run(const char* bytes, unsigned long n) {
    if (!full) {
      // Room cannot underflow, because position only passes size once full is set.
      unsigned long room = size - position;
      memcpy(out + position, bytes, n <= room ? n : room);
      full = n > room;
      written += n <= room ? n : room;
    }
    position += n;
  }
  void replacement(const char* bytes, unsigned long n) {
    // A run may be cut partway through, but a replacement is written whole or not at all.
    full = full || n > size - position;
    if (!full) {
      memcpy(out + position, bytes, n);
      written += n;
    }
    position += n;
  }
};

// The replacement of one byte, or null when it stays; `buf` holds a
// percent escape.
using Replace = const char* (*)(unsigned char c, char* buf, unsigned long* length, Keep keep, const char* hex);

const char* xml_replace(unsigned char c, char*, unsigned long* length, Keep, const char*) {
  return xml_entity(c, length);
}

const char* percent_replace(unsigned char c, char* buf, unsigned long* length, Keep keep, const char* hex) {
  // A kept byte returns null. Otherwise the escape is %XX with the caller's hex case; for example
  // 0x2F with kLowerHex gives "%2f".
  if (keep(c)) return nullptr;
  buf[0] = '%';
  buf[1] = hex[c >> 4];
  buf[2] = hex[c & 15];
  *length = 3;
  return buf;
}

// Returns the full output length; a result above out_size means the output was cut to `*written`
// bytes.
unsigned long into_buffer(char* out, unsigned long out_size, const char* in, unsigned long n, Replace replace,
                          Keep keep, const char* hex, unsigned long* written) {
  Buffer buffer{out, out_size};
  unsigned long run = 0;
  char buf[3];
  for (unsigned long i = 0; i < n; i++) {
    unsigned long length;
    const char* replacement = replace(static_cast<unsigned char>(in[i]), buf, &length, keep, hex);
    if (replacement == nullptr) continue;
    // The pending run of kept bytes goes out before the replacement, keeping the input order.
    buffer.run(in + run, i - run);
    buffer.replacement(replacement, length);
    run = i + 1;
  }
  // Flushes the run after the last replacement, or the whole input when nothing was replaced.
  buffer.run(in + run, n - run);
  if (written != nullptr) *written = buffer.written;
  return buffer.position;
}

long into_sink(Sink sink, void* context, const char* in, unsigned long n, Replace replace, Keep keep, const char* hex) {
  long total = 0;
  unsigned long run = 0;
  char buf[3];
  // The extra pass at i == n has no replacement and only flushes the trailing run.
  for (unsigned long i = 0; i <= n; i++) {
    unsigned long length = 0;
    const char* replacement = i < n ? replace(static_cast<unsigned char>(in[i]), buf, &length, keep, hex) : nullptr;
    if (i < n && replacement == nullptr) continue;
    if (i > run) {
      // When the sink refuses, earlier pieces have already been delivered.
      if (!sink(context, in + run, i - run)) return -1;
      total += static_cast<long>(i - run);
    }
    if (replacement != nullptr) {
      if (!sink(context, replacement, length)) return -1;
      total += static_cast<long>(length);
    }
    run = i + 1;
  }
  // Counts bytes handed to the sink, replacements included.
  return total;
}

}  // namespace

unsigned long xml_escape(char* out, unsigned long out_size, const char* in, unsigned long n, unsigned long* written) {
  // XML mode uses no keep test and no hex table.
  return into_buffer(out, out_size, in, n, xml_replace, nullptr, nullptr, written);
}

unsigned long percent_escape(char* out, unsigned long out_size, const char* in, unsigned long n, Keep keep,
                             const char* hex, unsigned long* written) {
  return into_buffer(out, out_size, in, n, percent_replace, keep, hex, written);
}

long xml_escape(Sink sink, void* context, const char* in, unsigned long n) {
  return into_sink(sink, context, in, n, xml_replace, nullptr, nullptr);
}

long percent_escape(Sink sink, void* context, const char* in, unsigned long n, Keep keep, const char* hex) {
  return into_sink(sink, context, in, n, percent_replace, keep, hex);
}

}  // namespace escape
}  // namespace qvprof
