// The servlet framework: exact-path dispatch, the small servlet kinds, and
// the privileges and protocols they are built from.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "io/servlet.hpp"
#include "io/xml.hpp"
#include "io_test_support.hpp"

using namespace qvprof;
using namespace qvprof_test;

namespace {

// The Content-Length given to ok must match the five body bytes written after end_header.
void write_hello(Request*, Response* response) {
  response->ok("text/plain", 5);
  response->end_header();
  response->write("hello", 5);
}

void write_goodbye(Request*, Response* response) {
  response->ok("text/plain", 7);
  response->end_header();
  response->write("goodbye", 7);
}

// The items element stays open while the leaf is written; the XmlServlet test's expected body
// shows it closed after the path leaf.
void write_items(Request* request, Response* response) {
  Xml items(response, "items");
  Xml::leaf(response, "path", request->path());
}

// Returns everything after the first blank line, which ends the headers.
std::string body_of(const std::string& message) { return message.substr(message.find("\r\n\r\n") + 4); }

}  // namespace

TEST(ServletSet, AddingAPathAgainReplacesItsServlet) {
  start_runtime();
  StatelessServlet hello(0, Privilege(1), write_hello);
  StatelessServlet goodbye(0, Privilege(1), write_goodbye);
  ServletSet set;
  EXPECT_EQ(set.add("/x", &hello), nullptr);
  EXPECT_EQ(set.add("/x", &goodbye), &hello);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.get("/x"), &goodbye);
  // Lookup is an exact, case-sensitive match: a trailing slash or different case finds nothing.
  EXPECT_EQ(set.get("/x/"), nullptr);
  EXPECT_EQ(set.get("/X"), nullptr);

  // The query string is not part of the lookup path, since "/x?a=1" reaches the servlet stored
  // under "/x".
  Exchange x("/x?a=1");
  set.service(&x.request(), &x.response());
  x.response().end();
  EXPECT_EQ(body_of(x.received()), "goodbye");
}

// Pages may be added while workers look paths up.
TEST(ServletSet, ConcurrentAddsAndLookupsKeepEveryEntry) {
  // Static storage keeps every path string alive for the whole run, past the threads that fill the
  // set.
  static char paths[4][40][16];
  StatelessServlet hello(0, Privilege(1), write_hello);
  StatelessServlet goodbye(0, Privilege(1), write_goodbye);
  for (int t = 0; t < 4; t++) {
    for (int i = 0; i < 40; i++) snprintf(paths[t][i], sizeof paths[t][i], "/%d/%d", t, i);
  }
  ServletSet set;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        set.add(paths[t][i], &hello);
        // Each thread adds only its own paths, so the replace must return the servlet this thread
        // added just before.
        EXPECT_EQ(set.add(paths[t][i], &goodbye), &hello);
        EXPECT_EQ(set.get(paths[t][i]), &goodbye);
        set.get(paths[(t + 1) % 4][i]);  // may or may not be there yet
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads × 40 distinct paths = 160 entries, with no add lost.
  EXPECT_EQ(set.size(), 160u);
}

TEST(ServletSet, UnknownPathIsNotFound) {
  start_runtime();
  ServletSet set;
  Exchange x("/nothing/here");
  set.service(&x.request(), &x.response());
  x.response().end();
  // A miss produces a 404 with the standard headers and an empty body.
  EXPECT_EQ(x.received(), status_and_standard_headers("404 Not Found") + "\r\n");
}

TEST(ServletSetDeathTest, HoldsAtMost256Paths) {
  start_runtime();
  static char paths[257][8];
  ServletSet set;
  StatelessServlet hello(0, Privilege(1), write_hello);
  for (int i = 0; i < 256; i++) {
    snprintf(paths[i], sizeof paths[i], "/%d", i);
    set.add(paths[i], &hello);
  }
  EXPECT_EQ(set.size(), 256u);
  // At the 256-entry limit an existing path can still be replaced; only a new one aborts.
  EXPECT_EQ(set.add("/0", &hello), &hello);  // a known path is still replaced
  EXPECT_DEATH(set.add("/256", &hello),
               "^qvprof: should not reach here: <function name not available> "
               "src/lib/share/io/servlet\\.cpp:[0-9]+\n$");
}

