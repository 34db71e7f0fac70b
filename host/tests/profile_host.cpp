// A host whose leaks are known to the byte, for checking the console's heap
// profile and flame graph with outside tools: under libheaphook it switches
// tracking on, leaks three 1000-byte blocks from one function, starts the
// console on a free port of 127.0.0.1, prints "port N" and serves until its
// standard input closes.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "leak/leak.hpp"
#include "web/web_server.hpp"

void* volatile kept[3];

extern "C" __attribute__((noinline)) void profile_host_leak() {
  for (int i = 0; i < 3; i++) kept[i] = malloc(1000);
  asm volatile("" ::: "memory");
}

int main() {
  qvprof::WebServer::Config config;
  config._http._port = -1;
  config._https._port = -1;
  qvprof::Result result;
  if (qvprof::WebServer::init(config, result) == nullptr) return 1;
  qvprof::Leak::set_enabled(true);
  if (!qvprof::Leak::_enabled) {
    fprintf(stderr, "profile_host: tracking did not start (is libheaphook preloaded?)\n");
    return 1;
  }
  profile_host_leak();
  if (qvprof::start_nodra_webserver(0) < 0) return 1;
  printf("port %d\n", qvprof::WebServer::_self->http().port());
  fflush(stdout);
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
