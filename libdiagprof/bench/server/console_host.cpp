// The host side of the HTTP server benchmark: serves the console on
// 127.0.0.1 (port 0) and prints "port <n>" once listening. Runs until its
// standard input ends.
#include <stdio.h>
#include <unistd.h>

#include "web/web_server.hpp"

namespace {

int serve_console() {
  qvprof::WebServer::Config config;
  snprintf(config._http._interface, sizeof config._http._interface, "127.0.0.1");
  config._http._port = 0;
  qvprof::Result result;
  qvprof::WebServer* console = qvprof::WebServer::init(config, result);
  if (console == nullptr || result.code() < 0) {
    fprintf(stderr, "console_host: %s\n", result.message());
    return -1;
  }
  return console->http().port();
}

}  // namespace

int main() {
  int port = serve_console();
  if (port <= 0) return 1;
  printf("port %d\n", port);
  fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
