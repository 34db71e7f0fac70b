// The console over real sockets on 127.0.0.1: page framing, the menu per
// privilege, refusals (no host, malformed or rebound host names, long
// targets, state changes without intent), the headers every answer carries,
// starting and stopping, and the exported start and stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "io/xml.hpp"
#include "security/authenticator.hpp"
#include "security/features.hpp"
#include "security/intent_token.hpp"
#include "web_test_support.hpp"

using namespace qvprof;
using namespace qvprof_test;

namespace {

std::string leaf(int depth, const std::string& name, const std::string& value) {
  return std::string(depth, '\t') + "<" + name + ">" + value + "</" + name + ">\n";
}

std::string open_tag(int depth, const std::string& name) { return std::string(depth, '\t') + "<" + name + ">\n"; }

std::string close_tag(int depth, const std::string& name) { return std::string(depth, '\t') + "</" + name + ">\n"; }

struct MenuEntry {
  const char* title;
  const char* href;
};

// A "category" element as the menu writes it, at depth 3.
std::string category(const char* name, bool active, const std::vector<MenuEntry>& entries,
                     const char* active_title = "") {
  std::string out = open_tag(3, "category") + leaf(4, "name", name) + leaf(4, "active", active ? "yes" : "no") +
                    open_tag(4, "subcategories");
  for (const MenuEntry& entry : entries) {
    bool on = active && strcmp(entry.title, active_title) == 0;
    out += open_tag(5, "subcategory") + leaf(6, "name", entry.title) + leaf(6, "active", on ? "yes" : "no") +
           leaf(6, "href", entry.href) + close_tag(5, "subcategory");
  }
  return out + close_tag(4, "subcategories") + close_tag(3, "category");
}

std::string categories_of(const std::string& body) {
  size_t from = body.find("\t\t<categories>\n");
  size_t to = body.find("\t\t</categories>\n");
  if (from == std::string::npos || to == std::string::npos) return "<absent>";
  return body.substr(from + 15, to - from - 15);
}

void write_tool(Request*, Response* response) { Xml::leaf(response, "tool", "hammer"); }

void write_done(Request*, Response* response) {
  response->ok("text/plain", 4);
  response->end_header();
  response->write("done", 4);
}

// "hh:mm:ss"
bool is_clock_time(const std::string& text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return text[3] < '6' && text[6] < '6';
}

// What every console answer says after its Server line.
const std::string kConsoleHeaders =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin\r\n";

const MenuEntry kConfiguration = {"Configuration", "/config/process"};
const MenuEntry kEnvironment = {"Environment variables", "/config/environment_variables"};
const MenuEntry kLeakDetection = {"Leak detection", "/leak/sites"};
const MenuEntry kWebServer = {"Web server", "/web_server"};

}  // namespace

