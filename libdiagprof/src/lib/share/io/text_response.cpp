/*
 * Collects response output in a string. vprint measures a copy of the arguments, grows the string
 * by length plus one for vsnprintf's NUL, formats in place, then trims that NUL off; empty or
 * failed formatting appends nothing.
 */
#include "io/text_response.hpp"

#include <stdio.h>

namespace qvprof {

long TextResponse::write(const char* buf, unsigned long n) {
  _text.append(buf, n);
  return static_cast<long>(n);
}

long TextResponse::vprint(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return length;
  unsigned long at = _text.size();
  _text.resize(at + static_cast<unsigned long>(length) + 1);
  vsnprintf(&_text[at], static_cast<unsigned long>(length) + 1, format, args);
  _text.resize(at + static_cast<unsigned long>(length));
  return length;
}

}  // namespace qvprof
