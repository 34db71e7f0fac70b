// Fuzzes size texts: parse_size never reads past the text's terminator, and a
// valid result is exactly the number times its unit and survives a round trip
// through format_size.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "util.hpp"

namespace {

// The value the text stands for, computed independently in 128 bits; -1 for
// an invalid text (including one whose value needs more than 64 bits).
__int128 reference_value(const char* text, size_t length) {
  if (length == 0) return -1;
  __int128 value = 0;
  size_t i = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; i++) {
    value = value * 10 + (text[i] - '0');
    if (value > (__int128)UINT64_MAX) return -1;
  }
  const char* units = "BbKkMmGg";
  const int shifts[] = {0, 0, 10, 10, 20, 20, 30, 30};
  int shift = 0;
  if (text[i] != '\0') {
    const char* unit = strchr(units, text[i]);
    if (unit == nullptr || text[i + 1] != '\0') return -1;
    shift = shifts[unit - units];
  }
  value <<= shift;
  return value >= (__int128)UINT64_MAX ? -1 : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte decides how many characters of the text lie beyond the
  // length passed (0 to 2), since the unit may sit just past it.
  size_t hidden = data[0] % 3;
  size_t text_size = size - 1;
  char* text = static_cast<char*>(malloc(text_size + 1));
  memcpy(text, data + 1, text_size);
  text[text_size] = '\0';
  size_t length = text_size >= hidden ? text_size - hidden : 0;

  unsigned long parsed = qvprof::parse_size(text, length);
  __int128 expected = length == 0 ? -1 : reference_value(text, length);
  if (expected < 0 ? parsed != qvprof::INVALID_SIZE : (__int128)parsed != expected) abort();

  if (parsed != qvprof::INVALID_SIZE) {
    char formatted[32];
    long n = qvprof::format_size(formatted, sizeof(formatted), parsed);
    if (n <= 0 || n >= (long)sizeof(formatted)) abort();
    if (qvprof::parse_size(formatted, n) != parsed) abort();
  }
  free(text);
  return 0;
}
