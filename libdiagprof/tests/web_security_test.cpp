// The security servlet's dispatch and the login pages, each request read
// from raw bytes on a socket pair and answered through the real connection
// stream: status codes per listener, session and privilege, the login's
// redirect target, and the password wiped from the request on every path.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/xml.hpp"
#include "security/session.hpp"
#include "util.hpp"
#include "web/security_servlet.hpp"
#include "web_test_support.hpp"

using namespace qvprof;
using namespace qvprof_test;

namespace {

// A 200 answer whose declared length, 4, matches the four body bytes written.
void write_page(Request*, Response* response) {
  response->ok("text/plain", 4);
  response->end_header();
  response->write("page", 4);
}

struct LocalPathCase {
  std::string path;
  bool local;
};

// The cases file: a JSON array of [text, true|false] pairs, whose strings
// use only the escapes \" \\ \t \n \r and \u00XX.
std::vector<LocalPathCase> read_local_path_cases(const char* file) {
  // The whole file is read into one string before parsing.
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<LocalPathCase> cases;
  // Each case starts at an opening bracket directly followed by a quote; the next search resumes
  // from the position of the case's true/false value.
  for (size_t at = text.find("[\""); at != std::string::npos; at = text.find("[\"", at)) {
    std::string path;
    // Copies characters up to the first unescaped quote, decoding escapes on the way.
    for (at += 2; at < text.size() && text[at] != '"'; at++) {
      if (text[at] != '\\') {
        path += text[at];
        continue;
      }
      // A backslash consumes the following character as the escape letter.
      char escape = text[++at];
      if (escape == 'u') {
        // The four hex digits after u become a single byte, e.g. 002f gives 0x2F.
        path += static_cast<char>(std::stoi(text.substr(at + 1, 4), nullptr, 16));
        // Leaves the index on the last hex digit; the loop's increment steps past it.
        at += 4;
      } else {
        // Any other escape letter, such as a quote or backslash, stands for itself.
        path += escape == 't' ? '\t' : escape == 'n' ? '\n' : escape == 'r' ? '\r' : escape;
      }
    }
    // The case's value is the first t or f after the closing quote; it is true only when the text
    // there reads "true".
    size_t value = text.find_first_of("tf", at);
    cases.push_back({path, text.compare(value, 4, "true") == 0});
    at = value;
  }
  return cases;
}

bool holds(const Request& request, const std::string& text) {
  // Searches the raw bytes the request read, up to buffer_used, so it finds text that parsing left
  // in the buffer.
  return std::string(request.buffer(), request.buffer_used()).find(text) != std::string::npos;
}

// One request through the security servlet, as a worker would run it.
class Dispatch {
 public:
  // Feeds raw bytes through a socket pair into a real connection stream, then runs the servlet's
  // steps exactly as a worker would.
  Dispatch(WebServer* console, const Server* listener, Server::Protocol protocol, const std::string& raw,
           Session* session)
      : request_(listener, protocol, 0) {
    SocketPair pair;
    HttpStream* stream = new_connection_stream(pair.release_near());
    Drain peer(pair.far());
    // The whole request is written and the writer joined before reading, so read sees every byte
    // the case supplies.
    std::thread sender([&] { write_all(pair.far(), raw); });
    sender.join();
    // The servlet steps below run only when this result is false; every test asserts that it is.
    read_failed_ = request_.read(stream);
    // The session is attached after reading; a null session leaves the request with its listener's
    // privilege.
    request_.set_session(session);
    HttpResponse response(&request_, stream);
    SecurityServlet security(console, console->directory());
    // pre_service, service, post_service, then end: the order a worker uses.
    if (!read_failed_) {
      security.pre_service(&request_, &response);
      security.service(&request_, &response);
      security.post_service(&request_, &response);
      response.end();
    }
    stream->close();
    delete stream;
    shutdown(pair.far(), SHUT_WR);
    // The answer is whatever the peer drained from the far end of the pair.
    answer_ = peer.bytes();
  }