// Everything of a page but the date, the uptime and the process id is fixed.
TEST(ConsoleFraming, PageIsFramedByteForByte) {
  setenv("LOGNAME", "tester", 1);
  WebServer* console = started_console();
  ASSERT_NE(console, nullptr);
  int port = console->http().port();
  std::string answer = get(port, "/config/process?sort=2&x=a%20b%3C");
  std::string host_name(256, '\0');
  gethostname(host_name.data(), host_name.size());
  host_name.resize(strlen(host_name.c_str()));
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string p = std::to_string(port);
  std::string url = "http://127.0.0.1:" + p + "/config/process?sort=2&amp;x=a%20b%3C";
  std::string escaped = "http%3a%2f%2f127%2e0%2e0%2e1%3a" + p + "%2fconfig%2fprocess%3fsort%3d2%26x%3da%2520b%253C";
  std::string expected =
      "<?xml version=\"1.0\"?>\n<?xml-stylesheet href=\"/shared.xsl\" type=\"text/xsl\"?>\n" + open_tag(0, "response") +
      open_tag(1, "header") + open_tag(2, "server") + leaf(3, "is-self", "false") + leaf(3, "name", "Quovell Scryvo") +
      leaf(3, "abbreviation", "Nodra") + leaf(3, "port", p) + leaf(3, "build", "0.0.0.0") +
      leaf(3, "change-list", "0") + leaf(3, "copyright", "Copyright (c) Quovell. All rights reserved.") +
      leaf(3, "date", "*") + open_tag(3, "actions") + leaf(4, "path", "/breakpoint") + leaf(4, "path", "/leak/enable") +
      leaf(4, "path", "/leak/reset") + leaf(4, "path", "/leak/baseline") + close_tag(3, "actions") +
      close_tag(2, "server") + open_tag(2, "request") + leaf(3, "url", url) + leaf(3, "escaped-url", escaped) +
      leaf(3, "base", "../") + leaf(3, "path", "/config/process") + open_tag(3, "parameters") +
      open_tag(4, "parameter") + leaf(5, "name", "sort") + leaf(5, "value", "2") + close_tag(4, "parameter") +
      open_tag(4, "parameter") + leaf(5, "name", "x") + leaf(5, "value", "a b&lt;") + close_tag(4, "parameter") +
      close_tag(3, "parameters") + close_tag(2, "request") + open_tag(2, "session") +
      leaf(3, "authenticated", "false") + leaf(3, "privilege-level", "9") + leaf(3, "quovell-engineer", "true") +
      close_tag(2, "session") + leaf(2, "token", intent_token()) + open_tag(2, "process") + leaf(3, "user", "tester") +
      leaf(3, "host", host_name) + leaf(3, "pid", "*") + leaf(3, "uptime", "*") + close_tag(2, "process") +
      open_tag(2, "categories") + category("Overview", true, {kConfiguration, kEnvironment}, "Configuration") +
      category("Quovell Support", false, {kLeakDetection, kWebServer}) + close_tag(2, "categories") +
      close_tag(1, "header") + open_tag(1, "content") + leaf(2, "title", "Process configuration") +
      open_tag(2, "process-config") + leaf(3, "user", "tester") + leaf(3, "host", host_name) + leaf(3, "pid", "*") +
      leaf(3, "current-working-directory", cwd) + close_tag(2, "process-config") + close_tag(1, "content") +
      close_tag(0, "response");

  std::string body = body_of(answer);
  EXPECT_EQ(element_of(body, "pid"), std::to_string(getpid()));
  EXPECT_TRUE(is_clock_time(element_of(body, "uptime"))) << element_of(body, "uptime");
  EXPECT_NE(Request::ptime(element_of(body, "date").c_str()), 0);
  EXPECT_EQ(mask_elements(mask_elements(mask_elements(body, "date"), "uptime"), "pid"), expected);
  std::string head = head_of(answer);
  size_t date = head.find("Date: ") + 6;
  head.replace(date, head.find("\r\n", date) - date, "*");
  EXPECT_EQ(head, status_and_standard_headers("200 OK") + kConsoleHeaders +
                      "Content-Type: text/xml\r\nTransfer-Encoding: chunked\r\n"
                      "Cache-Control: no-cache\r\nSet-Cookie: config_process_sort=2\r\n\r\n");
}

// The feature table hides the support tab and the environment sub-tab below
// level 9; the pages themselves are decided by the privilege check.
TEST(ConsoleMenu, FollowsTheSessionsPrivilegeAndTheFeatureTable) {
  std::string overview_all = category("Overview", true, {kConfiguration, kEnvironment}, "Configuration");
  std::string support = category("Quovell Support", false, {kLeakDetection, kWebServer});
  struct Case {
    const char* authorization;
    bool permit_support_to_levels_1_to_6;
    std::string menu;
    int web_server_status;
    int environment_status;
  } cases[] = {
      {"9@", false, overview_all + support, 200, 200},
      {"9", false, overview_all + support, 403, 200},
      {"3", false, category("Overview", true, {kConfiguration}, "Configuration"), 403, 200},
      {"3", true, category("Overview", true, {kConfiguration}, "Configuration") + support, 403, 200},
  };
  for (const Case& c : cases) {
    FeaturePermSet(0, 2, c.permit_support_to_levels_1_to_6);
    WebServer* console = started_console(c.authorization);
    ASSERT_NE(console, nullptr);
    int port = console->http().port();
    std::string answer = get(port, "/config/process");
    EXPECT_EQ(status_of(answer), 200) << c.authorization;
    EXPECT_EQ(categories_of(body_of(answer)), c.menu) << c.authorization;
    EXPECT_EQ(status_of(get(port, "/web_server")), c.web_server_status) << c.authorization;
    EXPECT_EQ(status_of(get(port, "/config/environment_variables")), c.environment_status);
    Result ignored;
    console->stop(ignored);
  }
  FeaturePermSet(0, 2, false);
}

