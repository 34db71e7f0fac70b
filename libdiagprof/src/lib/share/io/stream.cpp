#include "io/stream.hpp"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvprof {

namespace {

const int kRetryLimit = 10;
const int kSendPollTimeoutMs = 30000;

unsigned long min_ul(unsigned long a, unsigned long b) { return a < b ? a : b; }

}  // namespace

long PrintStream::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  long n = vprint(format, args);
  va_end(args);
  return n;
}

// ---------------------------------------------------------------------------
// FdStream

long FdStream::read(char* buf, unsigned long len) {
  for (;;) {
    ssize_t n = ::read(_fd, buf, len);
    if (n >= 0) return n;
    if (errno == EINTR || (errno == EAGAIN && wait_for(POLLIN))) continue;
    return -1;
  }
}

// Waits in short slices, asking the policy before each how much longer it
// may, so that a policy that changes its mind (a busy server) is heard soon.
bool FdStream::wait_for(short events) {
  if (_wait == nullptr) return false;
  for (long waited = 0;;) {
    long left = _wait->remaining_ms(events == POLLOUT, waited);
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    int slice = static_cast<int>(left < Wait::SLICE_MS ? left : Wait::SLICE_MS);
    struct pollfd entry = {_fd, events, 0};
    int n = poll(&entry, 1, slice);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    waited += slice;
  }
}

namespace {

// Retry bookkeeping of one FdStream::write call. Each kind of failure has its
// own budget; a call that exhausts one gives up.
struct SendRetries {
  explicit SendRetries(unsigned long len) : eintr_budget(len) {}
  unsigned long eintr_budget;
  unsigned long eintr = 0;
  int no_progress = 0;
  int would_block = 0;
  int unknown = 0;
};

// Waits until the socket takes more bytes; false when it did not.
bool wait_writable(int fd) {
  struct pollfd client_fds[1];
  client_fds[0].fd = fd;
  client_fds[0].events = POLLOUT;
  client_fds[0].revents = 0;
  if (poll(client_fds, 1, kSendPollTimeoutMs) < 1) {
    Log::debug("FdStream::write", "poll() failed after EWOULDBLOCK");
    return false;
  }
  if (client_fds[0].revents != POLLOUT) {
    Log::debug("FdStream::write", "client_fds[0].revents != POLLOUT after EWOULDBLOCK");
    return false;
  }
  return true;
}

// Decides what one failed send() means: true to retry, false to give up.
bool should_retry_send(int fd, int error, SendRetries& retries) {
  if (error == EINTR) {
    if (retries.eintr++ < retries.eintr_budget) return true;
    Log::debug("FdStream::write", "send() [with EINTR returned] exceeded limit.");
    return false;
  }
  if (error == EWOULDBLOCK || error == EAGAIN) {
    if (retries.would_block++ >= kRetryLimit) {
      Log::debug("FdStream::write", "send() [with EWOULDBLOCK returned] exceeded limit.");
      return false;
    }
    return wait_writable(fd);
  }
  if (retries.unknown++ < kRetryLimit) {
    Log::debug("FdStream::write()", "Got unknown errno: %d.", error);
    return true;
  }
  Log::debug("FdStream::write", "send() [with unexpected errno returned] exceeded limit.");
  return false;
}

}  // namespace

// MSG_NOSIGNAL: a peer that went away must cost this connection, not the
// host process (SIGPIPE would end it); the caller sees EPIPE instead.
long FdStream::write(const char* buf, unsigned long len) {
  if (_fd < 0) return -1;
  SendRetries retries(len);
  unsigned long sent = 0;
  while (sent < len) {
    ssize_t n = send(_fd, buf + sent, len - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<unsigned long>(n);
      continue;
    }
    if (n == 0) {
      if (retries.no_progress++ < kRetryLimit) continue;
      Log::debug("FdStream::write", "send() with no bytes written exceeded limit.");
    } else {
      int error = errno;
      if (error == EPIPE) return -1;
      if (_wait != nullptr && (error == EAGAIN || error == EWOULDBLOCK)) {
        if (wait_for(POLLOUT)) continue;
        Log::debug("FdStream::write", "send() [with EWOULDBLOCK returned] exceeded limit.");
      } else if (should_retry_send(_fd, error, retries)) {
        continue;
      }
    }
    Log::debug("FdStream::write()", "closing file descriptor and returning -1.");
    close();
    return -1;
  }
  return static_cast<long>(len);
}

