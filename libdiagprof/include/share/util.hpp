// Small helpers shared by the library and the host: size texts, paths, sort
// keys, bit helpers, an IPv4 shape check, the local-path check for redirects,
// wiping and escaping of text, an EINTR-safe file reader and performance-counter event names.
#pragma once

#include "init.hpp"

namespace qvprof QVPROF_API {

// Value returned by parse_size for an invalid text.
const unsigned long INVALID_SIZE = (unsigned long)-1;

// A decimal number with an optional unit (B, K, M, G in either case) read
// from at most `length` characters; INVALID_SIZE when the text is not one or
// the value does not fit in 64 bits.
unsigned long parse_size(const char* text, unsigned long length);
// Writes `value` with the largest unit that divides it; the snprintf result.
long format_size(char* buffer, unsigned long buffer_size, unsigned long value);

// a "/" b in a new Memory::alloc block (free with Memory::free); null on failure.
char* join_paths(const char* a, const char* b);
// Overwrites the text up to its terminator with NULs.
void cleanse(char* text);
// Escapes " & ' < > into `out` without terminating it; returns the length
// the whole escaped text needs (a result >= out_size means it was cut).
unsigned long xml_escape(char* out, unsigned long out_size, const char* in, unsigned long in_length);
// Digits and dots only, exactly three dots.
bool matches_ip_addr(const char* text);
// A path on this server that a redirect may send the browser to: one leading
// '/', not "//", no '\\' and no control character, so no scheme or other host.
bool is_local_path(const char* uri);

// Null-safe strcmp: ascending with null first, descending with null last.
int strcmpa(const char* a, const char* b);
int strcmpd(const char* a, const char* b);
// A sort key is a column number and one of "+" or "-".
int sort_column(const char* key, int fallback);
int sort_order(const char* key, int fallback);

// The value itself for 0 and powers of two, else the next power (0 above 2^31).
unsigned int next_power_of_2(unsigned int value);
// True when any bit is set.
bool population_count(unsigned int value);

// A file descriptor held for the life of the object.
class WithOpenFD {
 public:
  WithOpenFD(const char* path, int flags);
  ~WithOpenFD();
  WithOpenFD(const WithOpenFD&) = delete;
  WithOpenFD& operator=(const WithOpenFD&) = delete;

  int fd() const { return _fd; }
  // One read, retried on EINTR: bytes read, 0 at end of file, -1 on error.
  int read(char* buffer, unsigned long length);
  // `length` bytes or -1 (errno EAGAIN when the file ends first).
  int read_all(char* buffer, unsigned long length);
  int read_all_at(char* buffer, unsigned long offset, unsigned long length);

 private:
  int _fd;
};

class CPU {
 public:
  // Name of a performance-counter event code, null when the code has none.
  static const char* perfcnt_event_name(int code);
};

}  // namespace QVPROF_API