TEST(ConsoleMenu, NewTitlesExtendTheirCategoryAndRepeatsAreIgnored) {
  WebServer* console = started_console();
  ASSERT_NE(console, nullptr);
  StatelessServlet page(0, Privilege(1), write_tool);
  console->add_web_servlet("/extra", "Overview", "Extra", "shared", &page);
  console->add_web_servlet("/again", "Overview", "Extra", "shared", &page);
  console->add_web_servlet("/tools", "Tools", "Tool", "tools", &page);
  std::string answer = get(console->http().port(), "/tools");
  EXPECT_EQ(categories_of(body_of(answer)),
            category("Overview", false, {kConfiguration, kEnvironment, {"Extra", "/extra"}}) +
                category("Quovell Support", false, {kLeakDetection, kWebServer}) +
                category("Tools", true, {{"Tool", "/tools"}}, "Tool"));
  EXPECT_NE(body_of(answer).find("<?xml-stylesheet href=\"/tools.xsl\""), std::string::npos);
  EXPECT_NE(body_of(answer).find("\t<content>\n\t\t<tool>hammer</tool>\n\t</content>\n</response>\n"),
            std::string::npos);
  // The repeated title's path is still a page, only not a second menu entry.
  EXPECT_EQ(status_of(get(console->http().port(), "/again")), 200);
}

// A menu is rendered once per page and user type and then written again: a
// permission changed or a page added while the console runs shows in the
// very next answer.
TEST(ConsoleMenu, FollowsChangesMadeWhileTheConsoleRuns) {
  WebServer* console = started_console("3");
  ASSERT_NE(console, nullptr);
  int port = console->http().port();
  std::string overview = category("Overview", true, {kConfiguration}, "Configuration");
  std::string support = category("Quovell Support", false, {kLeakDetection, kWebServer});
  EXPECT_EQ(categories_of(body_of(get(port, "/config/process"))), overview);
  FeaturePermSet(0, 2, true);
  EXPECT_EQ(categories_of(body_of(get(port, "/config/process"))), overview + support);
  FeaturePermSet(0, 2, false);
  EXPECT_EQ(categories_of(body_of(get(port, "/config/process"))), overview);
  StatelessServlet page(0, Privilege(1), write_tool);
  console->add_web_servlet("/late", "Overview", "Late", "shared", &page);
  EXPECT_EQ(categories_of(body_of(get(port, "/config/process"))),
            category("Overview", true, {kConfiguration, {"Late", "/late"}}, "Configuration"));
}