TEST(StringServlet, LongContentIsWrittenWholeWithItsLength) {
  start_runtime();
  std::string content;
  // Appends "0,", "1,", ... until the text reaches at least 1000 characters.
  for (int i = 0; content.size() < 1000; i++) content += std::to_string(i) + ",";
  StringServlet servlet(content.c_str(), "text/csv");
  EXPECT_EQ(servlet.flags(), 1);
  EXPECT_EQ(servlet.required_privilege().level(), 1);
  Exchange x("/data.csv", 64, 64);  // the output ring is far smaller than the content
  servlet.service(&x.request(), &x.response());
  x.response().end();
  EXPECT_EQ(x.received(), status_and_standard_headers("200 OK") + "Content-Type: text/csv\r\n" +
                              "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content);
}

TEST(XmlServlet, FramesTheInnerServletAsAnUncachedXmlDocument) {
  start_runtime();
  StatelessServlet inner(1, Privilege(7, true), write_items);
  XmlServlet servlet(&inner);
  EXPECT_EQ(servlet.flags(), 1);
  EXPECT_EQ(servlet.required_privilege().level(), 7);
  EXPECT_TRUE(servlet.required_privilege().has_engineering_access());
  Exchange x("/items");
  servlet.service(&x.request(), &x.response());
  x.response().end();
  const std::string body = "<?xml version=\"1.0\"?>\n<items>\n\t<path>/items</path>\n</items>\n";
  char size[8];
  snprintf(size, sizeof size, "%zx", body.size());
  // The chunk size line is the body length in lowercase hex, and a zero-length chunk ends the
  // body.
  EXPECT_EQ(x.received(), status_and_standard_headers("200 OK") +
                              "Content-Type: text/xml\r\nTransfer-Encoding: chunked\r\n"
                              "Cache-Control: no-cache\r\n\r\n" +
                              size + "\r\n" + body + "\r\n0\r\n\r\n");
}

TEST(AbortServletDeathTest, EndsTheProcess) {
  start_runtime();
  AbortServlet servlet;
  EXPECT_EQ(servlet.flags(), 1);
  EXPECT_EQ(servlet.required_privilege().level(), 9);
  EXPECT_TRUE(servlet.required_privilege().has_engineering_access());
  Exchange x("/breakpoint");
  // Serving the request must raise SIGABRT, so it runs in a child process.
  EXPECT_EXIT(servlet.service(&x.request(), &x.response()), testing::KilledBySignal(SIGABRT), "");
}

TEST(Privilege, ParsesTheTextFormAndComparesLevels) {
  struct Case {
    const char* text;
    bool fails;
    int level;
    bool engineering;
  };
  // Parse returns true on failure and then leaves p at its starting (4, true); "95" gives level 9
  // from the first digit, and "9@x" gets no engineering access, so '@' grants it only as the last
  // character.
  const Case cases[] = {{"9@", false, 9, true},  {"9", false, 9, false},   {"3", false, 3, false},
                        {"95", false, 9, false}, {"9@x", false, 9, false}, {"0", false, 0, false},
                        {"", true, 4, true},     {"@9", true, 4, true},    {nullptr, true, 4, true}};
  for (const Case& c : cases) {
    Privilege p(4, true);
    EXPECT_EQ(Privilege::parse(c.text, p), c.fails) << (c.text ? c.text : "null");
    EXPECT_EQ(p.level(), c.level);
    EXPECT_EQ(p.has_engineering_access(), c.engineering);
  }
  // The receiver is the requirement and the argument is what is held: the held level must be at
  // least the required one, and engineering access must be held when required.
  EXPECT_TRUE(Privilege(1).is_sufficient(Privilege(9)));
  EXPECT_TRUE(Privilege(9).is_sufficient(Privilege(9, true)));
  EXPECT_FALSE(Privilege(9, true).is_sufficient(Privilege(9)));
  EXPECT_FALSE(Privilege(2).is_sufficient(Privilege(1, true)));
  EXPECT_TRUE(Privilege(-1).is_sufficient(Privilege(0)));
}

namespace {

// Gives the tests a concrete Server built from a protocol alone, with nullptr as the other
// argument.
class Listener : public Server {
 public:
  explicit Listener(Protocol protocol) : Server(protocol, nullptr) {}
};

// Grows by the value behind the callback argument on each call, so its total counts how many
// detaches reached the callback.
int detached = 0;
void count_detach(void* arg) { detached += *static_cast<int*>(arg); }

}  // namespace

TEST(Server, NamesProtocolsAndCallsTheDetachCallback) {
  EXPECT_STREQ(Listener(Server::HTTP).protocol_name(), "http");
  EXPECT_STREQ(Listener(Server::HTTPS).protocol_name(), "https");
  EXPECT_STREQ(Server::protocol_to_str(Server::MON), "mon");
  EXPECT_STREQ(Server::protocol_to_str(Server::JNI), "jni");
  Listener listener(Server::HTTP);
  // With no callback set, detach does nothing, so detached stays 0.
  listener.detach();  // no callback yet
  int step = 3;
  listener.set_detach_callback(count_detach, &step);
  listener.detach();
  listener.detach();
  // Two detaches each add 3, giving 6.
  EXPECT_EQ(detached, 6);
}

TEST(ServerDeathTest, DetachCallbackIsSetOnce) {
  Listener listener(Server::HTTP);
  int step = 1;
  listener.set_detach_callback(count_detach, &step);
  EXPECT_DEATH(listener.set_detach_callback(count_detach, &step),
               "^qvprof: guarantee failed: <function name not available> "
               "src/lib/share/io/server\\.cpp:[0-9]+: f && !_detach_callback\n$");
  // A protocol value with no name is not converted and aborts instead.
  EXPECT_DEATH(Server::protocol_to_str(static_cast<Server::Protocol>(5)),
               "^qvprof: should not reach here: <function name not available> "
               "src/lib/share/io/server\\.cpp:[0-9]+\n$");
}
