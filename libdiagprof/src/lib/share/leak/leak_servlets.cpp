// The leak pages read their view from the request and hand the work to the
// tracker's reports.
#include "leak/leak_servlets.hpp"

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

// The table while tracking is on, else null.
Leak* enabled_table() {
  if (!__atomic_load_n(&Leak::_enabled, __ATOMIC_ACQUIRE)) return nullptr;
  return __atomic_load_n(&Leak::_leak, __ATOMIC_ACQUIRE);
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
  Xml::leaf(response, "enabled", table != nullptr);
  if (table == nullptr) return;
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

void EnableLeakServlet::service(Request* request, Response* response) {
  Leak::set_enabled(request->bool_parameter_by_name("value"));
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
