#include "io/xml.hpp"

#include <string.h>

namespace qvprof {

namespace {

// The printable length of a name or value, for "%*.*s": the text is cut
// just before the first byte that would make the document unreadable.
int screened(const char* text) { return Response::check_response_printable(text, strlen(text)); }

}  // namespace

void Xml::begin(Response* response, const char* name) {
  int n = screened(name);
  response->indent();
  response->print("<%*.*s>\n", n, n, name);
  response->inc_indention_level();
}

void Xml::end(Response* response, const char* name) {
  response->dec_indention_level();
  int n = screened(name);
  response->indent();
  response->print("</%*.*s>\n", n, n, name);
}

void Xml::leaf(Response* response, const char* name, const char* value) {
  int n = screened(name);
  response->indent();
  if (value == nullptr) {
    response->print("<%*.*s/>\n", n, n, name);
    return;
  }
  response->print("<%*.*s>", n, n, name);
  response->xwrite(value, static_cast<unsigned long>(screened(value)));
  response->print("</%*.*s>\n", n, n, name);
}

void Xml::rleaf(Response* response, const char* name, const char* value) {
  int n = screened(name);
  response->indent();
  if (value == nullptr) {
    response->print("<%*.*s/>\n", n, n, name);
    return;
  }
  int v = screened(value);
  response->print("<%*.*s>%*.*s</%*.*s>\n", n, n, name, v, v, value, n, n, name);
}

void Xml::uleaf(Response* response, const char* name, const char* value) {
  response->indent();
  if (value == nullptr) {
    response->print("<%s/>\n", name);
    return;
  }
  response->print("<%s>", name);
  response->uwrite(value, strlen(value));
  response->print("</%s>\n", name);
}

void Xml::leaff(Response* response, const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vleaff(response, name, format, args);
  va_end(args);
}

void Xml::vleaff(Response* response, const char* name, const char* format, va_list args) {
  int n = screened(name);
  response->indent();
  response->print("<%*.*s>", n, n, name);
  response->vprint(format, args);
  response->print("</%*.*s>\n", n, n, name);
}

void Xml::signed_leaf(Response* response, const char* name, long long value) {
  response->indent();
  response->print("<%s>%lld</%s>\n", name, value, name);
}

void Xml::unsigned_leaf(Response* response, const char* name, unsigned long long value) {
  response->indent();
  response->print("<%s>%llu</%s>\n", name, value, name);
}

void Xml::hex32_leaf(Response* response, const char* name, unsigned int value) {
  response->indent();
  response->print("<%s>%#x</%s>\n", name, value, name);
}

void Xml::hex64_leaf(Response* response, const char* name, unsigned long long value) {
  response->indent();
  response->print("<%s>%#llx</%s>\n", name, value, name);
}

void Xml::leaf(Response* response, const char* name, bool value) {
  response->indent();
  response->print("<%s>%s</%s>\n", name, value ? "true" : "false", name);
}

void Xml::leaf(Response* r, const char* name, char value) { signed_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, short value) { signed_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, int value) { signed_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, long value) { signed_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, long long value) { signed_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, unsigned char value) { unsigned_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, unsigned short value) { unsigned_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, unsigned int value) { unsigned_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, unsigned long value) { unsigned_leaf(r, name, value); }
void Xml::leaf(Response* r, const char* name, unsigned long long value) {
  unsigned_leaf(r, name, value);
}

void Xml::leaf(Response* response, const char* name, float value) {
  leaf(response, name, static_cast<double>(value));
}

void Xml::leaf(Response* response, const char* name, double value) {
  response->indent();
  response->print("<%s>%f</%s>\n", name, value, name);
}

void Xml::leaf_precise_double(Response* response, const char* name, double value) {
  response->indent();
  response->print("<%s>%20.20f</%s>\n", name, value, name);
}

// Signed values are sign-extended to the width of the format.
void Xml::xleaf(Response* r, const char* name, char value) { hex32_leaf(r, name, static_cast<int>(value)); }
void Xml::xleaf(Response* r, const char* name, short value) { hex32_leaf(r, name, static_cast<int>(value)); }
void Xml::xleaf(Response* r, const char* name, int value) { hex32_leaf(r, name, static_cast<unsigned int>(value)); }
void Xml::xleaf(Response* r, const char* name, unsigned char value) { hex32_leaf(r, name, value); }
void Xml::xleaf(Response* r, const char* name, unsigned short value) { hex32_leaf(r, name, value); }
void Xml::xleaf(Response* r, const char* name, unsigned int value) { hex32_leaf(r, name, value); }
void Xml::xleaf(Response* r, const char* name, long value) {
  hex64_leaf(r, name, static_cast<unsigned long long>(value));
}
void Xml::xleaf(Response* r, const char* name, unsigned long value) { hex64_leaf(r, name, value); }
void Xml::xleaf(Response* r, const char* name, long long value) {
  hex64_leaf(r, name, static_cast<unsigned long long>(value));
}
void Xml::xleaf(Response* r, const char* name, unsigned long long value) {
  hex64_leaf(r, name, value);
}

}  // namespace qvprof
