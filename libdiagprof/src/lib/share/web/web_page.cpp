// The framing of every console page: an XML document whose "header" element
// tells the stylesheet about the server, the request, the session, the
// process and the menu (web_menu.cpp), followed by the page's "content".
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "io/xml.hpp"
#include "security/intent_token.hpp"
#include "security/session.hpp"
#include "servlets/console_pages.hpp"
#include "web/web_server.hpp"

namespace qvprof {

namespace {

// The kinds of text kept in the page text cache besides menus, whose first
// key part is a page's address (never this small).
const unsigned long kServerFactsText = 1;
const unsigned long kActionsText = 2;
const unsigned long kProcessIdentityText = 3;

// The view settings a page keeps between visits.
const char* const kViewParameters[] = {"filter", "grouping", "mode", "origin", "sort", "state", "stride"};

// "protocol://host/uri" into a buffer of MAX_URL_LENGTH + 1 bytes; false
// when it does not fit.
bool join_url(char* url, const char* protocol, const char* host, const char* uri) {
  const char* parts[] = {protocol, "://", host, uri};
  unsigned long at = 0;
  for (const char* part : parts) {
    unsigned long n = strlen(part);
    if (n > WebServer::MAX_URL_LENGTH - at) return false;
    memcpy(url + at, part, n);
    at += n;
  }
  url[at] = '\0';
  return at > 0;
}

// Two digits of a clock reading.
char* put_two_digits(char* at, unsigned long long value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
  return at + 2;
}

void format_uptime(char* buffer, unsigned long size, unsigned long long seconds) {
  if (seconds < 86400 && size >= 9) {  // "hh:mm:ss"
    char* at = put_two_digits(buffer, seconds / 3600);
    *at++ = ':';
    at = put_two_digits(at, seconds / 60 % 60);
    *at++ = ':';
    at = put_two_digits(at, seconds % 60);
    *at = '\0';
  } else if (seconds < 86400) {
    buffer[0] = '\0';
  } else if (seconds >= 31536000) {
    snprintf(buffer, size, "%.1f years", static_cast<double>(seconds) / 31536000.0);
  } else {
    snprintf(buffer, size, "%.1f days", static_cast<double>(seconds) / 86400.0);
  }
}

}  // namespace

void WebServlet::pre_service(Request* request, Response* response) {
  for (const char* name : kViewParameters) response->save_parameter(name);
  _inner->pre_service(request, response);
}

void WebServlet::service(Request* request, Response* response) {
  _console->begin_response(request, response, this);
  if (response->code() != Response::OK) return;
  _inner->service(request, response);
  _console->end_response(request, response);
}

void WebServlet::post_service(Request* request, Response* response) { _inner->post_service(request, response); }

void WebServlet::err(Response* response, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Xml::vleaff(response, "error", format, args);
  va_end(args);
}

void WebServer::begin_xml_response(Request*, Response* response, const char* stylesheet) {
  static const char kBefore[] = "<?xml version=\"1.0\"?>\n<?xml-stylesheet href=\"/";
  static const char kAfter[] = ".xsl\" type=\"text/xsl\"?>\n";
  response->write(kBefore, sizeof kBefore - 1);
  response->write(stylesheet, strlen(stylesheet));
  response->write(kAfter, sizeof kAfter - 1);
}

void WebServer::begin_response(Request* request, Response* response, WebServlet* servlet) {
  const char* host = request->header_by_name("Host");
  if (host == nullptr) {
    response->bad_request();
    return;
  }
  char url[MAX_URL_LENGTH + 1];
  if (!join_url(url, request->protocol_name(), host, request->raw_uri() != nullptr ? request->raw_uri() : "")) {
    response->bad_request();
    return;
  }
  response->ok("text/xml", -1);
  response->header("Cache-Control", "no-cache");
  response->end_header();
  begin_xml_response(request, response, servlet->stylesheet());
  Xml::begin(response, "response");
  {
    Xml header(response, "header");
    to_xml(request, response);
    write_request(request, response, url);
    if (request->session() != nullptr) request->session()->to_xml(response);
    // The proof of intent the page's action links and forms carry.
    Xml::leaf(response, "token", intent_token());
    write_process(response);
    write_menu(request, response, servlet);
  }
  Xml::begin(response, "content");
}

void WebServer::end_response(Request*, Response* response) {
  Xml::end(response, "content");
  Xml::end(response, "response");
}

const WebServer::Addr* WebServer::listener_address(const Request* request) {
  if (request->server() == &_http) return &_http_addr;
  if (request->server() == &_https) return &_https_addr;
  return nullptr;
}

// The facts of the server that never change while a listener runs are
// rendered once per listener and port; the date is written each time.
void WebServer::to_xml(Request* request, Response* response) {
  Xml server(response, "server");
  write_server_facts(request, response);
  char date[64];
  Xml::leaf(response, "date", Response::ftime(date, sizeof date, 0));
  write_actions(response);
}

void WebServer::write_server_facts(Request* request, Response* response) {
  bool web_protocol = request->protocol() == Server::HTTP || request->protocol() == Server::HTTPS;
  HttpServer* listener = !web_protocol                  ? nullptr
                         : request->server() == &_http  ? &_http
                         : request->server() == &_https ? &_https
                                                        : nullptr;
  int port = listener != nullptr ? listener->port() : 0;
  int indent = response->indention_level();
  PageTextCache::Key key = {{kServerFactsText, reinterpret_cast<unsigned long>(listener),
                             static_cast<unsigned long>(port), static_cast<unsigned long>(indent),
                             this == _self ? 1ul : 0ul, 0}};
  _page_texts.write(response, key, indent, [&](Response* into) {
    Xml::leaf(into, "is-self", this == _self);
    Xml::leaf(into, "name", _product_name);
    Xml::leaf(into, "abbreviation", _abbreviation);
    if (listener != nullptr) Xml::leaf(into, "port", port);
    Xml::leaf(into, "build", _build);
    Xml::leaf(into, "change-list", _change_list);
    Xml::leaf(into, "copyright", _copyright);
  });
}

// The paths of the pages that change state, so that a page shown by other
// means than a link (such as an address's "#") is never one of them.
void WebServer::write_actions(Response* response) {
  int indent = response->indention_level();
  PageTextCache::Key key = {
      {kActionsText, static_cast<unsigned long>(indent), __atomic_load_n(&_pages_changes, __ATOMIC_ACQUIRE), 0, 0, 0}};
  _page_texts.write(response, key, indent, [&](Response* into) {
    const char* paths[MAX_ACTIONS];
    int count;
    {
      MutexLocker lock(_menu_mutex);
      count = _action_count;
      memcpy(paths, _actions, sizeof paths[0] * count);
    }
    Xml actions(into, "actions");
    for (int i = 0; i < count; i++) Xml::leaf(into, "path", paths[i]);
  });
}

void WebServer::write_request(Request* request, Response* response, const char* url) {
  Xml element(response, "request");
  Xml::leaf(response, "url", url);
  Xml::uleaf(response, "escaped-url", url);
  Xml::leaf(response, "base", request->base());
  Xml::leaf(response, "path", request->path());
  Xml parameters(response, "parameters");
  for (unsigned long i = 0; i < request->parameter_count(); i++) {
    Xml parameter(response, "parameter");
    Xml::leaf(response, "name", request->parameter_name_at(i));
    Xml::leaf(response, "value", const_cast<const Request*>(request)->parameter_value_at(i));
  }
}

void WebServer::write_process(Response* response) {
  char uptime[64];
  struct timeval now;
  gettimeofday(&now, nullptr);
  unsigned long long now_us = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + now.tv_usec;
  format_uptime(uptime, sizeof uptime, (now_us - _created_us) / 1000000ULL);
  Xml process(response, "process");
  int indent = response->indention_level();
  PageTextCache::Key key = {{kProcessIdentityText, static_cast<unsigned long>(indent), 0, 0, 0, 0}};
  _page_texts.write(response, key, indent, [](Response* into) {
    const ProcessIdentity& identity = process_identity();
    Xml::leaf(into, "user", identity.user);
    Xml::leaf(into, "host", identity.host);
    Xml::leaf(into, "pid", identity.pid);
  });
  Xml::leaf(response, "uptime", uptime);
}

}  // namespace qvprof
