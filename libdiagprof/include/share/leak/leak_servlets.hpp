// The console pages over the leak tracker: the site list (XML, one site or a
// page of them), plain-text and folded-stack dumps, and the two switches.
#pragma once

#include "io/servlet.hpp"

namespace qvprof QVPROF_API {

// Writes "leak-detection" inside the page's content element.
class LeakSitesXmlServlet : public Servlet {
 public:
  LeakSitesXmlServlet() : Servlet(0, Privilege(1, true)) {}
  void service(Request* request, Response* response) override;
};

class LeakSitesTxtServlet : public Servlet {
 public:
  LeakSitesTxtServlet() : Servlet(0, Privilege(1, true)) {}
  void service(Request* request, Response* response) override;
};

// The live bytes of every site as folded stacks, for flame-graph tools.
class LeakSitesFoldedServlet : public Servlet {
 public:
  LeakSitesFoldedServlet() : Servlet(0, Privilege(1, true)) {}
  void service(Request* request, Response* response) override;
};

class EnableLeakServlet : public Servlet {
 public:
  EnableLeakServlet() : Servlet(0, Privilege(1, true)) {}
  void service(Request* request, Response* response) override;
};

class ResetLeakServlet : public Servlet {
 public:
  ResetLeakServlet() : Servlet(0, Privilege(1, true)) {}
  void service(Request* request, Response* response) override;
};

}  // namespace QVPROF_API
