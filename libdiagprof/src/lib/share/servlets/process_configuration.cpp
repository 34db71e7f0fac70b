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

// The configuration page asks afresh each time: it is opened now and then,
// and shows what the system says now.
void ProcessConfigurationServlet::service(Request*, Response* response) {
  char user[32];
  char host[256];
  char cwd[1024];
  Xml::leaf(response, "title", "Process configuration");
  Xml config(response, "process-config");
  Xml::leaf(response, "user", process_user(user, sizeof user));
  Xml::leaf(response, "host", process_host(host, sizeof host));
  Xml::leaf(response, "pid", static_cast<int>(getpid()));
  Xml::leaf(response, "current-working-directory", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
}

}  // namespace qvprof