TEST(ConsoleRefusals, AnswersByHostTargetAndIntent) {
  WebServer* console = started_console();
  ASSERT_NE(console, nullptr);
  StatelessServlet change(SERVLET_CHANGES_STATE, Privilege(1), write_done);
  console->add_servlet("/test/change", &change);
  int port = console->http().port();
  std::string p = std::to_string(port);
  std::string local = "Host: 127.0.0.1:" + p + "\r\n";
  std::string own_origin = "Origin: http://127.0.0.1:" + p + "\r\n";
  std::string with_token = std::string("/test/change?") + INTENT_TOKEN_PARAMETER + "=" + intent_token();
  std::string long_target = "/config/process?q=" + std::string(282, 'a');
  // Sixteen headers fill the request's table; a request with more is no
  // person's click, whatever its marks say.
  auto fillers = [](int count) {
    std::string headers;
    for (int i = 0; i < count; i++) headers += "X-Filler-" + std::to_string(i) + ": x\r\n";
    return headers;
  };
  struct Case {
    std::string target;
    std::string headers;
    int status;
  } cases[] = {
      {"/config/process", "", 400},
      {long_target, local, 400},
      {long_target.substr(0, 200), local, 200},
      {"/nothing", local, 404},
      {"/config/process", "Host: evil.example:" + p + "\r\n", 403},
      {"/config/process", "Host: 127.0.0.1.evil.example\r\n", 403},
      {"/config/process", "Host: localhost:" + p + "\r\n", 200},
      {"/config/process", "Host: LOCALHOST\r\n", 200},
      {"/config/process", "Host: [::1]:" + p + "\r\n", 200},
      {"/config/process", "Host: 127.0.0.2\r\n", 200},
      // Only a host and a port: nothing that could be read as a user part,
      // a path or another authority reaches the checks or a Location.
      {"/config/process", "Host: localhost:@evil.example\r\n", 400},
      {"/config/process", "Host: localhost@evil.example\r\n", 400},
      {"/config/process", "Host: 127.0.0.1:" + p + "/x\r\n", 400},
      {"/config/process", "Host: 127.0.0.1:99999\r\n", 400},
      {"/config/process", "Host: 127.0.0.1:\r\n", 400},
      {"/config/process", "Host: [::1\r\n", 400},
      {"/config/process", "Host: local host\r\n", 400},
      // Scripts and curl send no browser marks and need no token.
      {"/test/change", local, 200},
      {"/test/change", local + "Sec-Fetch-Site: cross-site\r\n", 403},
      {with_token, local + "Sec-Fetch-Site: cross-site\r\n", 403},
      // Another port of this machine is the same site, not this console.
      {with_token, local + "Sec-Fetch-Site: same-site\r\n", 403},
      {"/test/change", local + "Sec-Fetch-Site: same-origin\r\n", 403},
      {"/test/change", local + "Sec-Fetch-Site: none\r\n", 403},
      {with_token, local + "Sec-Fetch-Site: same-origin\r\n", 200},
      {with_token, local + "Sec-Fetch-Site: none\r\n", 200},
      {with_token + "0", local + "Sec-Fetch-Site: same-origin\r\n", 403},
      {with_token.substr(0, with_token.size() - 1), local + "Sec-Fetch-Site: same-origin\r\n", 403},
      {"/test/change?token=", local + "Sec-Fetch-Site: same-origin\r\n", 403},
      {with_token, local + "Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.example\r\n", 403},
      {with_token, local + "Origin: http://evil.example\r\n", 403},
      {with_token, local + "Origin: null\r\n", 403},
      {"/test/change", local + own_origin, 403},
      {with_token, local + own_origin, 200},
      {with_token, own_origin, 403},
      {"/test/change", local + fillers(16), 403},
      {"/test/change", local + fillers(15), 200},
      {with_token, local + fillers(20) + "Sec-Fetch-Site: same-origin\r\n", 403},
      {with_token, local + "Sec-Fetch-Site: same-origin\r\n" + fillers(14), 200},
      // Pages that change nothing are not refused for their origin.
      {"/config/process", local + "Sec-Fetch-Site: cross-site\r\n", 200},
  };
  for (const Case& c : cases) {
    std::string answer = http_exchange(port, "GET " + c.target + " HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(status_of(answer), c.status) << c.target.substr(0, 40) << " " << c.headers;
    EXPECT_NE(head_of(answer).find(kConsoleHeaders), std::string::npos) << c.target.substr(0, 40) << " " << c.headers;
  }
  // The abort page is declared state-changing, and keeps its privilege.
  Servlet* breakpoint = console->directory()->get("/breakpoint");
  ASSERT_NE(breakpoint, nullptr);
  EXPECT_EQ(breakpoint->flags(), Servlet::SERVE_WITHOUT_LOGIN | SERVLET_CHANGES_STATE);
  EXPECT_TRUE(breakpoint->required_privilege().has_engineering_access());
  EXPECT_EQ(breakpoint->required_privilege().level(), 9);
}

// A refused page runs nothing and writes nothing: its view parameters are
// not sent back as cookies, while the same request admitted sends them.
TEST(ConsoleRefusals, RefusalsCarryNoCookies) {
  WebServer* console = started_console();
  ASSERT_NE(console, nullptr);
  int port = console->http().port();
  std::string local = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    const char* target;
    std::string host;
    int status;
  } cases[] = {
      {"/config/process?sort=2", local, 200},
      {"/config/process?sort=2", "Host: evil.example\r\n", 403},
      {"/config/process?sort=2", "Host: localhost:@evil.example\r\n", 400},
      {"/nothing?sort=2", local, 404},
  };
  for (const Case& c : cases) {
    std::string answer = http_exchange(port, std::string("GET ") + c.target + " HTTP/1.1\r\n" + c.host + "\r\n");
    EXPECT_EQ(status_of(answer), c.status) << c.host;
    bool has_cookie = head_of(answer).find("\r\nSet-Cookie: ") != std::string::npos;
    EXPECT_EQ(has_cookie, c.status == 200) << c.host;
  }
}

// A console that listens on every interface does not judge host names.
TEST(ConsoleRefusals, AnyInterfaceAcceptsEveryHostName) {
  start_runtime();
  WebServer::Config config = console_config();
  snprintf(config._http._interface, sizeof config._http._interface, "0.0.0.0");
  Result result;
  WebServer* console = create_console(config, result);
  console->register_standard_pages();
  ASSERT_GT(result.code(), 0) << result.message();
  std::string answer = http_exchange(result.code(), "GET /config/process HTTP/1.1\r\nHost: console.example\r\n\r\n");
  EXPECT_EQ(status_of(answer), 200);
}

