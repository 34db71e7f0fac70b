// The leak pages read their view from the request and hand the work to the
// tracker's reports. They show a table's data while tracking is on and also
// after a force stop, when the data is what is left to look at.
#include "leak/leak_servlets.hpp"

#include <stdio.h>
#include <string.h>

#include "io/xml.hpp"
#include "leak/leak.hpp"
#include "leak/leak_atomic.hpp"
#include "leak/leak_baseline.hpp"
#include "leak/leak_flamegraph.hpp"
#include "leak/leak_pprof.hpp"
#include "leak/leak_pages.hpp"
#include "web/web_server.hpp"

namespace qvprof {

namespace {

const int MAX_INT = 2147483647;

// The table while tracking is on or force-stopped, else null.
Leak* enabled_table() {
  if (!__atomic_load_n(&Leak::_enabled, __ATOMIC_ACQUIRE) && !__atomic_load_n(&Leak::_fstopped, __ATOMIC_ACQUIRE))
    return nullptr;
  return __atomic_load_n(&Leak::_leak, __ATOMIC_ACQUIRE);
}

// Characters a shell takes literally; any other word is single-quoted.
bool shell_plain(const char* word) {
  if (*word == '\0') return false;
  for (const char* c = word; *c != '\0'; c++)
    if (strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./=:,+-@%", *c) == nullptr) return false;
  return true;
}

void append_shell_word(char* line, size_t size, const char* word) {
  size_t used = strlen(line);
  if (shell_plain(word)) {
    snprintf(line + used, size - used, " %s", word);
    return;
  }
  snprintf(line + used, size - used, " '");
  for (const char* c = word; *c != '\0' && (used = strlen(line)) + 5 < size; c++)
    snprintf(line + used, size - used, *c == '\'' ? "'\\''" : "%c", *c);
  used = strlen(line);
  snprintf(line + used, size - used, "'");
}

// The command line that runs this program again with the heap interposer.
void preload_command(char* line, size_t size) {
  snprintf(line, size, "LD_PRELOAD=$PWD/build/lib/libheaphook.so");
  FILE* file = fopen("/proc/self/cmdline", "r");
  if (file == nullptr) return;
  char arguments[2048];
  size_t n = fread(arguments, 1, sizeof arguments - 1, file);
  fclose(file);
  arguments[n] = '\0';
  for (size_t at = 0; at < n; at += strlen(arguments + at) + 1) append_shell_word(line, size, arguments + at);
}

// Tracking needs the heap interposer loaded ahead of the C library; without
// it the page says so and how to start the program with it.
void write_interposer_needed(Response* response) {
  if (Leak::interposer_loaded()) return;
  char command[4096];
  preload_command(command, sizeof command);
  Xml needed(response, "interposer-needed");
  Xml::leaf(response, "library", "libheaphook.so");
  Xml::leaf(response, "command", command);
}

int report_type(Request* request) {
  int type = Leak::name_to_type(request->parameter_by_name("type"));
  return type < 0 ? Leak::TYPE_ALL : type;
}

struct Paging {
  int start;
  int stride;
};

// First site counting from 1 and how many; a negative stride lists all.
Paging paging(Request* request) {
  Paging page = {request->int32_parameter_by_name("start"), request->int32_parameter_by_name("stride")};
  if (page.start < 1) page.start = 1;
  if (page.stride == 0) page.stride = 100;
  if (page.stride < 0) {
    page.start = 1;
    page.stride = MAX_INT - 1;
  }
  if (static_cast<long>(page.start) + page.stride > MAX_INT) page.stride = MAX_INT - page.start;
  return page;
}

}  // namespace

// A site is shown alone whenever "id" is given, so that the site in slot 0
// (where the stack without frames lands) can be shown too.
void LeakSitesXmlServlet::service(Request* request, Response* response) {
  bool one_site = request->parameter_index("id") >= 0;
  unsigned long id = request->uint64_parameter_by_name("id");
  bool stopped = __atomic_load_n(&Leak::_fstopped, __ATOMIC_ACQUIRE);
  Leak* table = enabled_table();
  Xml root(response, "leak-detection");
  Xml::leaf(response, "fstopped", stopped);
  Xml::leaf(response, "enabled", __atomic_load_n(&Leak::_enabled, __ATOMIC_ACQUIRE));
  if (Leak::sampling()) Xml::leaf(response, "sample-bytes", Leak::sample_bytes());
  if (table == nullptr) return write_interposer_needed(response);
  if (!one_site) {
    Paging page = paging(request);
    table->sites_to_xml(response, report_type(request), request->int32_parameter_by_name("show"),
                        request->int32_parameter_by_name("sort"), page.start, page.stride);
  } else if (const LeakSite* site = table->site_at(id)) {
    site->to_xml(response, static_cast<long>(id));
  }
}

void LeakSitesTxtServlet::service(Request* request, Response* response) {
  Leak* table = enabled_table();
  if (table == nullptr) return response->not_found();
  table->sites_to_txt(response, report_type(request), request->int32_parameter_by_name("show"),
                      request->int32_parameter_by_name("sort"));
}

void LeakSitesFoldedServlet::service(Request* request, Response* response) {
  Leak* table = enabled_table();
  if (table == nullptr) return response->not_found();
  table->sites_to_folded(response, report_type(request), request->int32_parameter_by_name("show"),
                         request->int32_parameter_by_name("sort"));
}

// "sample_bytes" chooses the mode on the way: 0 exact, N one sample per N
// bytes allocated.
void EnableLeakServlet::service(Request* request, Response* response) {
  bool on = request->bool_parameter_by_name("value");
  if (on && request->parameter_index("sample_bytes") >= 0)
    Leak::set_sample_bytes(request->uint64_parameter_by_name("sample_bytes"));
  Leak::set_enabled(on);
  response->redirect_to_referer();
}

void ResetLeakServlet::service(Request*, Response* response) {
  Leak::reset();
  response->redirect_to_referer();
}

void register_leak_pages(WebServer* console) {
  console->add_web_servlet("/leak/sites", "Quovell Support", "Leak detection", "shared",
                           new LeakSitesPageServlet(new LeakSitesXmlServlet()));
  console->add_servlet("/leak/sites.txt", new LeakSitesTextPageServlet(new LeakSitesTxtServlet()));
  console->add_servlet("/leak/sites.folded", new LeakSitesFoldedServlet());
  console->add_servlet("/leak/enable", new StateChangingServlet(new EnableLeakServlet()));
  console->add_servlet("/leak/reset", new StateChangingServlet(new ResetLeakServlet()));
  console->add_servlet("/leak/flamegraph.svg", new LeakFlameGraphServlet());
  console->add_servlet("/leak/profile.pb", new LeakProfileServlet());
  console->add_servlet("/leak/baseline", new StateChangingServlet(new SetLeakBaselineServlet()));
}

}  // namespace qvprof
