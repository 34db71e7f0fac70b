// The login pages: the form's data at "/login", the login itself, which
// wipes the password whatever way it leaves, and the logout.
#include <string.h>

#include "io/xml.hpp"
#include "security/authenticator.hpp"
#include "security/session.hpp"
#include "util.hpp"
#include "web/security_servlet.hpp"
#include "web/web_server.hpp"

namespace qvprof {

namespace {

// Wipes every "password" value and the raw form or query text that held it,
// whatever way the login leaves.
class PasswordWipe {
 public:
  explicit PasswordWipe(Request* request) : _request(request) {}
  // Runs on every way out of service_login. It zeroes each value named "password" in place, and
  // then the raw query text up to its first NUL byte.
  ~PasswordWipe() {
    for (unsigned long i = 0; i < _request->parameter_count(); i++) {
      char* value = _request->parameter_value_at(i);
      if (value != nullptr && strcmp(_request->parameter_name_at(i), "password") == 0) cleanse(value);
    }
    if (_request->raw_query() != nullptr) cleanse(const_cast<char*>(_request->raw_query()));
  }
  // Copying is deleted so that one object alone wipes the request.
  PasswordWipe(const PasswordWipe&) = delete;
  PasswordWipe& operator=(const PasswordWipe&) = delete;

 private:
  Request* _request;
};

}  // namespace

const char* safe_login_target(const char* uri) { return is_local_path(uri) ? uri : "/"; }

void WebServer::service_login(Request* request, Response* response) {
  // Declared first, so its destructor wipes the password after every return below, including the
  // refusals.
  PasswordWipe wipe(request);
  const char* host = request->header_by_name("Host");
  if (host == nullptr) {
    response->bad_request();
    return;
  }
  Session* session = request->session();
  if (session != nullptr && session->is_logged_in()) {
    // A session that is already logged in is sent on to the filtered "uri" parameter, on https at
    // the request's own Host, without checking the password again.
    response->see_other("https://%s%s", host, safe_login_target(request->parameter_by_name("uri")));
    return;
  }
  char* username = request->parameter_by_name("username");
  char* password = request->parameter_by_name("password");
  if (username == nullptr || password == nullptr) {
    response->bad_request();
    return;
  }
  Result result;
  Privilege granted;
  {
    // The authenticator is called only while the server's mutex is held.
    MutexLocker lock(_mutex);
    _authenticator->authenticate(username, password, result, granted);
  }
  // Refuses the login when the result has any nonzero code or the granted level is 0 or below. It
  // also refuses with no session, which leaves nowhere to record the login.
  if (result.code() != 0 || granted.level() <= 0 || session == nullptr) {
    response->not_acceptable();
    return;
  }
  session->authenticated(username, granted);
  response->ok();
}

void WebServer::service_logout(Request* request, Response* response) {
  const char* host = request->header_by_name("Host");
  if (host == nullptr) {
    response->bad_request();
    return;
  }
  if (request->session() != nullptr) request->session()->logout();
  // "%%2F" prints as "%2F", so the login page receives "/" as its uri once decoded. The message is
  // already URL-encoded.
  response->see_other("https://%s/login?uri=%%2F&msg=%s", host, "You%20have%20successfully%20logged%20out");
}

void LoginServlet::service(Request* request, Response* response) {
  response->ok("text/xml", -1);
  response->header("Cache-Control", "no-cache");
  response->end_header();
  _console->begin_xml_response(request, response, "shared");
  Xml login(response, "login");
  _console->to_xml(request, response);
  Xml element(response, "request");
  Xml::leaf(response, "base", request->base());
  const char* uri = request->parameter_by_name("uri");
  Xml::leaf(response, "uri", uri != nullptr ? uri : "/");
  const char* message = request->parameter_by_name("msg");
  if (message != nullptr) Xml::leaf(response, "message", message);
}

void ProcessLoginServlet::service(Request* request, Response* response) { _console->service_login(request, response); }

void ProcessLogoutServlet::service(Request* request, Response* response) {
  _console->service_logout(request, response);
}

}  // namespace qvprof
