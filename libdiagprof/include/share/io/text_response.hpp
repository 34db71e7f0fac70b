// A response that keeps its body as text in memory and sends nothing: a
// piece of a page rendered once with the usual writers, to be written into
// real responses later. Status and header calls are ignored.
#pragma once

#include <string>

#include "io/http_response.hpp"

namespace qvprof {

class TextResponse : public Response {
 public:
  // The text starts at this indentation level, as it will in the pages.
  explicit TextResponse(int indention_level) : Response(nullptr) { _indention_level = indention_level; }

  std::string& text() { return _text; }

  bool is_non_blocking() override { return false; }
  void set_non_blocking(bool) override {}
  void ok(const char*, long) override {}
  void ok() override {}
  void bad_request() override {}
  void see_other(const char*, ...) override {}
  void not_modified() override {}
  void unauthorized() override {}
  void forbidden() override {}
  void not_acceptable() override {}
  void not_found() override {}
  void precondition_failed() override {}
  void internal_server_error() override {}
  void not_implemented() override {}
  long vheaderf(const char*, const char*, va_list) override { return 0; }
  long headerf(const char*, const char*, ...) override { return 0; }
  long header(const char*, const char*) override { return 0; }
  void end_header() override {}
  long write(const char* buf, unsigned long n) override;
  long vprint(const char* format, va_list args) override;
  void end() override {}

 private:
  std::string _text;
};

}  // namespace qvprof
