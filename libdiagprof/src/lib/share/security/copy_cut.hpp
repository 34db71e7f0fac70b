// Copying a name or password into a fixed record field.
#pragma once

#include <string.h>

namespace qvprof {

// Copies at most size - 1 characters and always terminates; null copies as "".
inline void copy_cut(char* out, unsigned long size, const char* text) {
  if (text == nullptr) text = "";
  size_t length = strnlen(text, size - 1);
  memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace qvprof
