// The library's errno idiom: a failing operation sets errno and returns -1
// (fail), and clean-up after a failure keeps the errno of the step that
// failed (ErrnoKeeper).
#pragma once

#include <cerrno>
#include <type_traits>

// The failure value of the caller's result type: -1 for a signed integer,
// null for a pointer. "return fail(EINVAL);" so reads the same in functions
// returning int, long, int64_t or a pointer.
struct FailureResult {
  template <typename T>
  requires std::is_integral_v<T> && std::is_signed_v<T>
  operator T() const { return -1; }
  template <typename T>
  operator T*() const {
    return nullptr;
  }
};

inline FailureResult fail(int error) {
  errno = error;
  return {};
}

class ErrnoKeeper {
 public:
  ErrnoKeeper() : _saved(errno) {}
  ~ErrnoKeeper() { errno = _saved; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int _saved;
};
