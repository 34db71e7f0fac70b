// Helpers for the I/O tests, fuzzer and benchmark: socket pairs, a peer that
// drains a socket on its own thread, an in-memory stream, and a connection
// stream wired to a real socket.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "init.hpp"
#include "io/http_request.hpp"
#include "io/http_response.hpp"
#include "io/http_stream.hpp"
#include "runtime_fixture.hpp"

namespace qvprof_test {

// Both ends of a connected local stream socket, closed at the end unless
// handed over.
class SocketPair {
 public:
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~SocketPair() {
    close_near();
    close_far();
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  int near() const { return fds_[0]; }  // the end our streams use
  int far() const { return fds_[1]; }   // the peer
  // The near end now belongs to a stream that closes it.
  int release_near() {
    int fd = fds_[0];
    fds_[0] = -1;
    return fd;
  }
  void close_near() { close_fd(fds_[0]); }
  void close_far() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2];
};

inline void set_non_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

inline void set_send_buffer(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

inline bool write_all(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Everything until end of input.
inline std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads a descriptor to its end on a thread of its own, so that writers may
// send more than the socket buffer holds.
class Drain {
 public:
  explicit Drain(int fd) : thread_([this, fd] { bytes_ = read_all(fd); }) {}
  ~Drain() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for end of input and returns what came.
  const std::string& bytes() {
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }

 private:
  std::string bytes_;
  std::thread thread_;
};

// A stream over bytes in memory: reads hand out the input (at most `piece`
// bytes per call), writes are collected.
class MemoryStream : public qvprof::Stream {
 public:
  explicit MemoryStream(const char* data = "", unsigned long size = 0, unsigned long piece = ~0UL)
      : data_(data), size_(size), piece_(piece) {}
  void reset(const char* data, unsigned long size) {
    data_ = data;
    size_ = size;
    pos_ = 0;
  }
  bool is_closed() const override { return closed_; }
  long read(char* buf, unsigned long len) override {
    unsigned long n = size_ - pos_;
    if (n > len) n = len;
    if (n > piece_) n = piece_;
    memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  long write(const char* buf, unsigned long len) override {
    written.append(buf, len);
    return static_cast<long>(len);
  }
  int close() override {
    closed_ = true;
    return 0;
  }

  std::string written;

 private:
  const char* data_;
  unsigned long size_;
  unsigned long pos_ = 0;
  unsigned long piece_;
  bool closed_ = false;
};

// Ring sizes the server uses for a connection.
const unsigned long kInputSize = 1024;
const unsigned long kOutputSize = 1048576;

inline qvprof::HttpStream* new_connection_stream(int fd, unsigned long output = kOutputSize,
                                                 unsigned long output_max = 16777216) {
  auto* stream = new qvprof::HttpStream(new qvprof::FdStream(fd), kInputSize, output, output_max);
  if (stream->alloc()) {
    delete stream;
    return nullptr;
  }
  return stream;
}

// A request read from raw bytes, and whether reading it failed.
struct Outcome {
  bool failed = false;
  std::unique_ptr<qvprof::HttpRequest> request;
};

// Sends the bytes from the peer (then ends its output) and reads one request.
inline Outcome read_request(const std::string& raw) {
  SocketPair pair;
  qvprof::HttpStream* stream = new_connection_stream(pair.release_near());
  std::thread peer([&] {
    write_all(pair.far(), raw);
    shutdown(pair.far(), SHUT_WR);
  });
  Outcome outcome;
  outcome.request = std::make_unique<qvprof::HttpRequest>(nullptr, qvprof::Server::HTTP, 8080);
  outcome.failed = outcome.request->read(stream);
  peer.join();
  stream->close();
  delete stream;
  return outcome;
}

inline const char kServer[] = "Server: Quovell Embedded HTTP Server/0.0.0.0-dev (nossl)\r\n";

// A response over a connection stream whose peer collects every byte.
class Exchange {
 public:
  explicit Exchange(const char* uri = "/page", unsigned long output = kOutputSize, unsigned long output_max = 16777216)
      : request_(qvprof::Request::parse(nullptr, uri)),
        stream_(new_connection_stream(pair_.release_near(), output, output_max)),
        response_(request_.get(), stream_),
        peer_(pair_.far()) {}
  ~Exchange() {
    if (!stream_->is_closed()) stream_->close();  // lets the peer see the end
    delete stream_;
  }

  qvprof::Request& request() { return *request_; }
  qvprof::HttpResponse& response() { return response_; }
  qvprof::HttpStream& stream() { return *stream_; }
  // Closes our end and returns what the peer received, with the Date
  // header's value (checked to be an HTTP date) replaced by "*".
  std::string received() {
    stream_->close();
    std::string bytes = peer_.bytes();
    size_t at = bytes.find("\r\nDate: ");
    if (at == std::string::npos) return bytes;
    at += 8;
    size_t end = bytes.find("\r\n", at);
    if (qvprof::Request::ptime(bytes.substr(at, end - at).c_str()) == 0) return bytes;
    return bytes.replace(at, end - at, "*");
  }

 private:
  SocketPair pair_;
  std::unique_ptr<qvprof::Request> request_;
  qvprof::HttpStream* stream_;
  qvprof::HttpResponse response_;
  Drain peer_;
};

// The headers of an answer after which the connection closes.
inline std::string status_and_standard_headers(const char* status) {
  return std::string("HTTP/1.1 ") + status + "\r\nDate: *\r\n" + kServer + "Connection: close\r\n";
}

}  // namespace qvprof_test