  bool read_failed() const { return read_failed_; }
  const std::string& answer() const { return answer_; }
  HttpRequest& request() { return request_; }
  std::string location() const {
    size_t at = answer_.find("\r\nLocation: ");
    if (at == std::string::npos) return "<none>";
    // 12 is the length of "\r\nLocation: ".
    at += 12;
    return answer_.substr(at, answer_.find("\r\n", at) - at);
  }

 private:
  HttpRequest request_;
  bool read_failed_ = false;
  std::string answer_;
};

// Each call builds a fresh console with the standard pages registered but never started.
WebServer* unstarted_console() {
  start_runtime();
  Result result;
  WebServer* console = create_console(WebServer::Config(), result);
  console->register_standard_pages();
  return console;
}

// Content-Length is taken from the body; passing an empty host sends the request with no Host
// header.
std::string post(const std::string& path, const std::string& body, const std::string& host = "Host: h:1\r\n") {
  return "POST " + path + " HTTP/1.1\r\n" + host +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace

TEST(SecurityServlet, DispatchDependsOnListenerSessionAndPrivilege) {
  WebServer* console = unstarted_console();
  // "/page" needs privilege level 5; "/open" needs only level 1 and is flagged to be served
  // without login.
  StatelessServlet page(0, Privilege(5), write_page);
  StatelessServlet open(Servlet::SERVE_WITHOUT_LOGIN, Privilege(1), write_page);
  console->add_servlet("/page", &page);
  console->add_servlet("/open", &open);
  HttpServer plain(Server::HTTP, nullptr);
  HttpServer secure(Server::HTTPS, nullptr);
  struct Case {
    const HttpServer* listener;
    Server::Protocol protocol;
    bool has_session;
    Privilege privilege;
    bool logged_in;
    const char* path;
    int status;
  } cases[] = {
      // Without a session of its own a request holds the listener's privilege (none here).
      {&plain, Server::HTTP, false, Privilege(9, true), false, "/page", 403},
      {&secure, Server::HTTP, true, Privilege(9, true), true, "/page", 412},
      {&plain, Server::HTTP, true, Privilege(9, true), false, "/missing", 404},
      {&secure, Server::HTTPS, true, Privilege(9, true), false, "/page", 401},
      {&secure, Server::HTTPS, true, Privilege(1), false, "/open", 200},
      {&secure, Server::HTTPS, true, Privilege(5), true, "/page", 200},
      {&plain, Server::HTTP, true, Privilege(4, true), false, "/page", 403},
      {&plain, Server::HTTP, true, Privilege(5), false, "/page", 200},
      {&plain, Server::HTTP, true, Privilege(9), false, "/web_server", 403},
      {&plain, Server::HTTP, true, Privilege(9, true), false, "/web_server", 200},
      {&plain, Server::HTTP, true, Privilege(9), false, "/breakpoint", 403},
  };
  for (const Case& c : cases) {
    // A fresh session per case; it is authenticated only where the case says logged_in.
    Session session(0, "", c.privilege);
    if (c.logged_in) session.authenticated("ann", c.privilege);
    Dispatch d(console, c.listener, c.protocol, std::string("GET ") + c.path + " HTTP/1.1\r\nHost: h:1\r\n\r\n",
               c.has_session ? &session : nullptr);
    ASSERT_FALSE(d.read_failed());
    EXPECT_EQ(status_of(d.answer()), c.status) << c.path << " level " << c.privilege.level();
  }
}

// A page that notes each of its steps and asks for a cookie before it runs.
class StepRecorder : public Servlet {
 public:
  // Both recorders require privilege level 5.
  explicit StepRecorder(int flags) : Servlet(flags, Privilege(5)) {}
  void pre_service(Request*, Response* response) override {
    steps += "pre ";
    // Saving the sort parameter is what puts a Set-Cookie header on a served answer.
    response->save_parameter("sort");
  }
  void service(Request* request, Response* response) override {
    steps += "service ";
    write_page(request, response);
  }
  void post_service(Request*, Response*) override { steps += "post"; }

  std::string steps;
};

// Every check comes before any step of the page; a refused page runs none
// of them, so its answer carries no cookie of its view.
TEST(SecurityServlet, ChecksComeBeforeThePagesSteps) {
  WebServer* console = unstarted_console();
  StepRecorder page(0);
  StepRecorder change(SERVLET_CHANGES_STATE);
  console->add_servlet("/steps", &page);
  console->add_servlet("/steps/change", &change);
  HttpServer plain(Server::HTTP, nullptr);
  HttpServer secure(Server::HTTPS, nullptr);
  // More headers than the request's table holds, none of them a browser's.
  std::string overflowing = "Host: h:1\r\n";
  // The loop runs MAX_HEADERS + 1 times, so with Host the request carries two headers more than
  // the table holds.
  for (unsigned long i = 0; i <= Request::MAX_HEADERS; i++) overflowing += "X-Filler-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const HttpServer* listener;
    Server::Protocol protocol;
    Privilege privilege;
    const char* path;
    const char* headers;
    int status;
  } cases[] = {
      {&plain, Server::HTTP, Privilege(5), "/steps", "Host: h:1\r\n", 200},
      {&plain, Server::HTTP, Privilege(4), "/steps", "Host: h:1\r\n", 403},
      {&secure, Server::HTTP, Privilege(5), "/steps", "Host: h:1\r\n", 412},
      {&secure, Server::HTTPS, Privilege(5), "/steps", "Host: h:1\r\n", 401},
      {&plain, Server::HTTP, Privilege(5), "/steps", "Host: h:1@evil\r\n", 400},
      {&plain, Server::HTTP, Privilege(5), "/steps/change", "Host: h:1\r\nSec-Fetch-Site: same-site\r\n", 403},
      {&plain, Server::HTTP, Privilege(5), "/steps/change", "Host: h:1\r\n", 200},
      {&plain, Server::HTTP, Privilege(5), "/steps/change", overflowing.c_str(), 403},
      {&plain, Server::HTTP, Privilege(5), "/steps", overflowing.c_str(), 200},
  };
  for (const Case& c : cases) {
    StepRecorder& target = strcmp(c.path, "/steps") == 0 ? page : change;
    // Cleared per case so steps left over from an earlier case cannot satisfy the check.
    target.steps.clear();
    Session session(0, "", c.privilege);
    Dispatch d(console, c.listener, c.protocol,
               std::string("GET ") + c.path + "?sort=3 HTTP/1.1\r\n" + c.headers + "\r\n", &session);
    ASSERT_FALSE(d.read_failed());
    SCOPED_TRACE(std::string(c.path) + " " + c.headers);
    EXPECT_EQ(status_of(d.answer()), c.status);
    // Any refusal must come before pre_service, leaving steps empty.
    EXPECT_EQ(target.steps, c.status == 200 ? "pre service post" : "");
    EXPECT_EQ(head_of(d.answer()).find("Set-Cookie") != std::string::npos, c.status == 200);
    // The Content-Security-Policy header is sent on every answer, refused or served.
    EXPECT_NE(head_of(d.answer()).find("\r\nContent-Security-Policy: "), std::string::npos);
  }
}

TEST(SecurityServlet, WellFormedHostNames) {
  struct Case {
    const char* host;
    bool accepted;
  } cases[] = {
      {"localhost", true},
      {"localhost:8080", true},
      {"127.0.0.1:65535", true},
      {"[::1]:1", true},
      {"[fe80::1%eth0]", false},
      {"console.example_1", true},
      {"localhost:@evil.example", false},
      {"a@b", false},
      {"h:1/x", false},
      {"h:65536", false},
      {"h:123456", false},
      {"h:", false},
      {":80", false},
      {"", false},
      {"[]", false},
      {"[::1]x", false},
      {"h h", false},
      {"h\t", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    // A null host is printed as "(null)" so the failure message never reads through a null
    // pointer.
    EXPECT_EQ(is_well_formed_host(c.host), c.accepted) << (c.host != nullptr ? c.host : "(null)");
  }
}

TEST(LoginPages, AnswersAndPasswordWipes) {
  WebServer* console = unstarted_console();
  HttpServer plain(Server::HTTP, nullptr);
  struct Case {
    std::string raw;
    bool logged_in;
    int status;
    std::string location;
  } cases[] = {
      {post("/process_login", "username=nobody&password=hunt%65r2"), false, 406, "<none>"},
      {post("/process_login", "username=nobody"), false, 400, "<none>"},
      {post("/process_login", "password=hunt%65r2"), false, 400, "<none>"},
      {post("/process_login", "username=nobody&password=hunt%65r2", ""), false, 400, "<none>"},
      {post("/process_login", "password=hunt%65r2&uri=/x/y"), true, 303, "https://h:1/x/y"},
      {post("/process_login", "password=hunt%65r2&uri=//evil.example"), true, 303, "https://h:1/"},
      {post("/process_login", "password=hunt%65r2"), true, 303, "https://h:1/"},
      {"GET /process_logout HTTP/1.1\r\nHost: h:1\r\n\r\n", true, 303,
       "https://h:1/login?uri=%2F&msg=You%20have%20successfully%20logged%20out"},
      {"GET /process_logout HTTP/1.1\r\n\r\n", true, 400, "<none>"},
  };
  for (const Case& c : cases) {
    // Every case uses the same high privilege; only logged_in decides whether the session is
    // authenticated.
    Session session(0, "", Privilege(9, true));
    if (c.logged_in) session.authenticated("ann", Privilege(9, true));
    Dispatch d(console, &plain, Server::HTTP, c.raw, &session);
    ASSERT_FALSE(d.read_failed()) << c.raw;
    EXPECT_EQ(status_of(d.answer()), c.status) << c.raw;
    EXPECT_EQ(d.location(), c.location) << c.raw;
    // Neither the decoded nor the encoded password may remain in the request buffer, whatever
    // status the case ends with.
    EXPECT_FALSE(holds(d.request(), "hunter2")) << c.raw;
    EXPECT_FALSE(holds(d.request(), "hunt%65r2")) << c.raw;
    // Only a successful logout is required to clear the session's login.
    if (c.raw.find("logout") != std::string::npos && c.status == 303) {
      EXPECT_FALSE(session.is_logged_in());
    }
  }
}

TEST(LoginPages, LoginPageEchoesTargetAndMessage) {
  WebServer* console = unstarted_console();
  HttpServer plain(Server::HTTP, nullptr);
  Session session(0, "", Privilege(1));
  // The msg value arrives percent-encoded and must be echoed decoded inside the login element.
  Dispatch with(console, &plain, Server::HTTP, "GET /login?uri=/a&msg=Try%20again HTTP/1.1\r\nHost: h:1\r\n\r\n",
                &session);
  std::string body = body_of(with.answer());
  EXPECT_EQ(status_of(with.answer()), 200);
  EXPECT_NE(body.find("<?xml-stylesheet href=\"/shared.xsl\" type=\"text/xsl\"?>\n<login>\n\t<server>"),
            std::string::npos);
  EXPECT_NE(body.find("\t<request>\n\t\t<base></base>\n\t\t<uri>/a</uri>\n\t\t<message>Try again</message>\n"),
            std::string::npos);
  Dispatch without(console, &plain, Server::HTTP, "GET /login HTTP/1.1\r\nHost: h:1\r\n\r\n", &session);
  body = body_of(without.answer());
  // Without a uri parameter the target defaults to "/", and no message element is written.
  EXPECT_EQ(element_of(body, "uri"), "/");
  EXPECT_EQ(element_of(body, "message"), "<absent>");
}

// One table of local paths for the server and the shell at "/", which
// fetches only what the server would redirect to.
TEST(LoginPages, RedirectTargetIsALocalPathOnly) {
  std::vector<LocalPathCase> cases = read_local_path_cases(DIAGPROF_TESTS_DIR "/web_local_path_cases.json");
  // Guards against a missing or truncated cases file quietly parsing to only a few cases.
  ASSERT_GE(cases.size(), 20u);
  for (const LocalPathCase& c : cases) {
    EXPECT_EQ(is_local_path(c.path.c_str()), c.local) << c.path;
    // The login target is the path itself when it is local, otherwise "/".
    EXPECT_STREQ(safe_login_target(c.path.c_str()), c.local ? c.path.c_str() : "/") << c.path;
  }
  // A null target also falls back to "/".
  EXPECT_STREQ(safe_login_target(nullptr), "/");
}
