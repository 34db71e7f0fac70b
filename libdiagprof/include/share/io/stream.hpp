// The stream family that moves every byte of the embedded HTTP server: a
// descriptor stream, C FILE and standard-stream adapters, and the buffered
// stream with one input and one output ring that the connection stream extends.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include "io/ring_buffer.hpp"

namespace qvprof QVPROF_API {

// Counts are signed: -1 reports failure.
class Stream {
 public:
  virtual ~Stream() {}
  virtual bool is_closed() const = 0;
  virtual long read(char* buf, unsigned long len) = 0;
  virtual long write(const char* buf, unsigned long len) = 0;
  virtual long flush(long n) {
    (void)n;
    return 0;
  }
  virtual int close() = 0;
};

class PrintStream : public Stream {
 public:
  virtual long vprint(const char* format, va_list args) = 0;
  virtual long print(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// A connected socket. write() sends everything or gives up (closing the
// descriptor, except when the peer has gone: EPIPE keeps it for the caller).
// The destructor does not close the descriptor.
class FdStream : public Stream {
 public:
  // How long a read or send on a non-blocking descriptor may wait for the
  // peer. Without one, a descriptor that would block fails the call.
  class Wait {
   public:
    static constexpr long SLICE_MS = 50;
    virtual ~Wait() {}
    // Milliseconds the caller may still wait, after `waited` of this wait;
    // 0 or less gives up.
    virtual long remaining_ms(bool sending, long waited) = 0;
  };

  explicit FdStream(int fd) : _fd(fd), _wait(nullptr) {}
  // The policy stays the caller's and must outlive the stream.
  void set_wait(Wait* wait) { _wait = wait; }
  bool is_closed() const override { return _fd < 0; }
  long read(char* buf, unsigned long len) override;
  long write(const char* buf, unsigned long len) override;
  int close() override;
  int fd() const { return _fd; }
  // The descriptor was closed elsewhere: the stream lets go of it.
  void forget() { _fd = -1; }

 private:
  bool wait_for(short events);

  int _fd;
  Wait* _wait;
};

// A C FILE. read() and write() move one item of len bytes and return the
// item count (1 or 0), not a byte count.
class FileStream : public PrintStream {
 public:
  explicit FileStream(FILE* file) : _file(file) {}
  bool is_closed() const override { return _file == nullptr; }
  long read(char* buf, unsigned long len) override;
  long write(const char* buf, unsigned long len) override;
  long flush(long n) override;
  int close() override;
  long vprint(const char* format, va_list args) override;

 private:
  FILE* _file;
};

// Standard output (selector 0) or standard error (any other selector); never
// really closed.
class StdStream : public PrintStream {
 public:
  explicit StdStream(int selector) : _selector(selector), _closed(false) {}
  bool is_closed() const override { return _closed; }
  long read(char* buf, unsigned long len) override;
  long write(const char* buf, unsigned long len) override;
  long flush(long n) override;
  int close() override;
  long vprint(const char* format, va_list args) override;

 private:
  FILE* file() const { return _selector == 0 ? stdout : stderr; }

  int _selector;
  bool _closed;
};

// An owned underlying stream with an input ring and an output ring. In
// blocking mode a full output ring is flushed; in non-blocking mode it grows
// up to its maximum and output beyond that is cut and flagged.
class BufferedStream : public PrintStream {
 public:
  enum Flags : unsigned int {
    NON_BLOCKING = 1u << 0,
    END_OF_INPUT = 1u << 1,
    OUTPUT_CUT = 1u << 2,
  };

  BufferedStream(Stream* stream, unsigned long input_size, unsigned long output_initial, unsigned long output_max);
  ~BufferedStream() override;

  bool alloc();  // true on failure

  bool is_closed() const override { return _stream->is_closed(); }
  long read(char* buf, unsigned long len) override;
  long write(const char* buf, unsigned long len) override;
  long flush(long n) override;
  int close() override;
  long vprint(const char* format, va_list args) override;
  // One line up to LF (CR LF or LF); its length, NUL-terminated when below
  // `len`. A line longer than `len` gives len + 1 as soon as that shows,
  // leaving the rest unread; -1 when input ends first or a CR lacks its LF.
  virtual long readline(char* buf, unsigned long len);
  virtual long copy_in(const char* buf, unsigned long len);

  long read_more();
  int readc();

  Stream* stream() const { return _stream; }
  unsigned int flags() const { return _flags; }
  void set_flags(unsigned int bits) { _flags |= bits; }
  void clear_flags(unsigned int bits) { _flags &= ~bits; }
  const DynamicRingBuffer& input() const { return _in; }
  const DynamicRingBuffer& output() const { return _out; }

 protected:
  bool is_non_blocking() const { return (_flags & NON_BLOCKING) != 0; }
  long format_into_output(const char* format, va_list args);

  Stream* _stream;
  DynamicRingBuffer _in;
  DynamicRingBuffer _out;
  unsigned int _flags;
};

}  // namespace QVPROF_API
