// The console's root servlet, the gate every request passes: it looks the
// page up once, makes every check, and only then runs the page's pre_service,
// service and post_service. Also the three login pages.
#pragma once

#include "io/servlet.hpp"

namespace qvprof QVPROF_API {

class WebServer;

class SecurityServlet : public Servlet {
 public:
  SecurityServlet(WebServer* console, ServletSet* directory)
      : Servlet(0, Privilege(1)), _console(console), _directory(directory) {}
  void pre_service(Request* request, Response* response) override;
  void service(Request* request, Response* response) override;
  void post_service(Request* request, Response* response) override;

 private:
  WebServer* _console;
  ServletSet* _directory;
};

// The login pages are served without a login, at level 1.
class LoginPageServlet : public Servlet {
 public:
  explicit LoginPageServlet(WebServer* console) : Servlet(SERVE_WITHOUT_LOGIN, Privilege(1)), _console(console) {}

 protected:
  WebServer* _console;
};

// "/login": the login form's data.
class LoginServlet : public LoginPageServlet {
 public:
  using LoginPageServlet::LoginPageServlet;
  void service(Request* request, Response* response) override;
};

// "/process_login"
class ProcessLoginServlet : public LoginPageServlet {
 public:
  using LoginPageServlet::LoginPageServlet;
  void service(Request* request, Response* response) override;
};

// "/process_logout"
class ProcessLogoutServlet : public LoginPageServlet {
 public:
  using LoginPageServlet::LoginPageServlet;
  void service(Request* request, Response* response) override;
};

// The redirect target a login may use: `uri` when it is a plain local path
// (one leading '/', no "//", no '\\', no scheme or user part), else "/".
const char* safe_login_target(const char* uri);

// A "Host" value of a host name, IPv4 address or bracketed IPv6 address and
// an optional port of one to five digits; nothing else (no user part, no
// path, no blanks) reaches the checks or a Location.
bool is_well_formed_host(const char* host);

}  // namespace QVPROF_API
