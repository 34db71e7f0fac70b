#include "console/serve.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "console/console_pages.hpp"
#include "console/memory_history.hpp"
#include "console/memory_workload.hpp"
#include "console/native_workload.hpp"
#include "web/web_server.hpp"

namespace vmhost {
namespace {

struct Options {
  int port = 8080;
  std::string interface = "127.0.0.1";
  std::string config_dir;
  std::string authorization = "9@";
  long seconds = -1;  // run until a signal
  bool workload = true;
};

bool parse_number(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

// Fills options; a message and false for anything it does not know.
bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 0; i < argc; i++) {
    const std::string name = argv[i];
    if (name == "--no-workload") {
      o->workload = false;
      continue;
    }
    if (name != "--port" && name != "--seconds" && name != "--interface" && name != "--config-dir" &&
        name != "--authorization") {
      std::fprintf(stderr, "vmhost serve: unknown option %s\n\nusage: vmhost serve [options]\n", name.c_str());
      serve_usage("  ", stderr);
      return false;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "vmhost serve: %s needs a value\n", name.c_str());
      return false;
    }
    const char* value = argv[++i];
    long number = 0;
    if (name == "--port" && parse_number(value, 0, 65535, &number))
      o->port = int(number);
    else if (name == "--seconds" && parse_number(value, 0, LONG_MAX / 2, &number))
      o->seconds = number;
    else if (name == "--interface" && std::strlen(value) >= qvprof::WebServer::INTERFACE_SIZE) {
      std::fprintf(stderr, "vmhost serve: --interface takes at most %lu characters\n",
                   qvprof::WebServer::INTERFACE_SIZE - 1);
      return false;
    } else if (name == "--interface")
      o->interface = value;
    else if (name == "--config-dir" && std::strlen(value) < 4096)
      o->config_dir = value;
    else if (name == "--authorization" && std::strlen(value) < 256)
      o->authorization = value;
    else {
      std::fprintf(stderr, "vmhost serve: bad option %s %s\n", name.c_str(), value);
      return false;
    }
  }
  return true;
}

// The leak pages need every allocation to pass through libheaphook, which
// must be loaded ahead of the C library: when it is not, the host starts
// itself again with it preloaded. Sanitizer runtimes must come first
// themselves, so sanitized builds run without it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
std::string executable_dir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string dir(path);
  return dir.substr(0, dir.rfind('/'));
}

void preload_heaphook(char** argv) {
  if (dlsym(RTLD_DEFAULT, "register_malloc_hook") != nullptr) return;
  if (std::getenv("VMHOST_PRELOADED") != nullptr) {
    std::fprintf(stderr, "vmhost: libheaphook did not load; the leak pages stay empty\n");
    return;
  }
  const std::string hook = executable_dir() + "/../lib/libheaphook.so";
  if (access(hook.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "vmhost: %s is missing; the leak pages stay empty\n", hook.c_str());
    return;
  }
  const char* earlier = std::getenv("LD_PRELOAD");
  const std::string preload = earlier != nullptr && *earlier ? hook + ":" + earlier : hook;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv("VMHOST_PRELOADED", "1", 1);
  execv("/proc/self/exe", argv);
  std::fprintf(stderr, "vmhost: cannot start again with libheaphook: %s\n", std::strerror(errno));
}
#else
void preload_heaphook(char**) {}
#endif

