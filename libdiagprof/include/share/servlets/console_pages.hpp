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

// What the process is and where it runs: asked of the system once, on first
// use, since none of it changes while the process lives.
struct ProcessIdentity {
  char user[32];
  char host[256];
  int pid;
};
const ProcessIdentity& process_identity();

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
  // True when a whole word of the name (split at '_', '-', '.'; any case) is
  // one such as "PASS", "TOKEN", "KEY" or "PAT"; "PWD" alone is the shell's
  // working directory, not a password.
  static bool is_secret_name(const char* name);
  // The value with the user part of each URL and the value of each
  // "password=" or "secret=" pair replaced by a mask, cut to `size`.
  static void mask_secrets_in_value(const char* value, char* masked, unsigned long size);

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
