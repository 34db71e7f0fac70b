// Keeps errno across clean-up work that may overwrite it, so a failing
// operation reports the error of the step that failed.
#pragma once

#include <cerrno>

class ErrnoKeeper {
 public:
  ErrnoKeeper() : _saved(errno) {}
  ~ErrnoKeeper() { errno = _saved; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int _saved;
};