// Requests from other sites, from another port of this machine and from
// the console's origin without its token are refused; the console's own
// page, token in hand, ends the process.
TEST(ConsoleRefusals, BreakpointEndsTheProcessOnlyByIntent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WebServer* console = started_console();
        int port = console->http().port();
        std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
        for (const char* refused : {"Sec-Fetch-Site: cross-site\r\n", "Sec-Fetch-Site: same-site\r\n"}) {
          if (status_of(get(port, "/breakpoint", refused)) != 403) exit(3);
        }
        if (status_of(get(port, "/breakpoint", "Sec-Fetch-Site: same-origin\r\n" + origin)) != 403) exit(3);
        get(port, std::string("/breakpoint?token=") + intent_token(), "Sec-Fetch-Site: same-origin\r\n" + origin);
        exit(4);
      },
      testing::KilledBySignal(SIGABRT), "");
}

TEST(ConsoleStart, ResultsOfStartAndStop) {
  start_runtime();
  Result result;
  WebServer* console = create_console(console_config(), result);
  WebServer::Addr none = {"127.0.0.1", -1};
  WebServer::Addr any = {"127.0.0.1", 0};
  Result stopped;
  console->stop(stopped);
  int port = result.code();
  ASSERT_GT(port, 0);
  EXPECT_EQ(stopped.code(), 0);  // it was started by create

  Result r;
  console->start(none, none, "off", "9", false, r);
  EXPECT_EQ(r.code(), -1);
  EXPECT_STREQ(r.message(), "No port specified");
  console->start(any, none, "off", "9", false, r);
  ASSERT_GT(r.code(), 0);
  port = r.code();
  console->start(any, none, "off", "9", false, r);
  EXPECT_EQ(r.code(), -1);
  EXPECT_EQ(std::string(r.message()), "Listening for HTTP connections on 127.0.0.1:" + std::to_string(port));
  console->stop(r);
  EXPECT_EQ(r.code(), 0);
  console->stop(r);
  EXPECT_EQ(r.code(), -1);
  EXPECT_STREQ(r.message(), "Not listening");

  WebServer* fresh = create_console(WebServer::Config(), r);
  EXPECT_EQ(r.code(), 0);
  fresh->stop(r);
  EXPECT_EQ(r.code(), -1);
  EXPECT_STREQ(r.message(), "Never started");
}

// Logins need an encrypted channel this console does not have: any
// authentication but "off" refuses to start and leaves no port open.
TEST(ConsoleStart, AuthenticationOtherThanOffOpensNoPort) {
  start_runtime();
  struct Case {
    const char* authentication;
    const char* message;
  } cases[] = {
      {"os", "OpenSSL is not supported"},
      {"OS", "OpenSSL is not supported"},
      {"off,os", "Mixing \"off\" with forms of authentication is ambiguous (\"off,os\")"},
  };
  for (const Case& c : cases) {
    WebServer::Config config = console_config("9");
    snprintf(config._authentication, sizeof config._authentication, "%s", c.authentication);
    Result result;
    WebServer* console = create_console(config, result);
    EXPECT_EQ(result.code(), -1) << c.authentication;
    EXPECT_STREQ(result.message(), c.message);
    EXPECT_EQ(console->http().fd(), -1);
    Result state;
    console->http().state(state);
    EXPECT_STREQ(state.message(), "Not started");
    // The refused settings are not left behind for a later start or login.
    EXPECT_STREQ(console->authenticator()->authentication(), "off");
    EXPECT_FALSE(console->authenticator()->is_authentication_enabled());
  }
}

