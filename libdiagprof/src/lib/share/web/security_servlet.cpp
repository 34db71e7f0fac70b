// The console's front door: the page is looked up once and every check
// (listener, host, intent, session, privilege) is made before any of the
// page's code runs; a refused page neither runs nor writes anything, so its
// answer carries no cookie. State-changing pages run for a browser only with
// the console's own origin and token, and a loopback console answers only
// loopback host names.
#include "web/security_servlet.hpp"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "security/intent_token.hpp"
#include "security/session.hpp"
#include "util.hpp"
#include "web/web_server.hpp"

namespace qvprof {

namespace {

// What every console answer says to the browser: no script but the
// console's own files, no plugins, no base or framing by other pages, and
// no guessing of content types or leaking of paths to other sites. Styles
// may be inline: the stylesheet writes them into each page.
const char kConsoleHeaders[] =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: same-origin\r\n";

bool is_host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// A port: one to five digits, at most 65535.
bool is_port(const char* text) {
  unsigned long length = strspn(text, "0123456789");
  return length >= 1 && length <= 5 && text[length] == '\0' && atol(text) <= 65535;
}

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

}  // namespace

bool is_well_formed_host(const char* host) {
  if (host == nullptr) return false;
  const char* end = host;
  if (host[0] == '[') {
    unsigned long length = strspn(host + 1, "0123456789abcdefABCDEF:.");
    if (length == 0 || host[1 + length] != ']') return false;
    end = host + length + 2;
  } else {
    while (is_host_name_char(*end)) end++;
    if (end == host) return false;
  }
  return *end == '\0' || (*end == ':' && is_port(end + 1));
}

// The page's three steps run here, after the checks, on the one page the
// checks admitted; the gate's own pre and post steps have nothing to do.
void SecurityServlet::pre_service(Request*, Response*) {}

// A request that arrives without a session (every request from the
// listener) gets one for its time here: not logged in, with the listener's
// privilege.
void SecurityServlet::service(Request* request, Response* response) {
  ContextMark mark(_console);
  Session anonymous(0, "", request->unauthenticated_privilege());
  bool lends_session = request->session() == nullptr;
  if (lends_session) request->set_session(&anonymous);
  response->set_standing_headers(kConsoleHeaders, sizeof kConsoleHeaders - 1);
  Servlet* page = _console->admitted_page(request, response, _directory);
  if (page != nullptr) {
    page->pre_service(request, response);
    page->service(request, response);
    page->post_service(request, response);
  }
  if (lends_session) request->set_session(nullptr);
}

void SecurityServlet::post_service(Request*, Response*) {}

// A console bound to a loopback address answers only requests that name a
// loopback host, so a page whose name was rebound to 127.0.0.1 cannot reach it.
bool WebServer::refuses_host(Request* request) {
  const Addr* addr = listener_address(request);
  const char* host = request->header_by_name("Host");
  if (addr == nullptr || host == nullptr) return false;
  if (!is_loopback_name(addr->_interface, strlen(addr->_interface))) return false;
  return !is_loopback_name(host, host_name_length(host));
}

namespace {

// "scheme://authority" whose authority is the Host the request named.
bool is_origin_of(const char* origin, const char* host) {
  const char* authority = strstr(origin, "://");
  if (host == nullptr || authority == nullptr) return false;
  authority += 3;
  unsigned long length = strcspn(authority, "/");
  return strlen(host) == length && strncasecmp(authority, host, length) == 0;
}

}  // namespace

// A state-changing page runs only by intent. A browser request (it carries
// Sec-Fetch-Site or Origin) must come from the console's own origin, or from
// an address typed by the user, and carry the console's token, which only
// its own pages hold; "same-site" is another port or host of this machine,
// not this console. Requests without these marks come from scripts and curl
// and keep working, unless the marks may have been dropped with the headers
// past the request's table.
bool WebServer::lacks_intent(Request* request) {
  // The request keeps the headers these checks read even when its table is
  // full, but a request that overflowed it is no person's click: refuse it.
  if (request->header_table_overflowed()) return true;
  const char* fetch_site = request->header_by_name("Sec-Fetch-Site");
  const char* origin = request->header_by_name("Origin");
  if (fetch_site == nullptr && origin == nullptr) return false;
  if (fetch_site != nullptr && strcasecmp(fetch_site, "same-origin") != 0 && strcasecmp(fetch_site, "none") != 0) {
    return true;
  }
  if (origin != nullptr && !is_origin_of(origin, request->header_by_name("Host"))) return true;
  return !is_intent_token(request->parameter_by_name(INTENT_TOKEN_PARAMETER));
}

// The page the request may see, or null after answering with the refusal.
Servlet* WebServer::checked_page(Request* request, Response* response, ServletSet* directory) {
  Session* session = request->session();
  bool secure_listener = request->server() != nullptr && request->server()->protocol() == Server::HTTPS;
  if (secure_listener && request->protocol() == Server::HTTP) {
    response->precondition_failed();
    return nullptr;
  }
  const char* host = request->header_by_name("Host");
  if (host != nullptr && !is_well_formed_host(host)) {
    response->bad_request();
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
  if (((page->flags() & SERVLET_CHANGES_STATE) != 0 && lacks_intent(request)) ||
      !page->required_privilege().is_sufficient(session->privilege())) {
    response->forbidden();
    return nullptr;
  }
  return page;
}

Servlet* WebServer::admitted_page(Request* request, Response* response, ServletSet* directory) {
  MutexLocker lock(_mutex);
  return checked_page(request, response, directory);
}

}  // namespace qvprof
