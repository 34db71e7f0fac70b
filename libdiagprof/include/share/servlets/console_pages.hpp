// The pages every console carries: the process configuration, the process
// environment and the listener details. Each writes only the inside of the
// page's "content" element; the console frames it (web/web_server.hpp).
#pragma once

#include "io/servlet.hpp"

namespace qvprof QVPROF_API {

class WebServer;

// Replaces every byte that is not a printable character with a space, in place.
void make_printable(char* text);

// The process's user: LOGNAME when set, else the numeric user id.
const char* process_user(char* buffer, unsigned long size);
// gethostname, or "unknown" when it fails.
const char* process_host(char* buffer, unsigned long size);

class ProcessConfigurationServlet : public Servlet {
 public:
  ProcessConfigurationServlet() : Servlet(0, Privilege(1)) {}
  void service(Request* request, Response* response) override;
};

// Values of variables whose names suggest a secret are shown masked.
class EnvironmentVariablesServlet : public Servlet {
 public:
  static constexpr unsigned long ENTRY_SIZE = 1024;

  EnvironmentVariablesServlet() : Servlet(0, Privilege(1)) {}
  void service(Request* request, Response* response) override;
  // True when the name holds, in any case, a word such as "password" or "token".
  static bool is_secret_name(const char* name);

 private:
  static void write_entry(Response* response, const char* entry);
};

class DetailsServlet : public Servlet {
 public:
  explicit DetailsServlet(WebServer* console) : Servlet(0, Privilege(1, true)), _console(console) {}
  void service(Request* request, Response* response) override;

 private:
  WebServer* _console;
};

}  // namespace QVPROF_API
