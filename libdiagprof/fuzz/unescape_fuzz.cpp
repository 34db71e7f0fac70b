// Fuzzes the request decoder: it stays inside the text it decodes in place,
// never lengthens it, and fails exactly on a '%' without two hex digits.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "io/http_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* text = static_cast<char*>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';
  size_t length = strlen(text);

  // Up to an escaped NUL, which ends the text, every '%' needs two hex digits.
  bool malformed = false;
  for (size_t i = 0; i < length; i++) {
    if (text[i] != '%') continue;
    if (!isxdigit((unsigned char)text[i + 1]) || !isxdigit((unsigned char)text[i + 2])) {
      malformed = true;
      break;
    }
    if (text[i + 1] == '0' && text[i + 2] == '0') break;
    i += 2;
  }

  char* decoded = qvprof::Request::unescape(text);
  if (malformed != (decoded == nullptr)) abort();
  if (decoded != nullptr && (decoded != text || strlen(decoded) > length)) abort();
  free(text);
  return 0;
}