// Linux releases the descriptor even when close() reports an error, EINTR
// included, so the call is never repeated: a retry could close a descriptor
// that another thread has just been given.
int FdStream::close() {
  if (_fd < 0) {
    Log::debug("FdStream::close", "closing non-existent file descriptor.");
    return -1;
  }
  int result = ::close(_fd);
  int error = errno;
  _fd = -1;
  if (result == 0 || error == EINTR) return 0;
  if (error == EIO) {
    Log::debug("FdStream::close()", "close [with EIO returned] exceeded limit.");
  } else if (error == EBADF) {
    Log::debug("FdStream::close", "close() [with EBADF returned] exceeded limit.");
  } else {
    Log::debug("FdStream::close()", "Got unknown errno: %d.", error);
  }
  return result;
}

// ---------------------------------------------------------------------------
// FileStream and StdStream

long FileStream::read(char* buf, unsigned long len) {
  return _file == nullptr ? -1 : static_cast<long>(fread(buf, len, 1, _file));
}

long FileStream::write(const char* buf, unsigned long len) {
  return _file == nullptr ? -1 : static_cast<long>(fwrite(buf, len, 1, _file));
}

long FileStream::flush(long) { return _file == nullptr ? -1 : fflush(_file); }

long FileStream::vprint(const char* format, va_list args) {
  return _file == nullptr ? -1 : vfprintf(_file, format, args);
}

// Standard output and standard error are forgotten, never closed.
int FileStream::close() {
  if (_file == nullptr) return -1;
  int fd = fileno(_file);
  int result = (fd == 1 || fd == 2) ? 0 : fclose(_file);
  _file = nullptr;
  return result;
}

long StdStream::read(char* buf, unsigned long len) { return static_cast<long>(fread(buf, len, 1, file())); }

long StdStream::write(const char* buf, unsigned long len) { return static_cast<long>(fwrite(buf, len, 1, file())); }

long StdStream::flush(long) { return _closed ? -1 : fflush(file()); }

long StdStream::vprint(const char* format, va_list args) { return vfprintf(file(), format, args); }

int StdStream::close() {
  if (_closed) return -1;
  _closed = true;
  return 0;
}

// ---------------------------------------------------------------------------
// BufferedStream

BufferedStream::BufferedStream(Stream* stream, unsigned long input_size, unsigned long output_initial,
                               unsigned long output_max)
    : _stream(stream), _in(input_size, input_size), _out(output_initial, output_max), _flags(0) {}

BufferedStream::~BufferedStream() { delete _stream; }

bool BufferedStream::alloc() { return _in.alloc() || _out.alloc(); }

long BufferedStream::read_more() {
  unsigned long space = _in.contiguous_free();
  if (space == 0) return -1;
  for (;;) {
    long n = _stream->read(_in.write_position(), space);
    if (n > 0) {
      _in.commit(static_cast<unsigned long>(n));
      return n;
    }
    if (n == 0) {
      _flags |= END_OF_INPUT;
      return 0;
    }
    if (errno != EINTR) return -1;
  }
}

int BufferedStream::readc() {
  if (_in.is_empty() && read_more() < 1) return -1;
  return _in.take_byte();
}

long BufferedStream::read(char* buf, unsigned long len) {
  for (unsigned long i = 0; i < len; i++) {
    int c = readc();
    if (c < 0) return -1;
    buf[i] = static_cast<char>(c);
  }
  return static_cast<long>(len);
}

