// A file descriptor held for a scope, read with EINTR retried.
#include "util.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace qvprof {

WithOpenFD::WithOpenFD(const char* path, int flags) : _fd(::open(path, flags)) {}

WithOpenFD::~WithOpenFD() {
  if (_fd < 0) return;
  while (::close(_fd) != 0 && errno == EINTR) {
  }
}

// Asks for at most INT_MAX bytes, so the count fits the int result. A read interrupted by a signal
// is restarted. Any other error gives -1 and leaves errno as read set it. 0 means end of file.
int WithOpenFD::read(char* buffer, unsigned long length) {
  size_t count = length > (unsigned long)INT_MAX ? INT_MAX : length;
  for (;;) {
    ssize_t n = ::read(_fd, buffer, count);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

// Loops until exactly length bytes have arrived. End of file before that gives -1 with errno set
// to EAGAIN, so a short file is told apart from one read whole.
int WithOpenFD::read_all(char* buffer, unsigned long length) {
  if (length > (unsigned long)INT_MAX) {
    errno = EINVAL;
    return -1;
  }
  for (unsigned long done = 0; done < length;) {
    int n = read(buffer + done, length - done);
    if (n < 0) return -1;
    if (n == 0) {
      errno = EAGAIN;
      return -1;
    }
    done += n;
  }
  return static_cast<int>(length);
}

int WithOpenFD::read_all_at(char* buffer, unsigned long offset, unsigned long length) {
  if (offset > (unsigned long)LONG_MAX || ::lseek(_fd, (off_t)offset, SEEK_SET) < 0) return -1;
  return read_all(buffer, length);
}

}  // namespace qvprof
