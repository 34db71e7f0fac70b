// The XML writer of the console pages: a scoped element object plus class
// operations that write one leaf element per call into a response, indented
// with tabs by the response's indentation level. Names and string values are
// screened, so a bad byte cuts the text instead of breaking the document.
#pragma once

#include <stdarg.h>

#include "io/http_response.hpp"

namespace qvprof QVPROF_API {

class Xml {
 public:
  // Opens the element; the destructor closes it.
  Xml(Response* response, const char* name) : _response(response), _name(name), _name_length(open(response, name)) {}
  ~Xml() { close(_response, _name, _name_length); }
  Xml(const Xml&) = delete;
  Xml& operator=(const Xml&) = delete;

  static void begin(Response* response, const char* name);
  static void end(Response* response, const char* name);

  // String leaves: XML-escaped, raw, URL-escaped; a null value gives an
  // empty element.
  static void leaf(Response* response, const char* name, const char* value);
  static void rleaf(Response* response, const char* name, const char* value);
  static void uleaf(Response* response, const char* name, const char* value);
  static void leaff(Response* response, const char* name, const char* format, ...) QVPROF_PRINTF(3, 4);
  static void vleaff(Response* response, const char* name, const char* format, va_list args) QVPROF_PRINTF(3, 0);

  static void leaf(Response* response, const char* name, bool value);
  static void leaf(Response* response, const char* name, char value);
  static void leaf(Response* response, const char* name, short value);
  static void leaf(Response* response, const char* name, int value);
  static void leaf(Response* response, const char* name, unsigned char value);
  static void leaf(Response* response, const char* name, unsigned short value);
  static void leaf(Response* response, const char* name, unsigned int value);
  static void leaf(Response* response, const char* name, long value);
  static void leaf(Response* response, const char* name, unsigned long value);
  static void leaf(Response* response, const char* name, long long value);
  static void leaf(Response* response, const char* name, unsigned long long value);
  static void leaf(Response* response, const char* name, float value);
  static void leaf(Response* response, const char* name, double value);
  static void leaf_precise_double(Response* response, const char* name, double value);

  // Hexadecimal leaves: "%#x" of the 32-bit value, "%#llx" of the 64-bit one.
  static void xleaf(Response* response, const char* name, char value);
  static void xleaf(Response* response, const char* name, unsigned char value);
  static void xleaf(Response* response, const char* name, short value);
  static void xleaf(Response* response, const char* name, unsigned short value);
  static void xleaf(Response* response, const char* name, int value);
  static void xleaf(Response* response, const char* name, unsigned int value);
  static void xleaf(Response* response, const char* name, long value);
  static void xleaf(Response* response, const char* name, unsigned long value);
  static void xleaf(Response* response, const char* name, long long value);
  static void xleaf(Response* response, const char* name, unsigned long long value);

 private:
  static void signed_leaf(Response* response, const char* name, long long value);
  static void unsigned_leaf(Response* response, const char* name, unsigned long long value);
  static void hex32_leaf(Response* response, const char* name, unsigned int value);
  static void hex64_leaf(Response* response, const char* name, unsigned long long value);
  // begin and end, with the name's screened length passed from one to the
  // other.
  static unsigned long open(Response* response, const char* name);
  static void close(Response* response, const char* name, unsigned long name_length);

  Response* _response;
  const char* _name;
  unsigned long _name_length;
};

}  // namespace QVPROF_API