// Counts every byte of the line but stores only the first len; the text is
// terminated only when the count is below len.
// Looks at the buffered bytes a stretch at a time (memchr for the line's
// end) instead of a byte at a time. A CR counts only right before the LF.
long BufferedStream::readline(char* buf, unsigned long len) {
  unsigned long count = 0;
  bool after_cr = false;  // the last byte taken was a CR
  for (;;) {
    if (_in.is_empty() && read_more() < 1) return -1;
    const char* at = _in.data() + _in.head();
    unsigned long avail = _in.contiguous_used();
    const char* lf = static_cast<const char*>(memchr(at, '\n', avail));
    unsigned long n = lf != nullptr ? static_cast<unsigned long>(lf - at) : avail;  // bytes before the LF
    if (after_cr && n > 0) return -1;
    const char* cr = static_cast<const char*>(memchr(at, '\r', n));
    if (cr != nullptr && cr != at + n - 1) return -1;
    unsigned long text = cr != nullptr ? n - 1 : n;
    if (text > len - count) {  // too long: the rest stays unread
      memcpy(buf + count, at, len - count);
      _in.consume(len - count + 1);
      return static_cast<long>(len + 1);
    }
    memcpy(buf + count, at, text);
    count += text;
    _in.consume(lf != nullptr ? n + 1 : n);
    if (lf != nullptr) break;
    after_cr = cr != nullptr;
  }
  if (count < len) buf[count] = '\0';
  return static_cast<long>(count);
}

long BufferedStream::copy_in(const char* buf, unsigned long len) { return static_cast<long>(_in.write(buf, len)); }

long BufferedStream::flush(long n) {
  unsigned long k = _out.count();
  if (n >= 0) k = min_ul(static_cast<unsigned long>(n), k);
  for (unsigned long left = k; left > 0;) {
    unsigned long piece = min_ul(left, _out.contiguous_used());
    long written = _stream->write(_out.data() + _out.head(), piece);
    if (written < 1) return -1;
    _out.consume(static_cast<unsigned long>(written));
    left -= static_cast<unsigned long>(written);
  }
  return static_cast<long>(k);
}

long BufferedStream::write(const char* buf, unsigned long len) {
  if (_out.free_space() >= len) return static_cast<long>(_out.write(buf, len));
  if (is_non_blocking()) {
    _out.realloc(_out.capacity() + len);
    unsigned long n = _out.write(buf, len);
    if (n < len) _flags |= OUTPUT_CUT;
    return static_cast<long>(n);
  }
  for (unsigned long done = 0;;) {
    if (flush(-1) < 0 || _out.free_space() == 0) return -1;  // no storage: no progress
    done += _out.write(buf + done, len - done);
    if (done == len) return static_cast<long>(len);
  }
}

int BufferedStream::close() {
  long flushed = flush(-1);
  int closed = _stream->close();
  return (flushed < 0 || closed < 0) ? -1 : 0;
}

// Formats straight into the output ring. When the text does not fit in the
// free stretch at the write position, room is made (compacting, flushing in
// blocking mode, growing) and the text is formatted again; what still does
// not fit is cut and flagged.
long BufferedStream::vprint(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  long length = format_into_output(format, args);
  if (length < 0 || static_cast<unsigned long>(length) < _out.contiguous_free()) {
    if (length >= 0) _out.commit(static_cast<unsigned long>(length));
    va_end(again);
    return length;
  }
  _out.compact();
  unsigned long needed = static_cast<unsigned long>(length) + 1;
  if (_out.contiguous_free() < needed) {
    if (!is_non_blocking()) {
      if (flush(-1) < 0) {
        va_end(again);
        return -1;
      }
    }
    if (is_non_blocking() || _out.contiguous_free() < needed) {
      _out.realloc(_out.count() + needed);
      _out.compact();
    }
  }
  unsigned long space = _out.contiguous_free();
  format_into_output(format, again);
  va_end(again);
  if (space >= needed) {
    _out.commit(static_cast<unsigned long>(length));
  } else {
    if (space > 0) _out.commit(space - 1);
    _flags |= OUTPUT_CUT;
  }
  return length;
}

long BufferedStream::format_into_output(const char* format, va_list args) {
  unsigned long space = _out.contiguous_free();
  char* at = space > 0 ? _out.write_position() : nullptr;
  return vsnprintf(at, space, format, args);
}

}  // namespace qvprof