// The address the listener is bound to, as "host:port" for a URL: the name
// given on the command line may have resolved to another one.
std::string bound_address(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

bool is_regular_file(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Users and rules take effect only with authentication, which this build
// has fixed off: a folder that holds them must not look like protection.
void warn_of_unused_configuration(const std::string& config_dir) {
  if (config_dir.empty()) return;
  for (const char* name : {"security.conf", "passwd"}) {
    const std::string path = config_dir + "/" + name;
    if (!is_regular_file(path)) continue;
    std::fprintf(stderr,
                 "vmhost: authentication is off in this build: %s restricts nothing; every request has "
                 "the --authorization privilege\n",
                 path.c_str());
  }
}

// Creates the console without listening, adds the host's pages, then starts
// the listener without retrying, so a busy port fails at once.
qvprof::WebServer* start_console(const Options& o, const MemorySetup& memory, const MemoryHistory& history, int* port) {
  qvprof::WebServer::Config config;
  std::snprintf(config._product_name, sizeof config._product_name, "%s", "Quovell demo host");
  std::snprintf(config._config_dir, sizeof config._config_dir, "%s", o.config_dir.c_str());
  std::snprintf(config._authorization, sizeof config._authorization, "%s", o.authorization.c_str());
  qvprof::Result result;
  qvprof::WebServer* console = qvprof::WebServer::init(config, result);
  if (console == nullptr || result.code() < 0) {
    std::fprintf(stderr, "vmhost: the console did not start: %s\n", result.message());
    return nullptr;
  }
  if (!add_console_pages(console, memory, history, std::string(QV_SOURCE_DIR) + "/host/web")) return nullptr;
  console->done_loading();
  qvprof::WebServer::Addr http{}, https{};
  std::snprintf(http._interface, sizeof http._interface, "%s", o.interface.c_str());
  http._port = o.port;
  std::snprintf(https._interface, sizeof https._interface, "%s", o.interface.c_str());
  https._port = -1;
  console->start(http, https, "off", o.authorization.c_str(), false, result);
  if (result.code() < 0) {
    std::fprintf(stderr, "vmhost: the console did not start: %s\n", result.message());
    return nullptr;
  }
  *port = console->http().port();
  warn_of_unused_configuration(o.config_dir);
  return console;
}

// Waits for SIGINT or SIGTERM (blocked in every thread) or the deadline,
// with a short line about the memory once a minute.
void wait_for_stop(const Options& o, const MemoryHistory& history) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  const time_t begin = std::time(nullptr);
  for (long elapsed = 0; o.seconds < 0 || elapsed < o.seconds; elapsed = std::time(nullptr) - begin) {
    const timespec tick{1, 0};
    const int signal = sigtimedwait(&stop_signals, nullptr, &tick);
    if (signal == SIGINT || signal == SIGTERM) {
      std::printf("vmhost: %s, stopping\n", signal == SIGINT ? "interrupted" : "terminated");
      return;
    }
    const long now = std::time(nullptr) - begin;
    if (now / 60 != elapsed / 60) {
      const MemoryHistory::Sample s = history.read(now);
      std::printf("vmhost: up %ld min; committed %lu + %lu MiB, allocated %lu + %lu MiB\n", now / 60,
                  (unsigned long)(s.committed[0] >> 20), (unsigned long)(s.committed[1] >> 20),
                  (unsigned long)(s.allocated[0] >> 20), (unsigned long)(s.allocated[1] >> 20));
      std::fflush(stdout);
    }
  }
}

}  // namespace

void serve_usage(const char* indent, FILE* out) {
  std::fprintf(out,
               "%s--port N             console port (default 8080; 0 picks a free one)\n"
               "%s--interface ADDR     address to listen on (default 127.0.0.1)\n"
               "%s--config-dir DIR     folder of the console's passwd and security.conf\n"
               "%s--authorization TEXT privilege of every request (default 9@: every page)\n"
               "%s--seconds N          stop by itself after N seconds\n"
               "%s--no-workload        serve without the memory and native workloads\n",
               indent, indent, indent, indent, indent, indent);
}

int serve(int argc, char** argv, char** full_argv) {
  Options o;
  if (!parse_options(argc, argv, &o)) return 2;
  preload_heaphook(full_argv);
  // Every thread started from here on inherits the mask; only the main
  // thread takes the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  MemorySetup memory;
  if (!set_up_memory(&memory)) return 1;
  MemoryHistory history(MemorySetup::ACCOUNTS);
  int port = -1;
  qvprof::WebServer* console = start_console(o, memory, history, &port);
  if (console == nullptr) return 1;
  MemoryWorkload heap(memory);
  NativeWorkload native;
  history.start();
  if (o.workload) {
    heap.start();
    native.start();
  }
  std::printf("console: http://%s/\n", bound_address(console->http().fd()).c_str());
  std::fflush(stdout);

  wait_for_stop(o, history);
  qvprof::Result result;
  console->stop(result);
  native.stop();
  heap.stop();
  history.stop();
  std::fflush(stdout);
  std::fflush(stderr);
  // The console's worker threads are detached and may still be leaving;
  // nothing of the process is torn down under them.
  _exit(0);
}

}  // namespace vmhost
