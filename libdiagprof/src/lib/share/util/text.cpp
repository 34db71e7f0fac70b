// Text helpers: path joining, wiping, XML escaping, the IPv4 shape check,
// the local-path check for redirects,
// null-safe comparison and sort keys.
#include "util.hpp"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "io/escape.hpp"

namespace qvprof {

char* join_paths(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return nullptr;
  size_t a_length = strlen(a), b_length = strlen(b);
  char* joined = static_cast<char*>(Memory::alloc(a_length + b_length + 2));
  if (joined == nullptr) return nullptr;
  memcpy(joined, a, a_length);
  joined[a_length] = '/';
  memcpy(joined + a_length + 1, b, b_length + 1);
  return joined;
}

void cleanse(char* text) {
  if (text == nullptr) return;
  // volatile so that wiping a secret that is about to be freed is not elided
  for (volatile char* p = text; *p != '\0'; p++) *p = '\0';
}

// The one XML escaper of the library; this is its form for callers outside
// the server.
unsigned long xml_escape(char* out, unsigned long out_size, const char* in, unsigned long in_length) {
  return escape::xml_escape(out, out_size, in, in_length);
}

bool is_local_path(const char* uri) {
  if (uri == nullptr || uri[0] != '/' || uri[1] == '/' || uri[1] == '\\') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(uri); *p != '\0'; p++) {
    if (*p == '\\' || *p < 0x20 || *p == 0x7f) return false;
  }
  return true;
}

bool matches_ip_addr(const char* text) {
  if (text == nullptr) return false;
  int dots = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p == '.')
      dots++;
    else if (*p < '0' || *p > '9')
      return false;
  }
  return dots == 3;
}

int strcmpa(const char* a, const char* b) {
  if (a == nullptr) return b == nullptr ? 0 : -1;
  if (b == nullptr) return 1;
  return strcmp(a, b);
}

int strcmpd(const char* a, const char* b) {
  if (a == nullptr) return b == nullptr ? 0 : 1;
  if (b == nullptr) return -1;
  return -strcmp(a, b);
}

namespace {

// Splits "<column><sign>" into its parts; false when the text is not one.
// Only plain digits count as the column (no blanks or signs in front, no
// value beyond int), so a column is never negative.
bool parse_sort_key(const char* key, int* column, int* order) {
  if (key == nullptr || key[0] == '\0') return false;
  const char* end = key;
  unsigned long number = 0;
  if (key[0] >= '0' && key[0] <= '9') {
    char* digits_end;
    number = strtoul(key, &digits_end, 10);
    end = digits_end;
  }
  if (number > INT_MAX || (end[0] != '+' && end[0] != '-') || end[1] != '\0') return false;
  *column = static_cast<int>(number);
  *order = end[0] == '+' ? 1 : -1;
  return true;
}

}  // namespace

int sort_column(const char* key, int fallback) {
  int column, order;
  return parse_sort_key(key, &column, &order) ? column : fallback;
}

int sort_order(const char* key, int fallback) {
  int column, order;
  return parse_sort_key(key, &column, &order) ? order : fallback;
}

}  // namespace qvprof
