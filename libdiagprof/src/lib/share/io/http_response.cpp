/*
 * Builds and sends HTTP responses, with the shared Response layer supplying reason phrases, Date
 * and Server values, escaping and indentation, and HttpResponse turning them into a status line,
 * headers and body on a buffered stream. A response goes through begin (status line, Date, Server,
 * Connection and standing headers), optional headers, end_header (saved-parameter cookies, then
 * the header's end), body writes and end, with _state moving from NEW to STATUS_WRITTEN,
 * HEADER_ENDED and ENDED. Escaped output passes through write_to_response back into the response's
 * virtual write.
 */
#include "io/http_response.hpp"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "io/escape.hpp"
#include "util.hpp"

namespace qvprof {

// Only the first BUILD_NAME_SIZE - 1 bytes are ever read, so the Server value stays bounded even
// if this array holds no terminator.
char Response::_build_name[BUILD_NAME_SIZE] = "0.0.0.0-dev";

namespace {

const char kServerPrefix[] = "Quovell Embedded HTTP Server/";
const char kSslName[] = "nossl";

// The Server header's value, put together without a format: the build name
// is the only part that varies.
const char* server_value(char* buffer, unsigned long size) {
  // sizeof counts each terminator, so this bound leaves room for " (", ")" and the final nul with
  // bytes to spare.
  static_assert(sizeof kServerPrefix + Response::BUILD_NAME_SIZE + sizeof kSslName + 3 <= 128);
  // A buffer below 128 bytes gets an empty string rather than a truncated value.
  if (size < 128) return "";
  unsigned long at = sizeof kServerPrefix - 1;
  memcpy(buffer, kServerPrefix, at);
  unsigned long build = strnlen(Response::_build_name, Response::BUILD_NAME_SIZE - 1);
  memcpy(buffer + at, Response::_build_name, build);
  at += build;
  memcpy(buffer + at, " (", 2);
  memcpy(buffer + at + 2, kSslName, sizeof kSslName - 1);
  at += 2 + sizeof kSslName - 1;
  // Copying two bytes writes the closing parenthesis and the terminating nul together.
  memcpy(buffer + at, ")", 2);
  return buffer;
}

// Hands escaped output to the response's virtual write().
bool write_to_response(void* response, const char* bytes, unsigned long n) {
  // A write that returns zero or a negative count is reported to the escaper as false.
  return static_cast<Response*>(response)->write(bytes, n) >= 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Response

Response::Response(Request* request)
    : _saved_parameters(0), _request(request), _code(0), _state(NEW), _indention_level(0) {}

// An unlisted code hits should_not_reach_here and, if that returns, yields an empty reason.
const char* Response::code_to_str(int code) {
  switch (code) {
    case OK:
      return "OK";
    case SEE_OTHER:
      return "See Other";
    case NOT_MODIFIED:
      return "Not Modified";
    case BAD_REQUEST:
      return "Bad Request";
    case UNAUTHORIZED:
      return "Unauthorized";
    case FORBIDDEN:
      return "Forbidden";
    case NOT_FOUND:
      return "Not Found";
    case NOT_ACCEPTABLE:
      return "Not acceptable";
    case PRECONDITION_FAILED:
      return "Precondition Failed";
    case INTERNAL_SERVER_ERROR:
      return "Internal Server Error";
    case NOT_IMPLEMENTED:
      return "Not Implemented";
  }
  should_not_reach_here();
  return "";
}

namespace {

// The date of the current second, formatted once per second and thread.
const char* current_date() {
  // A per-thread cache: within one second each thread reuses its last formatted text.
  static __thread time_t formatted_second __attribute__((tls_model("initial-exec"))) = 0;
  static __thread char text[32] __attribute__((tls_model("initial-exec")));
  time_t now = time(nullptr);
  if (now != formatted_second) {
    struct tm tm;
    if (gmtime_r(&now, &tm) == nullptr || strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm) == 0) {
      // formatted_second stays unchanged, so the next call tries to format again.
      return "";
    }
    formatted_second = now;
  }
  return text;
}

}  // namespace

// A time of 0 means now and uses the cached date; any other time is formatted directly into buf.
const char* Response::ftime(char* buf, unsigned long size, time_t t) {
  if (t == 0 && size > 0) {
    const char* date = current_date();
    // Bounded by size - 1 so the copy and its nul fit: with size 32 the whole 29-byte date is
    // copied.
    unsigned long length = strnlen(date, size - 1);
    memcpy(buf, date, length);
    buf[length] = '\0';
    return buf;
  }
  struct tm tm;
  // Size zero returns a constant empty string, since buf has no room even for a nul.
  if (size == 0 || gmtime_r(&t, &tm) == nullptr) return "";
  if (strftime(buf, size, "%a, %d %b %Y %H:%M:%S GMT", &tm) == 0) return "";
  return buf;
}

// Writes at most size - 1 escaped bytes and always terminates them; returns nullptr when
// percent_escape reports fewer bytes written than it produced, i.e. the output was cut.
char* Response::escape(const char* src, char* dst, unsigned long size) {
  if (size == 0) return nullptr;
  unsigned long written;
  unsigned long n =
      escape::percent_escape(dst, size - 1, src, strlen(src), escape::is_url_plain, escape::kUpperHex, &written);
  dst[written] = '\0';
  return n == written ? dst : nullptr;
}

// Returns the index of the first byte that is not an XML character, after logging the text before
// it, or n when all pass.
int Response::check_response_printable(const char* buf, unsigned long n) {
  for (unsigned long i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(buf[i]);
    if (escape::is_xml_char(c)) continue;
    int pos = static_cast<int>(i);
    Log::print("ERROR: Illegal XML in response buffer after...\n");
    // With precision pos, exactly the first pos bytes are printed, not the offending one.
    Log::print("ERROR: \"%*.*s\"\n", pos, pos, buf);
    Log::print("ERROR: Invalid value 0x%02X at buffer pos %d.\n", c, pos);
    Log::flush();
    return pos;
  }
  return static_cast<int>(n);
}

long Response::xwrite(const char* buf, unsigned long n) { return escape::xml_escape(write_to_response, this, buf, n); }

long Response::uwrite(const char* buf, unsigned long n) {
  // Lower-case hex here, while escape() above uses upper case.
  return escape::percent_escape(write_to_response, this, buf, n, escape::is_url_plain, escape::kLowerHex);
}

long Response::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  long n = vprint(format, args);
  va_end(args);
  return n;
}

void Response::indent() {
  static_assert(MAX_INDENTION <= escape::kMaxTabs);
  // Clamped to MAX_INDENTION, which the static_assert keeps within the length of kTabs; zero or
  // negative levels write nothing.
  int n = _indention_level < MAX_INDENTION ? _indention_level : MAX_INDENTION;
  if (n > 0) write(escape::kTabs, static_cast<unsigned long>(n));
}

// Returns 1 without a request or when the name is not a parameter, 0 once its bit is set for
// write_saved_parameter_cookies.
int Response::save_parameter(const char* name) {
  long i = _request != nullptr ? _request->parameter_index(name) : -1;
  if (i < 0) return 1;
  // Index i becomes bit i, so only indices below the bit width of unsigned long can be recorded.
  _saved_parameters |= 1UL << i;
  return 0;
}

// The referer is a location, never a format, and only a path on this server:
// anything else (none given, another site, a scheme) goes to "/".
void Response::redirect_to_referer() {
  const char* referer = _request != nullptr ? _request->parameter_by_name("referer") : nullptr;
  // Passed through "%s" so the referer is only ever data for see_other's format.
  see_other("%s", is_local_path(referer) ? referer : "/");
}

// ---------------------------------------------------------------------------
// HttpResponse

// Each thread formats into its own buffer, so concurrent workers cannot
// overwrite one another's text.
const char* HttpResponse::server() {
  // 128 bytes is the smallest buffer server_value fills.
  static thread_local char buf[128];
  return server_value(buf, sizeof buf);
}

bool HttpResponse::is_non_blocking() { return (_stream->flags() & BufferedStream::NON_BLOCKING) != 0; }

void HttpResponse::set_non_blocking(bool non_blocking) {
  if (non_blocking) {
    _stream->set_flags(BufferedStream::NON_BLOCKING);
  } else {
    _stream->clear_flags(BufferedStream::NON_BLOCKING);
  }
}

// Only a successful answer to a request that asked to keep the connection
// keeps it; every other answer says that the server closes it after.
void HttpResponse::begin(int code, const char* reason) {
  _code = code;
  _keeps_connection =
      _request != nullptr && _request->keep_alive_asked() && code == OK && _request->protocol() != Server::HTTPS;
  _stream->begin_response(code, reason);
  _state = STATUS_WRITTEN;
  char date[32];
  // Time 0 takes the current second's cached date.
  _stream->header("Date", ftime(date, sizeof date, 0));
  char server[128];
  _stream->header("Server", server_value(server, sizeof server));
  if (!_keeps_connection) _stream->header("Connection", "close");
  // Standing headers are written raw after the fixed ones and before any the caller adds.
  if (_standing_headers_length > 0) _stream->write(_standing_headers, _standing_headers_length);
  // Logs "?" when there is no request or no raw URI.
  const char* uri = _request != nullptr && _request->raw_uri() != nullptr ? _request->raw_uri() : "?";
  Log::print("%d %s %s\n", code, reason, uri);
  Log::flush();
}

// Every status shortcut below uses this, so it sends headers only, plus any saved-parameter
// cookies.
void HttpResponse::begin_and_end_header(int code, const char* reason) {
  begin(code, reason);
  end_header();
}

void HttpResponse::send_error(Code code) { send_error(code, code_to_str(code)); }
void HttpResponse::send_error(Code code, const char* reason) { begin_and_end_header(code, reason); }

// The header stays open for the caller's further headers until end_header; a negative length
// selects chunked transfer and sets the stream's CHUNKED flag instead of sending Content-Length.
void HttpResponse::ok(const char* content_type, long length) {
  begin(OK);
  _stream->header("Content-Type", content_type);
  if (length < 0) {
    _stream->header("Transfer-Encoding", "chunked");
    _stream->set_flags(HttpStream::CHUNKED);
  } else {
    _stream->headerf("Content-Length", "%ld", length);
  }
}

void HttpResponse::ok() { begin_and_end_header(OK); }
void HttpResponse::bad_request() { begin_and_end_header(BAD_REQUEST); }
void HttpResponse::not_modified() { begin_and_end_header(NOT_MODIFIED); }
void HttpResponse::unauthorized() { begin_and_end_header(UNAUTHORIZED); }
void HttpResponse::forbidden() { begin_and_end_header(FORBIDDEN); }
void HttpResponse::not_acceptable() { begin_and_end_header(NOT_ACCEPTABLE); }
void HttpResponse::not_found() { begin_and_end_header(NOT_FOUND); }
void HttpResponse::precondition_failed() { begin_and_end_header(PRECONDITION_FAILED); }
void HttpResponse::internal_server_error() { begin_and_end_header(INTERNAL_SERVER_ERROR); }
void HttpResponse::not_implemented() { begin_and_end_header(NOT_IMPLEMENTED); }

void HttpResponse::see_other(const char* format, ...) {
  begin(SEE_OTHER);
  va_list args;
  va_start(args, format);
  _stream->vheaderf("Location", format, args);
  va_end(args);
  // The header ends at once after Location, so a redirect carries no other caller headers.
  end_header();
}

long HttpResponse::vheaderf(const char* name, const char* format, va_list args) {
  return _stream->vheaderf(name, format, args);
}

long HttpResponse::headerf(const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  long result = _stream->vheaderf(name, format, args);
  va_end(args);
  return result;
}

long HttpResponse::header(const char* name, const char* value) { return _stream->header(name, value); }

// One cookie per saved parameter: "<page prefix>_<name>=<value>". The value
// is percent-escaped where a cookie may not carry a byte raw (the request side
// decodes it), so no parameter can add attributes, headers or body lines; a
// name that is not a token is not sent at all.
void HttpResponse::write_saved_parameter_cookies() {
  if (_saved_parameters == 0 || _request == nullptr) return;
  // The prefix belongs to this method and is freed at the end with its strlen + 1 size.
  char* prefix = _request->cookie_prefix();
  if (prefix == nullptr) return;
  for (unsigned long i = 0; i < _request->parameter_count(); i++) {
    if ((_saved_parameters & (1UL << i)) == 0) continue;
    const char* name = _request->parameter_name_at(i);
    const char* value = _request->parameter_value_at(i);
    if (value == nullptr) value = "";
    if (!escape::is_token(prefix) || !escape::is_token(name)) continue;
    unsigned long value_length = strlen(value);
    // The nul, '_' and '=' take 3 bytes and each value byte at most 3 escaped; prefix "p", name
    // "q", value "a b" gives 1 + 1 + 9 + 3 = 14 bytes.
    unsigned long size = strlen(prefix) + strlen(name) + 3 * value_length + 3;
    char* cookie = static_cast<char*>(Memory::alloc(size));
    if (cookie == nullptr) continue;
    int head = snprintf(cookie, size, "%s_%s=", prefix, name);
    // Room left for the value after the head and the nul: 14 - 1 - 4 = 9 in that example.
    unsigned long room = size - 1 - static_cast<unsigned long>(head);
    unsigned long n = escape::percent_escape(cookie + head, room, value, value_length, escape::is_cookie_value_char,
                                             escape::kUpperHex);
    // Terminates after the n escaped bytes actually written.
    cookie[static_cast<unsigned long>(head) + n] = '\0';
    _stream->header("Set-Cookie", cookie);
    Memory::free(cookie, size);
  }
  Memory::free(prefix, strlen(prefix) + 1);
}

void HttpResponse::end_header() {
  // Cookies must go out before the stream ends the header, as nothing can be added after it.
  write_saved_parameter_cookies();
  _stream->end_header();
  _state = HEADER_ENDED;
}

long HttpResponse::write(const char* buf, unsigned long n) { return _stream->write(buf, n); }

long HttpResponse::vprint(const char* format, va_list args) { return _stream->vprint(format, args); }

void HttpResponse::end() {
  _stream->end_response();
  _state = ENDED;
}

// ---------------------------------------------------------------------------
// ResponseStream

long ResponseStream::read(char*, unsigned long) {
  // A response is write-only; reading is unsupported and returns -1 if should_not_reach_here
  // returns.
  should_not_reach_here();
  return -1;
}

}  // namespace qvprof
