/*
 * Servlets answer a request by writing a response, and ServletSet maps exact paths to servlets in
 * a fixed table of MAX_ENTRIES. Each path is hashed outside the lock, then looked up under _mutex
 * by a linear scan that compares hashes before strings. add keeps the caller's path pointer rather
 * than a copy, and service sends any unknown or missing path to not_found.
 */
#include "io/servlet.hpp"

#include <stdlib.h>
#include <string.h>

namespace qvprof {

void Servlet::pre_service(Request*, Response*) {}
void Servlet::post_service(Request*, Response*) {}

void StatelessServlet::service(Request* request, Response* response) { _function(request, response); }

StringServlet::StringServlet(const char* content, const char* content_type)
    : Servlet(SERVE_WITHOUT_LOGIN, Privilege(1)),
      _content(content),
      _length(strlen(content)),
      _content_type(content_type) {}

void StringServlet::service(Request*, Response* response) {
  // _length comes from strlen at construction, so the announced length and the body both stop at
  // the first NUL.
  response->ok(_content_type, static_cast<long>(_length));
  response->end_header();
  response->write(_content, _length);
}

void XmlServlet::service(Request* request, Response* response) {
  response->ok("text/xml", -1);
  response->header("Cache-Control", "no-cache");
  response->end_header();
  response->print("<?xml version=\"1.0\"?>\n");
  // The inner servlet writes after the XML prolog, so it adds only elements.
  _inner->service(request, response);
}

void AbortServlet::service(Request*, Response*) { abort(); }

// FNV-1a.
unsigned long ServletSet::hash(const char* path) {
  unsigned long h = 0xcbf29ce484222325ul;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != '\0'; p++) {
    h = (h ^ *p) * 0x100000001b3ul;
  }
  return h;
}

// Comparing the hash first skips strcmp for nearly every mismatch; returns -1 when absent, and the
// caller must hold _mutex.
long ServletSet::index_of(const char* path, unsigned long path_hash) const {
  for (unsigned long i = 0; i < _count; i++) {
    if (_entries[i].path_hash == path_hash && strcmp(_entries[i].path, path) == 0) return static_cast<long>(i);
  }
  return -1;
}

Servlet* ServletSet::add(const char* path, Servlet* servlet) {
  unsigned long path_hash = hash(path);
  MutexLocker lock(_mutex);
  long i = index_of(path, path_hash);
  // A duplicate path replaces its servlet in place and returns the previous one.
  if (i >= 0) {
    Servlet* previous = _entries[i].servlet;
    _entries[i].servlet = servlet;
    return previous;
  }
  // A full table gives nullptr, the same as a fresh add, so callers cannot tell the two apart.
  if (_count == MAX_ENTRIES) {
    should_not_reach_here();
    return nullptr;
  }
  _entries[_count].path = path;
  _entries[_count].path_hash = path_hash;
  _entries[_count].servlet = servlet;
  _count++;
  return nullptr;
}

Servlet* ServletSet::get(const char* path) {
  unsigned long path_hash = hash(path);
  MutexLocker lock(_mutex);
  long i = index_of(path, path_hash);
  return i >= 0 ? _entries[i].servlet : nullptr;
}

unsigned long ServletSet::size() {
  MutexLocker lock(_mutex);
  return _count;
}

void ServletSet::service(Request* request, Response* response) {
  Servlet* servlet = request->path() != nullptr ? get(request->path()) : nullptr;
  if (servlet == nullptr) {
    response->not_found();
    return;
  }
  servlet->service(request, response);
}

}  // namespace qvprof
