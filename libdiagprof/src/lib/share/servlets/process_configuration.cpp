// The process configuration page, and the user and host texts that the
// console's page header shows as well.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "io/http_server.hpp"
#include "io/xml.hpp"
#include "servlets/console_pages.hpp"

namespace qvprof {

void make_printable(char* text) {
  for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p != '\0'; p++) {
    if (!isprint(*p)) *p = ' ';
  }
}

const char* process_user(char* buffer, unsigned long size) {
  const char* logname = getenv("LOGNAME");
  if (logname != nullptr) return logname;
  snprintf(buffer, size, "%u", static_cast<unsigned>(getuid()));
  return buffer;
}

const char* process_host(char* buffer, unsigned long size) {
  if (gethostname(buffer, size) != 0) return "unknown";
  buffer[size - 1] = '\0';  // a cut name need not be terminated
  return buffer;
}

namespace {

struct ProcessIdentityOnce : ProcessIdentity {
  ProcessIdentityOnce() : ProcessIdentity() {
    char buffer[sizeof host];
    snprintf(user, sizeof user, "%s", process_user(buffer, sizeof buffer));
    snprintf(host, sizeof host, "%s", process_host(buffer, sizeof buffer));
    pid = static_cast<int>(getpid());
  }
};

}  // namespace

const ProcessIdentity& process_identity() {
  static const ProcessIdentityOnce identity;
  return identity;
}

namespace {

// The working directory can change, so the page asks for it again, but not
// more often than every REFRESH_MS: under a stream of requests the system
// call was a tenth of what the page cost, and a page cannot tell a directory
// changed that recently from one changed while it was being written.
class WorkingDirectory {
 public:
  static constexpr long REFRESH_MS = 100;

  // The directory, or "" when the system cannot tell it.
  void copy(char* buffer, unsigned long size) {
    std::lock_guard<std::mutex> locker(_lock);
    long now = HttpServer::now_ms();
    if (!_known || now - _read_ms >= REFRESH_MS) {
      if (getcwd(_text, sizeof _text) == nullptr) _text[0] = '\0';
      _known = true;
      _read_ms = now;
    }
    snprintf(buffer, size, "%s", _text);
  }

 private:
  std::mutex _lock;
  bool _known = false;
  long _read_ms = 0;
  char _text[1024];
};

WorkingDirectory working_directory;

}  // namespace

// The pid, the user and the host name are the identity read once, as the
// page header shows them; the working directory as recent as REFRESH_MS.
void ProcessConfigurationServlet::service(Request*, Response* response) {
  const ProcessIdentity& identity = process_identity();
  char cwd[1024];
  working_directory.copy(cwd, sizeof cwd);
  Xml::leaf(response, "title", "Process configuration");
  Xml config(response, "process-config");
  Xml::leaf(response, "user", identity.user);
  Xml::leaf(response, "host", identity.host);
  Xml::leaf(response, "pid", identity.pid);
  Xml::leaf(response, "current-working-directory", cwd);
}

}  // namespace qvprof
