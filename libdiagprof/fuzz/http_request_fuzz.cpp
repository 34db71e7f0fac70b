// Feeds arbitrary bytes to HttpRequest::read through a connection stream over
// memory, then answers with a redirect that saves every parameter as a
// cookie. Every string the request hands out must lie inside its buffer, and
// no parameter may add a line to the response header.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "../tests/io_test_support.hpp"
#include "io/http_request.hpp"
#include "io/http_response.hpp"

using namespace qvprof;

namespace {

// A string the request hands out passes only if it starts inside the used part of the buffer and
// meets a terminator before the used end; a null pointer stands for an absent part and passes.
// With 10 bytes used, text at begin+9 passes only if that last byte is itself the terminator.
void check_inside(const Request& request, const char* text) {
  if (text == nullptr) return;
  const char* begin = request.buffer();
  const char* end = begin + request.buffer_used();
  if (text < begin || text >= end || memchr(text, '\0', end - text) == nullptr) __builtin_trap();
}

void check_request(const HttpRequest& request) {
  if (request.buffer_used() > Request::BUFFER_SIZE) __builtin_trap();
  if (strlen(request.base()) >= Request::BASE_SIZE) __builtin_trap();
  check_inside(request, request.method());
  check_inside(request, request.version());
  check_inside(request, request.raw_uri());
  check_inside(request, request.raw_query());
  check_inside(request, request.path());
  check_inside(request, request.fragment());
  for (unsigned long i = 0; i < request.parameter_count(); i++) {
    check_inside(request, request.parameter_name_at(i));
    check_inside(request, request.parameter_value_at(i));
  }
  for (unsigned long i = 0; i < request.header_count(); i++) {
    check_inside(request, request.header_name_at(i));
    check_inside(request, request.header_value_at(i));
  }
}

bool starts_with(const std::string& text, size_t at, const char* prefix) {
  return text.compare(at, strlen(prefix), prefix) == 0;
}

// The header may hold only the lines the response itself writes, and nothing
// may follow the empty line that ends it.
void check_response_header(const std::string& out) {
  // The header must end exactly at the first blank line: anything after it, such as a body or a
  // second header, traps.
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos || end + 4 != out.size()) __builtin_trap();
  // Each pass takes one line, ending at the next CRLF; the line ending at the blank line's CRLF is
  // the last, since the next start is then past end.
  for (size_t line = 0; line <= end;) {
    size_t next = out.find("\r\n", line);
    const std::string text = out.substr(line, next - line);
    // A lone CR or LF inside a line could split it into an extra header line for a client.
    if (text.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    if (!starts_with(out, line, "HTTP/1.1 ") && !starts_with(out, line, "Date: ") &&
        !starts_with(out, line, "Server: ") && !starts_with(out, line, "Connection: ") &&
        !starts_with(out, line, "Location: ") && !starts_with(out, line, "Set-Cookie: ")) {
      __builtin_trap();
    }
    line = next + 2;
  }
}

// Saves every parameter by name, then writes the redirect into its own memory stream so that only
// the response's bytes are checked.
void answer(HttpRequest& request) {
  auto* sink = new qvprof_test::MemoryStream();
  HttpStream stream(sink, 1024, 4096, 4096);
  if (stream.alloc()) return;
  HttpResponse response(&request, &stream);
  for (unsigned long i = 0; i < request.parameter_count(); i++) {
    response.save_parameter(request.parameter_name_at(i));
  }
  response.redirect_to_referer();
  response.end();
  check_response_header(sink->written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs qvprof::init once per process, however many inputs follow.
  static bool started = (qvprof::init(), true);
  (void)started;
  HttpStream stream(new qvprof_test::MemoryStream(reinterpret_cast<const char*>(data), size), 1024, 4096, 4096);
  if (stream.alloc()) return 0;
  auto request = std::make_unique<HttpRequest>(nullptr, Server::HTTP, 80);
  // A true result from read ends this input before any check, so only requests it accepted are
  // inspected.
  if (request->read(&stream)) return 0;
  check_request(*request);

  // The prefix is handed to the caller, who frees it with Memory::free.
  char* prefix = request->cookie_prefix();
  Memory::free(prefix);
  const char* types[] = {"text/xml", "text/html"};
  request->acceptable_content_type(types, 2);
  request->time_header_by_name("If-Modified-Since");
  // The conversions are called only to exercise them; their results are dropped.
  for (unsigned long i = 0; i < request->parameter_count(); i++) {
    request->int64_parameter_at(i);
    request->double_parameter_at(i);
  }
  answer(*request);
  return 0;
}