TEST(NodraWebServer, StartsOnLoopbackOnceAndStops) {
  start_runtime();
  EXPECT_EQ(start_nodra_webserver(0), -1);  // no console yet
  Result result;
  WebServer* console = WebServer::init(WebServer::Config(), result);
  ASSERT_EQ(WebServer::_self, console);
  EXPECT_EQ(stop_nodra_webserver(), -1);  // never started
  int port = start_nodra_webserver(0);
  ASSERT_GT(port, 1024);
  EXPECT_EQ(start_nodra_webserver(0), -1);
  struct sockaddr_in bound = {};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(console->http().fd(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  // Every request gets level 9 with engineering access.
  std::string answer = get(port, "/web_server");
  EXPECT_EQ(status_of(answer), 200);
  EXPECT_EQ(element_of(body_of(answer), "is-self"), "true");
  EXPECT_EQ(stop_nodra_webserver(), 0);
  EXPECT_GT(start_nodra_webserver(0), 1024);
  EXPECT_EQ(stop_nodra_webserver(), 0);
}

TEST(NodraWebServer, HostSettingOpensAnotherInterface) {
  start_runtime();
  WebServer::Config config;
  snprintf(config._nodra_interface, sizeof config._nodra_interface, "0.0.0.0");
  Result result;
  WebServer* console = WebServer::init(config, result);
  ASSERT_GT(start_nodra_webserver(0), 1024);
  struct sockaddr_in bound = {};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(console->http().fd(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_ANY);
  EXPECT_EQ(stop_nodra_webserver(), 0);
}

// The details page shows the listener; extra workers started for waiting
// connections leave again once idle.
TEST(DetailsPage, ShowsTheListenerAndWorkersReturnToTwo) {
  start_runtime();
  WebServer::Config config = console_config();
  config._http._port = -1;
  Result result;
  WebServer* console = create_console(config, result);
  console->register_standard_pages();
  console->http().set_idle_timeout_ms(200);
  console->http().set_receive_timeout_ms(60000);  // the half requests below wait until closed
  WebServer::Addr http = {"127.0.0.1", 0};
  WebServer::Addr none = {"127.0.0.1", -1};
  console->start(http, none, "off", "9@", false, result);
  int port = result.code();
  ASSERT_GT(port, 0);

  std::string body = body_of(get(port, "/web_server"));
  EXPECT_EQ(element_of(body, "port"), std::to_string(port));
  EXPECT_EQ(element_of(body, "fd"), std::to_string(console->http().fd()));
  EXPECT_EQ(element_of(body, "interface"), "127.0.0.1");
  int threads = atoi(element_of(body, "thread-count").c_str());
  EXPECT_GE(threads, 2);
  EXPECT_LE(threads, 8);

  // Connections that have sent half a request each hold a worker.
  std::vector<int> silent;
  for (int i = 0; i < 4; i++) {
    silent.push_back(connect_local(port));
    write_all(silent.back(), "GET /web_server HTTP/1.1\r\n");
  }
  int most = 0;
  for (int round = 0; round < 200 && most < 5; round++) {
    most = std::max(most, atoi(element_of(body_of(get(port, "/web_server")), "thread-count").c_str()));
    usleep(10000);
  }
  EXPECT_GE(most, 5);
  for (int fd : silent) close(fd);
  // Each look is an event for the poller, so look less often than it idles.
  std::string now;
  for (int round = 0; round < 60 && now != "2"; round++) {
    usleep(500000);
    now = element_of(body_of(get(port, "/web_server")), "thread-count");
  }
  EXPECT_EQ(now, "2");
}

namespace {

Log* g_page_log = nullptr;
unsigned long g_page_debug_flags = 0;

void record_context(Request*, Response* response) {
  g_page_log = Log::get();
  g_page_debug_flags = DebugFlag::get();
  write_done(nullptr, response);
}

}  // namespace

// Pages log to the console's log with its debug flags; the caller's own
// settings come back when the scope ends.
TEST(ConsoleContext, PagesRunWithTheConsolesLogAndFlags) {
  start_runtime();
  WebServer::Config config = console_config();
  config._debug_flags = 6;
  Result result;
  WebServer* console = create_console(config, result);
  ASSERT_GT(result.code(), 0);
  StatelessServlet page(0, Privilege(1), record_context);
  console->add_servlet("/context", &page);
  EXPECT_EQ(status_of(get(result.code(), "/context")), 200);
  EXPECT_EQ(g_page_log, console->log());
  EXPECT_EQ(g_page_debug_flags, 6u);

  Log own("own", nullptr);
  Log::set(&own);
  DebugFlag::set(1);
  {
    ContextMark mark(console);
    EXPECT_EQ(Log::get(), console->log());
    EXPECT_EQ(DebugFlag::get(), 6u);
  }
  EXPECT_EQ(Log::get(), &own);
  EXPECT_EQ(DebugFlag::get(), 1u);
  Log::set(nullptr);
}
