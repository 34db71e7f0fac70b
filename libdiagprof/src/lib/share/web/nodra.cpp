// The two functions a host calls to open and close the console on a port of
// its choosing, every request at level 9 with engineering access. The
// listener binds the configured interface (127.0.0.1 unless the host chose
// another), since that privilege includes ending the process.
#include <stdio.h>

#include "web/web_server.hpp"

namespace qvprof {

int start_nodra_webserver(int port) {
  WebServer* console = WebServer::_self;
  if (console == nullptr) return -1;
  WebServer::Addr http;
  snprintf(http._interface, sizeof http._interface, "%s", console->nodra_interface());
  http._port = port;
  WebServer::Addr https;
  snprintf(https._interface, sizeof https._interface, "%s", "0.0.0.0");
  https._port = -1;
  Result result;
  console->start(http, https, "off", "9@", false, result);
  return result.code();
}

int stop_nodra_webserver() {
  WebServer* console = WebServer::_self;
  if (console == nullptr) return -1;
  Result result;
  console->stop(result);
  return result.code();
}

}  // namespace qvprof
