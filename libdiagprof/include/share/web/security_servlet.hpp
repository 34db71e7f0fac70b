// The console's root servlet, which checks every request against the page's
// required privilege before dispatching, and the three login pages.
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
  Servlet* page_of(Request* request);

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

}  // namespace QVPROF_API
