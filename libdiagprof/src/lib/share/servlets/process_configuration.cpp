// The process configuration page, and the user and host texts that the
// console's page header shows as well.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

// The pid, the user and the host name are the identity read once, as the
// page header shows them; the working directory can change, and is asked
// afresh.
void ProcessConfigurationServlet::service(Request*, Response* response) {
  const ProcessIdentity& identity = process_identity();
  char cwd[1024];
  Xml::leaf(response, "title", "Process configuration");
  Xml config(response, "process-config");
  Xml::leaf(response, "user", identity.user);
  Xml::leaf(response, "host", identity.host);
  Xml::leaf(response, "pid", identity.pid);
  Xml::leaf(response, "current-working-directory", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
}

}  // namespace qvprof
