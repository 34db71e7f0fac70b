// The connection stream of the HTTP server: a buffered stream that writes the
// status line and headers, frames the body with Content-Length or chunked
// transfer, and copies the traffic into the log when debugging is on, with
// sensitive parts (such as a login form) masked.
#pragma once

#include "io/stream.hpp"

namespace qvprof QVPROF_API {

class HttpServer;

class HttpStream : public BufferedStream {
 public:
  enum HttpFlags : unsigned int {
    STATUS_WRITTEN = 1u << 3,
    HEADER_ENDED = 1u << 4,
    CHUNKED = 1u << 5,
    SENSITIVE_CONTENT = 1u << 6,
  };
  static constexpr unsigned long INITIAL_OUTPUT_SIZE = 1048576;
  // A chunked answer up to this size (framing included) leaves in one write.
  static constexpr unsigned long ONE_WRITE_SIZE = 16384;

  HttpStream(Stream* stream, unsigned long input_size, unsigned long output_initial, unsigned long output_max,
             HttpServer* server = nullptr);

  long read(char* buf, unsigned long len) override;
  long write(const char* buf, unsigned long len) override;
  // Sends all buffered bytes, as one chunk once a chunked header has ended.
  // 0 on success, -1 on failure (the argument does not limit the count).
  long flush(long n) override;
  QVPROF_PRINTF(2, 0) long vprint(const char* format, va_list args) override;
  long readline(char* buf, unsigned long len) override;
  long copy_in(const char* buf, unsigned long len) override;
  // The output ring, for writers that place their bytes themselves; null
  // while the traffic is copied into the log, which only write() does.
  DynamicRingBuffer* direct_output() { return is_logging() ? nullptr : &_out; }

  // Header values are written so that they can never end the header line:
  // control characters (CR and LF among them) are percent-encoded.
  long begin_response(int code, const char* reason);
  long header(const char* name, const char* value);
  long headerf(const char* name, const char* format, ...) QVPROF_PRINTF(3, 4);
  long vheaderf(const char* name, const char* format, va_list args) QVPROF_PRINTF(3, 0);
  long end_header();
  // Flushes, sends the last chunk of a chunked body and clears every flag.
  long end_response();

  void begin_sensitive_content() { _flags |= SENSITIVE_CONTENT; }
  void end_sensitive_content() { _flags &= ~SENSITIVE_CONTENT; }
  void log_non_sensitive_content(const char* buf, long n);
  void vlog_non_sensitive_content(const char* format, va_list args) QVPROF_PRINTF(2, 0);

  HttpServer* server() const { return _server; }
  unsigned long header_bytes() const { return _header_bytes; }

  static unsigned int getNodraMaxResponseSizeBytes() { return NodraMaxResponseSizeBytes; }
  // Stores max(mb, 2) MiB (at most 4095 MiB, the 32-bit limit); returns the MiB stored.
  static unsigned long setNodraMaxResponseSizeMB(unsigned long mb);

  static unsigned int NodraMaxResponseSizeBytes;

 private:
  long write_header_value(const char* value, unsigned long len);
  long write_straight(const char* buf, unsigned long len);
  bool fits_one_write() const;
  long end_in_one_write();
  bool is_logging() const { return (DebugFlag::get() & DebugFlag::HTTP_CONTENT) != 0; }

  HttpServer* _server;
  unsigned long _header_bytes;
};

}  // namespace QVPROF_API
