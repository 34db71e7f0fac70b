/*
 * Makes one random token per process, 16 bytes from getrandom or /dev/urandom written as 32
 * lowercase hex characters, and checks text against it. If no randomness can be had the token
 * stays empty and no text ever matches.
 */
#include "security/intent_token.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

namespace qvprof {

namespace {

constexpr unsigned long kRandomBytes = 16;

bool read_urandom(unsigned char* bytes, unsigned long size) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned long got = 0;
  while (got < size) {
    ssize_t n = read(fd, bytes + got, size - got);
    // Stops on end of file or error; the short count then makes the result false.
    if (n <= 0) break;
    got += static_cast<unsigned long>(n);
  }
  close(fd);
  return got == size;
}

// On any getrandom failure the whole buffer is refilled from /dev/urandom, not just the missing
// part.
bool random_bytes(unsigned char* bytes, unsigned long size) {
  unsigned long got = 0;
  while (got < size) {
    ssize_t n = getrandom(bytes + got, size - got, 0);
    if (n <= 0) return read_urandom(bytes, size);
    got += static_cast<unsigned long>(n);
  }
  return true;
}

struct Token {
  char text[2 * kRandomBytes + 1] = {};

  Token() {
    static const char kHex[] = "0123456789abcdef";
    unsigned char bytes[kRandomBytes];
    if (!random_bytes(bytes, sizeof bytes)) return;
    for (unsigned long i = 0; i < kRandomBytes; i++) {
      // High nibble first, so the byte 0xa7 becomes "a7".
      text[2 * i] = kHex[bytes[i] >> 4];
      text[2 * i + 1] = kHex[bytes[i] & 15];
    }
  }
};

const Token& token() {
  static const Token made;  // drawn once, on first use, by whichever thread comes first
  return made;
}

}  // namespace

const char* intent_token() { return token().text; }

bool is_intent_token(const char* text) {
  const char* expected = token().text;
  if (text == nullptr || expected[0] == '\0') return false;
  unsigned long length = strlen(expected);
  // Bounded at length + 1 so a longer input is rejected without reading all of it.
  if (strnlen(text, length + 1) != length) return false;
  unsigned char difference = 0;
  // ORs the differences of every byte instead of stopping at the first mismatch.
  for (unsigned long i = 0; i < length; i++) difference |= static_cast<unsigned char>(text[i] ^ expected[i]);
  return difference == 0;
}

}  // namespace qvprof
