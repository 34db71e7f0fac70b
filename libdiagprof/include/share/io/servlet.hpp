// Servlets answer requests. The server knows one root servlet; a ServletSet
// maps exact request paths to servlets, and the small kinds here (a function,
// a fixed text, an XML page wrapper, the abort page) build the console pages.
// Servlets are shared by all worker threads and keep no per-request state.
#pragma once

#include "io/http_response.hpp"
#include "io/privilege.hpp"

namespace qvprof QVPROF_API {

class Servlet {
 public:
  // Flag bit 0: may be served to a session that has not logged in.
  static constexpr int SERVE_WITHOUT_LOGIN = 1;

  Servlet(int flags, const Privilege& required) : _flags(flags), _required(required) {}
  virtual ~Servlet() {}
  virtual void pre_service(Request* request, Response* response);
  virtual void service(Request* request, Response* response) = 0;
  virtual void post_service(Request* request, Response* response);

  int flags() const { return _flags; }
  const Privilege& required_privilege() const { return _required; }

 protected:
  int _flags;
  Privilege _required;
};

class StatelessServlet : public Servlet {
 public:
  typedef void (*Function)(Request*, Response*);
  StatelessServlet(int flags, const Privilege& required, Function function)
      : Servlet(flags, required), _function(function) {}
  void service(Request* request, Response* response) override;

 private:
  Function _function;
};

// A fixed text; the content is kept, not copied.
class StringServlet : public Servlet {
 public:
  StringServlet(const char* content, const char* content_type);
  void service(Request* request, Response* response) override;

 private:
  const char* _content;
  unsigned long _length;
  const char* _content_type;
};

// Frames the inner servlet's output as a chunked, uncached XML document.
class XmlServlet : public Servlet {
 public:
  explicit XmlServlet(Servlet* inner) : Servlet(inner->flags(), inner->required_privilege()), _inner(inner) {}
  void service(Request* request, Response* response) override;

 private:
  Servlet* _inner;
};

// Ends the process at once; for engineers who want a core file.
class AbortServlet : public Servlet {
 public:
  AbortServlet() : Servlet(SERVE_WITHOUT_LOGIN, Privilege(9, true)) {}
  void service(Request* request, Response* response) override;
};

// Exact-path directory of servlets, owning neither paths nor servlets.
class ServletSet : public Servlet {
 public:
  static constexpr unsigned long MAX_ENTRIES = 256;

  ServletSet() : Servlet(0, Privilege(1)), _entries(), _count(0), _mutex(true) {}
  // Returns the servlet that the path had before, or null for a new path.
  Servlet* add(const char* path, Servlet* servlet);
  Servlet* get(const char* path);
  unsigned long size();
  // The servlet of the request's path, or 404.
  void service(Request* request, Response* response) override;

 private:
  struct Entry {
    const char* path;
    unsigned long path_hash;  // compared first, so that a look-up compares few paths
    Servlet* servlet;
  };
  static unsigned long hash(const char* path);
  long index_of(const char* path, unsigned long path_hash) const;

  Entry _entries[MAX_ENTRIES];
  unsigned long _count;
  Mutex _mutex;
};

}  // namespace QVPROF_API
