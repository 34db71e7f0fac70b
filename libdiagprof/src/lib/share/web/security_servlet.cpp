// The console's front door: every request's session is checked against the
// page's required privilege before the page runs, state-changing pages are
// refused to cross-site browser requests, a loopback console answers only
// loopback host names, and logins and logouts are answered here.
#include "web/security_servlet.hpp"

#include <string.h>
#include <strings.h>

#include "io/xml.hpp"
#include "security/authenticator.hpp"
#include "security/session.hpp"
#include "util.hpp"
#include "web/web_server.hpp"

namespace qvprof {

namespace {

bool is_loopback_name(const char* name, unsigned long length) {
  if (length == 9 && strncasecmp(name, "localhost", 9) == 0) return true;
  if (length == 5 && strncmp(name, "[::1]", 5) == 0) return true;
  char address[16];
  if (length < 4 || length >= sizeof address || strncmp(name, "127.", 4) != 0) return false;
  memcpy(address, name, length);
  address[length] = '\0';
  return matches_ip_addr(address);
}

// The host part of a "Host" value: up to the port's ':' (after a bracketed
// IPv6 address, its ']').
unsigned long host_name_length(const char* host) {
  const char* end = host[0] == '[' ? strchr(host, ']') : nullptr;
  if (end != nullptr) return static_cast<unsigned long>(end - host) + 1;
  const char* colon = strchr(host, ':');
  return colon != nullptr ? static_cast<unsigned long>(colon - host) : strlen(host);
}

// Wipes every "password" value and the raw form or query text that held it,
// whatever way the login leaves.
class PasswordWipe {
 public:
  explicit PasswordWipe(Request* request) : _request(request) {}
  ~PasswordWipe() {
    for (unsigned long i = 0; i < _request->parameter_count(); i++) {
      char* value = _request->parameter_value_at(i);
      if (value != nullptr && strcmp(_request->parameter_name_at(i), "password") == 0) cleanse(value);
    }
    if (_request->raw_query() != nullptr) cleanse(const_cast<char*>(_request->raw_query()));
  }
  PasswordWipe(const PasswordWipe&) = delete;
  PasswordWipe& operator=(const PasswordWipe&) = delete;

 private:
  Request* _request;
};

}  // namespace

const char* safe_login_target(const char* uri) { return is_local_path(uri) ? uri : "/"; }

Servlet* SecurityServlet::page_of(Request* request) {
  return request->path() != nullptr ? _directory->get(request->path()) : nullptr;
}

void SecurityServlet::pre_service(Request* request, Response* response) {
  ContextMark mark(_console);
  Servlet* page = page_of(request);
  if (page != nullptr) page->pre_service(request, response);
}

void SecurityServlet::service(Request* request, Response* response) {
  ContextMark mark(_console);
  _console->service_security(request, response, _directory);
}

void SecurityServlet::post_service(Request* request, Response* response) {
  ContextMark mark(_console);
  Servlet* page = page_of(request);
  if (page != nullptr) page->post_service(request, response);
}

// A console bound to a loopback address answers only requests that name a
// loopback host, so a page whose name was rebound to 127.0.0.1 cannot reach it.
bool WebServer::refuses_host(Request* request) {
  const Addr* addr = listener_address(request);
  const char* host = request->header_by_name("Host");
  if (addr == nullptr || host == nullptr) return false;
  if (!is_loopback_name(addr->_interface, strlen(addr->_interface))) return false;
  return !is_loopback_name(host, host_name_length(host));
}

// What a browser says about where the request came from; requests without
// these headers (scripts, curl) are not cross-site.
bool WebServer::is_cross_site(Request* request) {
  const char* fetch_site = request->header_by_name("Sec-Fetch-Site");
  if (fetch_site != nullptr && strcasecmp(fetch_site, "cross-site") == 0) return true;
  const char* origin = request->header_by_name("Origin");
  if (origin == nullptr) return false;
  const char* host = request->header_by_name("Host");
  const char* authority = strstr(origin, "://");
  if (host == nullptr || authority == nullptr) return true;
  authority += 3;
  unsigned long length = strcspn(authority, "/");
  return strlen(host) != length || strncasecmp(authority, host, length) != 0;
}

// The page the request may see, or null after answering with the refusal.
Servlet* WebServer::checked_page(Request* request, Response* response, ServletSet* directory) {
  Session* session = request->session();
  if (session == nullptr) {
    response->internal_server_error();
    return nullptr;
  }
  bool secure_listener = request->server() != nullptr && request->server()->protocol() == Server::HTTPS;
  if (secure_listener && request->protocol() == Server::HTTP) {
    response->precondition_failed();
    return nullptr;
  }
  if (refuses_host(request)) {
    response->forbidden();
    return nullptr;
  }
  Servlet* page = request->path() != nullptr ? directory->get(request->path()) : nullptr;
  if (page == nullptr) {
    response->not_found();
    return nullptr;
  }
  if (secure_listener && (page->flags() & Servlet::SERVE_WITHOUT_LOGIN) == 0 && !session->is_logged_in()) {
    response->unauthorized();
    return nullptr;
  }
  if (((page->flags() & SERVLET_CHANGES_STATE) != 0 && is_cross_site(request)) ||
      !page->required_privilege().is_sufficient(session->privilege())) {
    response->forbidden();
    return nullptr;
  }
  return page;
}

void WebServer::service_security(Request* request, Response* response, ServletSet* directory) {
  Servlet* page;
  {
    MutexLocker lock(_mutex);
    page = checked_page(request, response, directory);
  }
  if (page != nullptr) page->service(request, response);
}

void WebServer::service_login(Request* request, Response* response) {
  PasswordWipe wipe(request);
  const char* host = request->header_by_name("Host");
  if (host == nullptr) {
    response->bad_request();
    return;
  }
  Session* session = request->session();
  if (session != nullptr && session->is_logged_in()) {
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
    MutexLocker lock(_mutex);
    _authenticator->authenticate(username, password, result, granted);
  }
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
