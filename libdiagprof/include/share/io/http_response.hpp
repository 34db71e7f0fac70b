// The answer a servlet writes: status, headers, body text with optional XML
// or URL escaping, and request parameters to be remembered as cookies.
// HttpResponse writes it to a connection stream; ResponseStream lets code that
// writes to a PrintStream write into a response.
#pragma once

#include <stdarg.h>
#include <time.h>

#include "io/http_request.hpp"
#include "io/http_stream.hpp"

namespace qvprof QVPROF_API {

class Response {
 public:
  enum Code {
    OK = 200,
    SEE_OTHER = 303,
    NOT_MODIFIED = 304,
    BAD_REQUEST = 400,
    UNAUTHORIZED = 401,
    FORBIDDEN = 403,
    NOT_FOUND = 404,
    NOT_ACCEPTABLE = 406,
    PRECONDITION_FAILED = 412,
    INTERNAL_SERVER_ERROR = 500,
    NOT_IMPLEMENTED = 501,
  };
  enum State { NEW = 0, STATUS_WRITTEN = 1, HEADER_ENDED = 2, ENDED = 3 };
  static constexpr int MAX_INDENTION = 128;
  static constexpr unsigned long BUILD_NAME_SIZE = 64;

  explicit Response(Request* request);
  virtual ~Response() {}
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  virtual bool is_non_blocking() = 0;
  virtual void set_non_blocking(bool non_blocking) = 0;
  virtual void send_error(Code code) { (void)code; }
  virtual void send_error(Code code, const char* reason) {
    (void)code;
    (void)reason;
  }
  virtual void ok(const char* content_type, long length) = 0;
  virtual void ok() = 0;
  virtual void bad_request() = 0;
  virtual void see_other(const char* format, ...) QVPROF_PRINTF(2, 3) = 0;
  virtual void not_modified() = 0;
  virtual void unauthorized() = 0;
  virtual void forbidden() = 0;
  virtual void not_acceptable() = 0;
  virtual void not_found() = 0;
  virtual void precondition_failed() = 0;
  virtual void internal_server_error() = 0;
  virtual void not_implemented() = 0;
  virtual long vheaderf(const char* name, const char* format, va_list args) QVPROF_PRINTF(3, 0) = 0;
  virtual long headerf(const char* name, const char* format, ...) QVPROF_PRINTF(3, 4) = 0;
  virtual long header(const char* name, const char* value) = 0;
  virtual void end_header() = 0;
  virtual long write(const char* buf, unsigned long n) = 0;
  // Writers that return the bytes written, or -1 at the first failed write.
  virtual long xwrite(const char* buf, unsigned long n);  // XML entities
  virtual long uwrite(const char* buf, unsigned long n);  // %xx for all but letters, digits
  virtual long vprint(const char* format, va_list args) QVPROF_PRINTF(2, 0) = 0;
  virtual long print(const char* format, ...) QVPROF_PRINTF(2, 3);
  virtual void end() = 0;
  // The ring that body bytes may be placed in directly (at its write
  // position, then committed), or null when every byte has to go through
  // write().
  virtual DynamicRingBuffer* direct_output() { return nullptr; }

  static const char* code_to_str(int code);
  // The time t (0: now) as "%a, %d %b %Y %H:%M:%S GMT"; an empty text when
  // the buffer is too small.
  static const char* ftime(char* buf, unsigned long size, time_t t);
  // URL-escapes src (%XX, uppercase) into dst; null when it does not fit.
  static char* escape(const char* src, char* dst, unsigned long size);
  // n when every byte is printable or white space; otherwise the position of
  // the first other byte, after reporting it in the log.
  static int check_response_printable(const char* buf, unsigned long n);

  void set_state(int state) { _state = state; }
  int state() const { return _state; }
  int code() const { return _code; }
  Request* request() const { return _request; }
  void inc_indention_level() { _indention_level++; }
  void dec_indention_level() { _indention_level--; }
  int indention_level() const { return _indention_level; }
  void indent();

  // Marks the request parameter to be sent back as a cookie; 1 when the
  // request has no such parameter, else 0.
  int save_parameter(const char* name);
  void clear_saved_parameters() { _saved_parameters = 0; }
  unsigned long saved_parameters() const { return _saved_parameters; }
  void redirect_to_referer();
  // Header lines written into every answer after Server, as they are: the
  // caller's own constant text, every line ending in CR LF. Kept, not copied.
  void set_standing_headers(const char* lines, unsigned long length) {
    _standing_headers = lines;
    _standing_headers_length = length;
  }

  static char _build_name[BUILD_NAME_SIZE];

 protected:
  unsigned long _saved_parameters;
  Request* _request;
  int _code;
  int _state;
  int _indention_level;
  const char* _standing_headers = nullptr;
  unsigned long _standing_headers_length = 0;
};

class HttpResponse : public Response {
 public:
  HttpResponse(Request* request, HttpStream* stream) : Response(request), _stream(stream), _keeps_connection(false) {}

  bool is_non_blocking() override;
  void set_non_blocking(bool non_blocking) override;
  void send_error(Code code) override;
  void send_error(Code code, const char* reason) override;
  void ok(const char* content_type, long length) override;
  void ok() override;
  void bad_request() override;
  QVPROF_PRINTF(2, 3) void see_other(const char* format, ...) override;
  void not_modified() override;
  void unauthorized() override;
  void forbidden() override;
  void not_acceptable() override;
  void not_found() override;
  void precondition_failed() override;
  void internal_server_error() override;
  void not_implemented() override;
  QVPROF_PRINTF(3, 0) long vheaderf(const char* name, const char* format, va_list args) override;
  QVPROF_PRINTF(3, 4) long headerf(const char* name, const char* format, ...) override;
  long header(const char* name, const char* value) override;
  void end_header() override;
  long write(const char* buf, unsigned long n) override;
  QVPROF_PRINTF(2, 0) long vprint(const char* format, va_list args) override;
  void end() override;
  DynamicRingBuffer* direct_output() override { return _stream->direct_output(); }

  void begin(int code, const char* reason);
  void begin(int code) { begin(code, code_to_str(code)); }
  void begin_and_end_header(int code, const char* reason);
  void begin_and_end_header(int code) { begin_and_end_header(code, code_to_str(code)); }
  // "Quovell Embedded HTTP Server/<build> (nossl)", in a buffer of the
  // calling thread's.
  static const char* server();

  HttpStream* stream() const { return _stream; }
  // Whether the connection stays open for the next request; decided with the
  // status, and said in the header when it does not.
  bool keeps_connection() const { return _keeps_connection; }

 private:
  void write_saved_parameter_cookies();

  HttpStream* _stream;
  bool _keeps_connection;
};

// A PrintStream whose output goes into a response.
class ResponseStream : public PrintStream {
 public:
  explicit ResponseStream(Response* response) : _response(response) {}
  bool is_closed() const override { return _response->state() == Response::ENDED; }
  long read(char* buf, unsigned long len) override;
  long write(const char* buf, unsigned long len) override { return _response->write(buf, len); }
  long flush(long) override { return 0; }
  int close() override { return 0; }
  QVPROF_PRINTF(2, 0) long vprint(const char* format, va_list args) override { return _response->vprint(format, args); }

 private:
  Response* _response;
};

}  // namespace QVPROF_API
