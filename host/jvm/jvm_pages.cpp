/*
 * Builds the console's three JVM pages from a JvmState. Each page is a JvmServlet that writes its
 * title, then either an error while no snapshot has been published or its own write() over the
 * published JvmSnapshot. Uptime comes from JvmState's start time on the monotonic clock;
 * set_started places it at now, or, for a late attach, earlier by the process's age read from
 * /proc. The argument and property pages pass names and values through write_entry, which makes
 * them printable and masks values whose names look secret.
 */
#include "jvm_pages.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "io/xml.hpp"
#include "servlets/console_pages.hpp"
#include "web/web_server.hpp"

namespace qvagent {
namespace {

using qvprof::EnvironmentVariablesServlet;
using qvprof::Privilege;
using qvprof::Request;
using qvprof::Response;
using qvprof::Servlet;
using qvprof::Xml;

const char* const CATEGORY = "JVM";
const char* const MASK = "******";

// A page about the VM: its title, then what write() makes of the snapshot,
// or an error while the VM is still starting.
class JvmServlet : public Servlet {
 public:
  JvmServlet(const JvmState& state, const char* title) : Servlet(0, Privilege(1)), _state(state), _title(title) {}
  void service(Request*, Response* r) final {
    Xml::leaf(r, "title", _title);
    // This is null until the agent calls publish; the acquire load pairs with publish's release
    // store, so a non-null snapshot is fully built.
    const JvmSnapshot* vm = _state.snapshot();
    if (vm == nullptr)
      Xml::leaf(r, "error", "The virtual machine is still starting; try again shortly.");
    else
      write(r, *vm);
  }

 protected:
  virtual void write(Response* r, const JvmSnapshot& vm) = 0;

  const JvmState& _state;

 private:
  const char* _title;
};

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Seconds since the process started, from the kernel's clock ticks.
long process_uptime_seconds() {
  // Field 22 of /proc/self/stat is the start time in clock ticks since boot; subtracting it, in
  // seconds, from /proc/uptime gives the process's age, e.g. 5000 s since boot minus 480000 ticks
  // at 100 per second is 200 s.
  std::ifstream stat("/proc/self/stat"), uptime("/proc/uptime");
  std::string line;
  double since_boot = 0;
  if (!std::getline(stat, line) || !(uptime >> since_boot)) return -1;
  // Fields after the command name, which may hold spaces, start after ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  // close+2 skips ')' and the space after it, so the stream starts at field 3 and the loop below
  // discards fields 3 to 21.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; i++) {
  }
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return -1;
  return static_cast<long>(since_boot - double(start_ticks) / double(sysconf(_SC_CLK_TCK)));
}

// Threads of the whole process, the VM's own and the console's included.
long process_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  return -1;
}

class OverviewServlet : public JvmServlet {
 public:
  explicit OverviewServlet(const JvmState& state) : JvmServlet(state, "Java virtual machine") {}
  void write(Response* r, const JvmSnapshot& vm) override {
    Xml record(r, "process-config");
    Xml::leaf(r, "name", vm.name.c_str());
    Xml::leaf(r, "version", vm.version.c_str());
    Xml::leaf(r, "vendor", vm.vendor.c_str());
    Xml::leaf(r, "uptime-seconds", _state.uptime_seconds());
    Xml::leaf(r, "java-threads", _state.java_threads());
    Xml::leaf(r, "process-threads", process_threads());
  }
};

// One name and value, made printable, the value masked when the name looks
// like a secret's.
void write_entry(Response* r, std::string name, std::string value) {
  // The strings are taken by value, so the printable pass edits copies and not the snapshot's
  // strings.
  qvprof::make_printable(name.data());
  qvprof::make_printable(value.data());
  Xml entry(r, "entry");
  Xml::leaf(r, "name", name.c_str());
  Xml::leaf(r, "value", EnvironmentVariablesServlet::is_secret_name(name.c_str()) ? MASK : value.c_str());
}

// Arguments are listed by position; one of the form NAME=VALUE (such as
// -Dservice.password=...) has its value masked like a property's.
class ArgumentsServlet : public JvmServlet {
 public:
  explicit ArgumentsServlet(const JvmState& state) : JvmServlet(state, "Input arguments") {}
  void write(Response* r, const JvmSnapshot& vm) override {
    Xml list(r, "environment-variables");
    int position = 0;
    for (const std::string& argument : vm.arguments) {
      const size_t equals = argument.find('=');
      const bool secret = equals != std::string::npos &&
                          EnvironmentVariablesServlet::is_secret_name(argument.substr(0, equals).c_str());
      // Keeps the name and '=' and masks the rest, e.g. -Dservice.password=x is shown as
      // -Dservice.password=******.
      std::string shown = secret ? argument.substr(0, equals + 1) + MASK : argument;
      write_entry(r, std::to_string(position++), shown);
    }
  }
};

class PropertiesServlet : public JvmServlet {
 public:
  explicit PropertiesServlet(const JvmState& state) : JvmServlet(state, "System properties") {}
  void write(Response* r, const JvmSnapshot& vm) override {
    Xml list(r, "environment-variables");
    for (const auto& [name, value] : vm.properties) write_entry(r, name, value);
  }
};

}  // namespace

void JvmState::set_started(bool with_the_vm) {
  // A failed /proc read gives -1, which is clamped to 0, so the start falls back to now.
  const long long before = with_the_vm ? 0 : std::max(process_uptime_seconds(), 0L) * 1000000000LL;
  _started_ns.store(monotonic_ns() - before, std::memory_order_relaxed);
}

long JvmState::uptime_seconds() const {
  return static_cast<long>((monotonic_ns() - _started_ns.load(std::memory_order_relaxed)) / 1000000000LL);
}

// Each servlet holds a reference to state, so state must outlive the console.
void add_jvm_pages(qvprof::WebServer* console, const JvmState& state) {
  console->add_web_servlet("/jvm", CATEGORY, "Overview", "shared", new OverviewServlet(state));
  console->add_web_servlet("/jvm/arguments", CATEGORY, "Input arguments", "shared", new ArgumentsServlet(state));
  console->add_web_servlet("/jvm/properties", CATEGORY, "System properties", "shared", new PropertiesServlet(state));
}

}  // namespace qvagent
