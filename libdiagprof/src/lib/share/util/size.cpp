// Size texts: "64", "64B", "64k", "2M", "1G" and back.
#include "util.hpp"

#include <stdio.h>

namespace qvprof {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The shift a unit letter stands for; -1 for anything that is not a unit.
int unit_shift(char unit) {
  switch (unit) {
    case '\0':
    case 'B':
    case 'b':
      return 0;
    case 'K':
    case 'k':
      return 10;
    case 'M':
    case 'm':
      return 20;
    case 'G':
    case 'g':
      return 30;
    default:
      return -1;
  }
}

}  // namespace

unsigned long parse_size(const char* text, unsigned long length) {
  if (text == nullptr || length == 0) return INVALID_SIZE;
  unsigned long value = 0;
  unsigned long i = 0;
  for (; i < length && is_digit(text[i]); i++) {
    if (__builtin_mul_overflow(value, 10UL, &value) ||
        __builtin_add_overflow(value, (unsigned long)(text[i] - '0'), &value))
      return INVALID_SIZE;
  }
  // The unit is where the digits stopped, which for an all-digit text is its
  // terminator at position `length`.
  char unit = text[i];
  int shift = unit_shift(unit);
  if (shift < 0) return INVALID_SIZE;
  if (unit != '\0' && text[i + 1] != '\0') return INVALID_SIZE;
  if (value > (INVALID_SIZE >> shift)) return INVALID_SIZE;
  return value << shift;
}

long format_size(char* buffer, unsigned long buffer_size, unsigned long value) {
  const unsigned long K = 1UL << 10, M = 1UL << 20, G = 1UL << 30;
  if (value >= G && value % G == 0) return snprintf(buffer, buffer_size, "%luG", value / G);
  if (value < K) return snprintf(buffer, buffer_size, "%lu", value);
  if (value >= M && value % M == 0) return snprintf(buffer, buffer_size, "%luM", value / M);
  if (value % K == 0) return snprintf(buffer, buffer_size, "%luK", value / K);
  return snprintf(buffer, buffer_size, "%lu", value);
}

}  // namespace qvprof
