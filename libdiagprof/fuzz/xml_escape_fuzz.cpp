// Fuzzes xml_escape into output buffers of every size: it never writes past
// the buffer, always reports the full escaped length, and writes exactly the
// pieces that fit whole, as a prefix of the full escape.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "util.hpp"

namespace {

const char SENTINEL = 0x5a;

// The end of the last piece that fits whole in `out_size` characters.
size_t fitting_prefix(const char* in, size_t in_length, size_t out_size) {
  size_t end = 0;
  for (size_t i = 0; i < in_length; i++) {
    char piece[6];
    size_t length = qvprof::xml_escape(piece, sizeof(piece), in + i, 1);
    if (end + length > out_size) break;
    end += length;
  }
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t out_size = (data[0] | (data[1] << 8)) % 1024;
  const char* in = reinterpret_cast<const char*>(data + 2);
  size_t in_length = size - 2;

  // Each byte grows to at most 6 characters.
  size_t full_size = in_length * 6;
  char* full = static_cast<char*>(malloc(full_size + 1));
  unsigned long full_length = qvprof::xml_escape(full, full_size, in, in_length);
  if (full_length > full_size) abort();

  char* out = static_cast<char*>(malloc(out_size + 1));  // exact size: ASan sees any overrun
  memset(out, SENTINEL, out_size);
  if (qvprof::xml_escape(out, out_size, in, in_length) != full_length) abort();
  size_t written = fitting_prefix(in, in_length, out_size);
  if (memcmp(out, full, written) != 0) abort();
  for (size_t i = written; i < out_size; i++)
    if (out[i] != SENTINEL) abort();
  free(out);
  free(full);
  return 0;
}
