// Outcome records: a code and a message cut to 255 characters.
#include "init.hpp"

#include <string.h>

namespace qvprof {

// A default record carries code -1 and an empty message.
Result::Result() : _code(-1) { _message[0] = '\0'; }

Result::Result(int code) : _code(code) { _message[0] = '\0'; }

Result::Result(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vset(code, format, args);
  va_end(args);
}

// The whole fixed buffer is copied, terminator included.
Result::Result(const Result& other) : _code(other._code) { memcpy(_message, other._message, sizeof(_message)); }

Result& Result::operator=(const Result& other) {
  _code = other._code;
  // memmove lets an object be assigned to itself.
  memmove(_message, other._message, sizeof(_message));
  return *this;
}

Result& Result::set(int code) {
  _code = code;
  return *this;
}

Result& Result::set(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vset(code, format, args);
  va_end(args);
  return *this;
}

Result& Result::vset(int code, const char* format, va_list args) {
  _code = code;
  // Messages longer than the buffer are cut; an encoding error leaves an empty message.
  if (vsnprintf(_message, sizeof(_message), format, args) < 0) _message[0] = '\0';
  _message[sizeof(_message) - 1] = '\0';
  return *this;
}

}  // namespace qvprof
