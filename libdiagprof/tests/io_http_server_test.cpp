// HttpServer over real sockets on 127.0.0.1: start, stop and state messages,
// port rules and retries, the keep-alive rule, the worker limits and the
// safety of connections that stay silent.
#include "io/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/servlet.hpp"
#include "io_test_support.hpp"

namespace {

using namespace qvprof_test;
using qvprof::HttpServer;
using qvprof::Result;

const int kWaitMs = 30000;  // generous bound for anything the server must do

// Paths: /ok (200, fixed length), /chunked (200, chunked in pieces),
// /missing (404), /hold (waits until released), /status (the server's
// element), /options (the accepted socket's options), /big (8 MiB).
class TestServlet : public qvprof::Servlet {
 public:
  TestServlet() : Servlet(0, qvprof::Privilege(0)) {}

  void service(qvprof::Request* request, qvprof::Response* response) override {
    std::string path = request->path();
    if (path == "/ok") {
      response->ok("text/plain", 5);
      response->end_header();
      response->write("hello", 5);
    } else if (path == "/chunked") {
      response->ok("text/plain", -1);
      response->end_header();
      for (int i = 0; i < 4; i++) {
        response->print("piece %d\n", i);
        static_cast<qvprof::HttpResponse*>(response)->stream()->flush(-1);
      }
    } else if (path == "/hold") {
      hold();
      response->ok("text/plain", 4);
      response->end_header();
      response->write("held", 4);
    } else if (path == "/status") {
      response->ok("text/xml", -1);
      response->end_header();
      server->to_xml(response);
    } else if (path == "/options") {
      options(static_cast<qvprof::HttpResponse*>(response));
    } else if (path == "/big") {  // more than the socket buffers hold
      static const std::string kMiB(1 << 20, 'b');
      response->ok("text/plain", 8L << 20);
      response->end_header();
      for (int i = 0; i < 8; i++) response->write(kMiB.data(), kMiB.size());
    } else {
      response->not_found();
    }
  }

  // Lets `n` held requests go on.
  void release(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ += n;
    cv_.notify_all();
  }
  int inside() const { return inside_.load(); }
  int entered() const { return entered_.load(); }
  int most_inside() const { return most_inside_.load(); }

  HttpServer* server = nullptr;

 private:
  void hold() {
    entered_++;
    int now = ++inside_;
    for (int seen = most_inside_.load(); now > seen && !most_inside_.compare_exchange_weak(seen, now);) {
    }
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return released_ > 0; });
    released_--;
    inside_--;
  }

  static void options(qvprof::HttpResponse* response) {
    int fd = static_cast<qvprof::FdStream*>(response->stream()->stream())->fd();
    int nodelay = 0;
    socklen_t length = sizeof nodelay;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length);
    bool non_blocking = (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
    response->ok("text/plain", -1);
    response->end_header();
    response->print("nodelay=%d non_blocking=%d", nodelay != 0 ? 1 : 0, non_blocking ? 1 : 0);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int released_ = 0;
  std::atomic<int> inside_{0};
  std::atomic<int> entered_{0};
  std::atomic<int> most_inside_{0};
};

// Waits up to the bound for the condition; true when it became true.
template <typename Condition>
bool eventually(Condition condition, int ms = kWaitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Bytes from the socket until `done` says the text is complete, the peer
// closes, or the bound passes.
template <typename Done>
std::string read_until(int fd, Done done, int ms = kWaitMs) {
  std::string text;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done(text)) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    struct pollfd entry = {fd, POLLIN, 0};
    if (left <= 0 || poll(&entry, 1, left) != 1) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// One whole response: headers plus a Content-Length body or a chunked body.
bool is_whole_response(const std::string& text) {
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t at = text.find("Content-Length: ");
  if (at != std::string::npos && at < end) {
    return text.size() >= end + 4 + std::stoul(text.substr(at + 16));
  }
  if (text.find("Transfer-Encoding: chunked") < end) {
    return text.compare(text.size() >= 5 ? text.size() - 5 : 0, 5, "0\r\n\r\n") == 0;
  }
  return true;
}

std::string read_response(int fd) { return read_until(fd, is_whole_response); }

// True when the peer ends the connection (within the bound).
bool sees_close(int fd) {
  read_until(fd, [](const std::string&) { return false; });
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string request(const char* path, const char* version, const char* connection = nullptr) {
  std::string text = std::string("GET ") + path + " HTTP/" + version + "\r\nHost: 127.0.0.1\r\n";
  if (connection != nullptr) text += std::string("Connection: ") + connection + "\r\n";
  return text + "\r\n";
}

std::string ask(int fd, const std::string& raw) {
  write_all(fd, raw);
  return read_response(fd);
}

class HttpServerTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    servlet_.server = &server_;
  }
  void TearDown() override {
    servlet_.release(1000);
    Result ignored;
    server_.stop(ignored);
    // Workers end one by one once they see the socket gone.
    eventually([this] { return server_.thread_count() == 0; });
  }

  int start(int port = 0, bool retry = false) {
    Result result;
    server_.start("127.0.0.1", port, qvprof::Privilege(1), retry, result);
    return result.code();
  }

  // The count the server reports about itself over HTTP.
  int reported(const char* element) {
    int fd = connect_to(server_.port());
    std::string page = ask(fd, request("/status", "1.1"));
    close(fd);
    std::string open = std::string("<") + element + ">";
    size_t at = page.find(open);
    return at == std::string::npos ? -1 : atoi(page.c_str() + at + open.size());
  }

  // Detached workers may still be on their way out when a test ends, so the
  // server and its servlet live as long as the process, as a host's would.
  static TestServlet& new_servlet() { return *keep(new TestServlet); }
  static HttpServer& new_server(TestServlet& servlet) { return *keep(new HttpServer(qvprof::Server::HTTP, &servlet)); }
  template <typename T>
  static T* keep(T* object) {
    static auto* kept = new std::vector<void*>;  // never destroyed: stays reachable
    kept->push_back(object);
    return object;
  }

  TestServlet& servlet_ = new_servlet();
  HttpServer& server_ = new_server(servlet_);
};

// A listening socket of the test's own, on a port the system chose.
struct Blocker {
  Blocker() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    listen(fd, 1);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Blocker() { release(); }
  void release() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fd;
  int port;
};

// ---------------------------------------------------------------------------
// Start, stop, state

TEST_F(HttpServerTest, PortZeroReportsTheChosenPortInCodeAndMessage) {
  Result state;
  server_.state(state);
  EXPECT_EQ(state.code(), -1);
  EXPECT_STREQ(state.message(), "Not started");

  int port = start();
  ASSERT_GT(port, 0);
  EXPECT_EQ(server_.port(), port);
  server_.state(state);
  EXPECT_EQ(state.code(), port);
  EXPECT_EQ(std::string(state.message()), "Listening for HTTP connections on 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(server_.thread_count(), 2);

  int fd = connect_to(port);
  EXPECT_EQ(status_line(ask(fd, request("/ok", "1.1"))), "HTTP/1.1 200 OK");
  close(fd);
}

TEST_F(HttpServerTest, RefusesPortsOutsideTheAllowedRangeBeforeBinding) {
  for (int port : {80, 1024, 65536, -1}) {
    Result result;
    server_.start("127.0.0.1", port, qvprof::Privilege(1), true, result);
    EXPECT_EQ(result.code(), -1) << port;
    EXPECT_EQ(std::string(result.message()), "Invalid port address \"" + std::to_string(port) + "\"");
    EXPECT_EQ(server_.fd(), -1) << "a refused start leaves no socket";
  }
}

TEST_F(HttpServerTest, StartingTwiceAndStoppingTwiceAreRefused) {
  int port = start();
  ASSERT_GT(port, 0);
  Result result;
  server_.start("127.0.0.1", 0, qvprof::Privilege(1), false, result);
  EXPECT_EQ(result.code(), -1);
  EXPECT_EQ(std::string(result.message()), "Already listening on 127.0.0.1:" + std::to_string(port));

  server_.stop(result);
  EXPECT_EQ(result.code(), 0);
  server_.state(result);
  EXPECT_EQ(result.code(), -1);
  EXPECT_STREQ(result.message(), "Stopped");
  server_.stop(result);
  EXPECT_EQ(result.code(), -1);
  EXPECT_STREQ(result.message(), "Not listening");
  EXPECT_TRUE(eventually([this] { return server_.thread_count() == 0; }));
}

TEST_F(HttpServerTest, AStoppedServerStartsAgainAndServes) {
  ASSERT_GT(start(), 0);
  Result result;
  server_.stop(result);
  int port = start();
  ASSERT_GT(port, 0);
  int fd = connect_to(port);
  EXPECT_EQ(status_line(ask(fd, request("/ok", "1.1"))), "HTTP/1.1 200 OK");
  close(fd);
}

// Nobody serves a stopped server's connections, so none stays open for its
// client to wait on: neither one kept in the table nor one that finishes its
// request after the stop and comes back through the pipe.
TEST_F(HttpServerTest, AStopClosesEveryConnectionThatWaitsForANextRequest) {
  ASSERT_GT(start(), 0);
  int kept = connect_to(server_.port());
  EXPECT_EQ(status_line(ask(kept, request("/ok", "1.1", "keep-alive"))), "HTTP/1.1 200 OK");
  int held = connect_to(server_.port());
  std::string hold = request("/hold", "1.1", "keep-alive");
  ASSERT_EQ(write(held, hold.data(), hold.size()), static_cast<ssize_t>(hold.size()));
  ASSERT_TRUE(eventually([this] { return servlet_.inside() == 1; }));
  // Held this long, the page has lost the lead to a waiting worker, so its
  // connection comes back through the pipe.
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * HttpServer::SLOW_PAGE_MS));
  Result result;
  server_.stop(result);
  EXPECT_TRUE(sees_close(kept));
  servlet_.release(1);
  EXPECT_EQ(status_line(read_response(held)), "HTTP/1.1 200 OK");
  EXPECT_TRUE(sees_close(held));
  close(kept);
  close(held);
}

// The host may open a file between a stop and the next start and get the
// stopped listener's number; the next start must leave that file alone.
TEST_F(HttpServerTest, AFileOpenedBetweenStopAndStartStaysOpen) {
  for (int round = 0; round < 3; round++) {
    ASSERT_GT(start(), 0);
    int listener = server_.fd();
    Result result;
    server_.stop(result);
    ASSERT_EQ(result.code(), 0);
    int file = open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    EXPECT_EQ(file, listener) << "the stopped listener's number is free at once";
    struct stat before;
    ASSERT_EQ(fstat(file, &before), 0);
    ASSERT_GT(start(), 0);
    struct stat after;
    ASSERT_EQ(fstat(file, &after), 0) << "round " << round;
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_NE(server_.fd(), file);
    int fd = connect_to(server_.port());
    EXPECT_EQ(status_line(ask(fd, request("/ok", "1.1"))), "HTTP/1.1 200 OK");
    close(fd);
    server_.stop(result);
    EXPECT_EQ(fstat(file, &after), 0);
    close(file);
  }
}

TEST_F(HttpServerTest, AnInterfaceNameLongerThanTheAddressIsRefusedNotCut) {
  std::string longest(HttpServer::INTERFACE_SIZE - 1, 'a');
  std::string too_long = "127.0.0.1" + std::string(HttpServer::INTERFACE_SIZE, ' ');
  Result result;
  server_.start(too_long.c_str(), 0, qvprof::Privilege(1), false, result);
  EXPECT_EQ(result.code(), -1);
  EXPECT_STREQ(result.message(), "Interface name longer than 127 characters");
  EXPECT_EQ(server_.fd(), -1);
  server_.start(longest.c_str(), 0, qvprof::Privilege(1), false, result);
  EXPECT_EQ(std::string(result.message()), "Unknown interface \"" + longest + "\"") << "kept whole";
}

// A worker of the stopped run that takes the selector after the next start
// built its table must leave instead of polling it: the start waits for the
// selector to count its workers, and nothing may connect to wake the poller.
TEST_F(HttpServerTest, ImmediateRestartsNeverWaitForTheOldWorkers) {
  for (int round = 0; round < 200; round++) {
    std::atomic<int> port{0};
    std::thread starter([&] { port = start(); });
    bool started = eventually([&] { return port.load() != 0; });
    if (!started) {
      ADD_FAILURE() << "start hung in round " << round;
      std::_Exit(1);  // the hung start holds the server: nothing else can end cleanly
    }
    starter.join();
    ASSERT_GT(port.load(), 0) << round;
    Result result;
    server_.stop(result);
    ASSERT_EQ(result.code(), 0) << round;
  }
  int port = start();
  ASSERT_GT(port, 0);
  int fd = connect_to(port);
  EXPECT_EQ(status_line(ask(fd, request("/ok", "1.1"))), "HTTP/1.1 200 OK");
  close(fd);
  EXPECT_TRUE(eventually([this] { return server_.thread_count() == 2; }));
}

TEST_F(HttpServerTest, UnknownInterfaceIsRefused) {
  Result result;
  server_.start("no-such-interface.invalid", 0, qvprof::Privilege(1), false, result);
  EXPECT_EQ(result.code(), -1);
  EXPECT_STREQ(result.message(), "Unknown interface \"no-such-interface.invalid\"");
}

TEST_F(HttpServerTest, BusyPortWithoutRetryFailsAtOnce) {
  Blocker blocker;
  Result result;
  server_.start("127.0.0.1", blocker.port, qvprof::Privilege(1), false, result);
  EXPECT_EQ(result.code(), -1);
  EXPECT_EQ(std::string(result.message()), "Binding to interface 127.0.0.1 and port " + std::to_string(blocker.port) +
                                               " failed (" + std::to_string(EADDRINUSE) + ": " + strerror(EADDRINUSE) +
                                               ")");
  EXPECT_EQ(server_.fd(), -1);
}

TEST_F(HttpServerTest, BusyPortWithRetryBindsOnceThePortIsFreed) {
  server_.set_bind_retry(30, 50);
  Blocker blocker;
  Result result;
  server_.start("127.0.0.1", blocker.port, qvprof::Privilege(1), true, result);
  EXPECT_EQ(result.code(), -2);
  EXPECT_EQ(std::string(result.message()), "Port " + std::to_string(blocker.port) + " is currently in use");

  blocker.release();
  EXPECT_TRUE(eventually([&] {
    Result state;
    server_.state(state);
    return state.code() == blocker.port;
  }));
  int fd = connect_to(blocker.port);
  EXPECT_EQ(status_line(ask(fd, request("/ok", "1.1"))), "HTTP/1.1 200 OK");
  close(fd);
}

TEST_F(HttpServerTest, RetriesEndWithAFinalFailureAndNoSocket) {
  server_.set_bind_retry(2, 10);
  Blocker blocker;
  Result result;
  server_.start("127.0.0.1", blocker.port, qvprof::Privilege(1), true, result);
  EXPECT_EQ(result.code(), -2);
  EXPECT_TRUE(eventually([this] { return server_.fd() == -1; }));
  server_.state(result);
  EXPECT_EQ(result.code(), -1);
  EXPECT_NE(strstr(result.message(), "Address already in use"), nullptr) << result.message();
}

// ---------------------------------------------------------------------------
// Keep-alive

TEST_F(HttpServerTest, KeepAliveRule) {
  ASSERT_GT(start(), 0);
  struct Case {
    const char* path;
    const char* version;
    const char* connection;
    const char* status;
    bool kept;
  } cases[] = {
      {"/ok", "1.1", "keep-alive", "HTTP/1.1 200 OK", true},
      {"/ok", "1.1", "Keep-Alive", "HTTP/1.1 200 OK", true},
      {"/chunked", "1.1", "keep-alive", "HTTP/1.1 200 OK", true},
      {"/ok", "1.0", "keep-alive", "HTTP/1.1 200 OK", false},
      {"/ok", "1.1", nullptr, "HTTP/1.1 200 OK", false},
      {"/ok", "1.1", "close", "HTTP/1.1 200 OK", false},
      {"/missing", "1.1", "keep-alive", "HTTP/1.1 404 Not Found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " HTTP/" + c.version + " " + (c.connection ? c.connection : "-"));
    int fd = connect_to(server_.port());
    EXPECT_EQ(status_line(ask(fd, request(c.path, c.version, c.connection))), c.status);
    if (c.kept) {
      EXPECT_EQ(status_line(ask(fd, request("/ok", "1.1", "close"))), "HTTP/1.1 200 OK");
    }
    EXPECT_TRUE(sees_close(fd));
    close(fd);
  }
}

// A client may send its next requests before the first answer arrives; the
// bytes already read past the first request must not be lost or misread.
TEST_F(HttpServerTest, PipelinedRequestsAreEachAnsweredInOrder) {
  ASSERT_GT(start(), 0);
  int fd = connect_to(server_.port());
  write_all(fd, request("/ok", "1.1", "keep-alive") + request("/chunked", "1.1", "keep-alive") +
                    request("/missing", "1.1", "keep-alive") + request("/ok", "1.1", "keep-alive"));
  std::string all = read_until(fd, [](const std::string&) { return false; });
  std::vector<std::string> statuses;
  for (size_t at = all.find("HTTP/1.1 "); at != std::string::npos; at = all.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(all.substr(at, all.find("\r\n", at) - at));
  }
  std::vector<std::string> expected = {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found"};
  EXPECT_EQ(statuses, expected);  // the 404 closes the connection, dropping the fourth
  close(fd);
}

// A kept connection is served by the worker that answered it while the next
// request comes at once, and by whichever worker polls after it went back to
// the selector; pipelined bytes are kept either way.
TEST_F(HttpServerTest, KeptConnectionsAreServedAcrossTheHandBack) {
  ASSERT_GT(start(), 0);
  int fd = connect_to(server_.port());
  for (int pause_ms : {0, 50, 0, 50}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));  // 50 ms: long past the worker's wait
    write_all(fd, request("/ok", "1.1", "keep-alive") + request("/chunked", "1.1", "keep-alive"));
    std::string both =
        read_until(fd, [](const std::string& text) { return text.find("0\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(status_line(both), "HTTP/1.1 200 OK") << pause_ms;
    EXPECT_NE(both.find("helloHTTP/1.1 200 OK"), std::string::npos) << both;
    EXPECT_NE(both.find("piece 3\n\r\n0\r\n\r\n"), std::string::npos) << both;
  }
  close(fd);
}

// Kept connections that become ready together are served by one worker;
// a client that stops halfway through its request must not hold up one
// whose pipelined requests are already there, in either order of arrival.
TEST_F(HttpServerTest, AHalfSentRequestDoesNotHoldUpAPipelinedNeighbour) {
  ASSERT_GT(start(), 0);
  for (bool slow_first : {true, false}) {
    int slow = connect_to(server_.port());
    int quick = connect_to(server_.port());
    for (int fd : {slow, quick})
      EXPECT_EQ(status_line(ask(fd, request("/ok", "1.1", "keep-alive"))), "HTTP/1.1 200 OK");
    std::string half = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::string two = request("/ok", "1.1", "keep-alive") + request("/ok", "1.1", "keep-alive");
    if (slow_first) write_all(slow, half);
    write_all(quick, two);
    if (!slow_first) write_all(slow, half);
    std::string answers = read_until(
        quick,
        [](const std::string& text) {
          return text.find("helloHTTP/1.1 200 OK") != std::string::npos && text.rfind("hello") != text.find("hello");
        },
        3000);  // held up, they would wait for the receive timeout (5 s)
    EXPECT_NE(answers.find("helloHTTP/1.1 200 OK"), std::string::npos) << "slow first: " << slow_first;
    write_all(slow, "Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(status_line(read_response(slow)), "HTTP/1.1 200 OK");
    close(slow);
    close(quick);
  }
}

TEST_F(HttpServerTest, ChunkedAnswerArrivesWhole) {
  ASSERT_GT(start(), 0);
  int fd = connect_to(server_.port());
  std::string response = ask(fd, request("/chunked", "1.1", "keep-alive"));
  std::string body = response.substr(response.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "8\r\npiece 0\n\r\n8\r\npiece 1\n\r\n8\r\npiece 2\n\r\n8\r\npiece 3\n\r\n0\r\n\r\n");
  close(fd);
}

// After a poll every ready entry is served in that turn, each once, in the
// order of a scan that begins where the last turn's ended. (A scan whose
// start moved as it went served 1, 3, 5, 7 of seven ready entries, and a
// connection skipped that way waited for many turns.)
struct ReadyScanCase {
  const char* name;
  std::vector<int> ready;     // entries the poll found ready
  std::vector<int> buffered;  // entries holding input already read
  int scan_from;
  std::vector<int> served;
  int next_scan_from;
};

TEST(ReadyEntries, EveryReadyEntryOnceFromWhereTheLastTurnEnded) {
  const int entries = HttpServer::MAX_FDS;
  const ReadyScanCase cases[] = {
      {"all ready", {1, 2, 3, 5, 6, 7}, {}, 1, {1, 2, 3, 5, 6, 7}, 1},
      {"all ready, scan from the free entry", {1, 2, 3, 5, 6, 7}, {}, 4, {5, 6, 7, 1, 2, 3}, 4},
      {"two ready, wrapping", {2, 5}, {}, 3, {5, 2}, 3},
      {"input already read counts", {6}, {3}, 1, {3, 6}, 7},
      {"the pipe's entry is never served", {0, 7}, {}, 7, {7}, 1},
      {"nothing ready", {}, {}, 5, {}, 5},
  };
  for (const ReadyScanCase& c : cases) {
    struct pollfd fds[entries];
    bool buffered[entries] = {};
    for (int i = 0; i < entries; i++) fds[i] = {100 + i, POLLIN, 0};
    fds[4] = {-1, 0, POLLIN};  // a free entry: never served, whatever revents says
    for (int i : c.ready) fds[i].revents = POLLIN;
    for (int i : c.buffered) buffered[i] = true;
    int scan_from = c.scan_from;
    int positions[entries];
    int count = qvprof::ready_entries(fds, buffered, entries, &scan_from, positions);
    EXPECT_EQ(std::vector<int>(positions, positions + count), c.served) << c.name;
    EXPECT_EQ(scan_from, c.next_scan_from) << c.name;
  }
}

// Six connections fill the table; the seventh handed back takes the place
// of the one that has waited longest.
TEST_F(HttpServerTest, WithTheTableFullTheLongestWaitingConnectionMakesRoom) {
  ASSERT_GT(start(), 0);
  std::vector<int> waiting;
  for (int i = 0; i < 6; i++) {
    int fd = connect_to(server_.port());
    EXPECT_EQ(status_line(ask(fd, request("/ok", "1.1", "keep-alive"))), "HTTP/1.1 200 OK");
    waiting.push_back(fd);
    // Hand-backs travel through the selector's pipe: each in before the next.
    ASSERT_TRUE(eventually([&] { return server_.selector_entries() == 2 + i + 1; }));
  }
  int seventh = connect_to(server_.port());
  EXPECT_EQ(status_line(ask(seventh, request("/ok", "1.1", "keep-alive"))), "HTTP/1.1 200 OK");
  EXPECT_TRUE(sees_close(waiting[0]));
  close(waiting[0]);
  for (size_t i = 1; i < waiting.size(); i++) {
    EXPECT_EQ(status_line(ask(waiting[i], request("/ok", "1.1", "close"))), "HTTP/1.1 200 OK") << i;
    close(waiting[i]);
  }
  EXPECT_EQ(status_line(ask(seventh, request("/ok", "1.1", "close"))), "HTTP/1.1 200 OK");
  close(seventh);
}

TEST_F(HttpServerTest, AnIdleKeptConnectionIsClosedAfterItsTime) {
  server_.set_keep_alive_timeout_ms(300);
  ASSERT_GT(start(), 0);
  int fd = connect_to(server_.port());
  EXPECT_EQ(status_line(ask(fd, request("/ok", "1.1", "keep-alive"))), "HTTP/1.1 200 OK");
  auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(sees_close(fd));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(250));
  close(fd);
  EXPECT_TRUE(eventually([this] { return server_.selector_entries() == 2; }));
}

// Connections handed back while the listening socket is out of the table
// (being accepted on) must never take its place.
TEST_F(HttpServerTest, ManyKeepAliveClientsNeverCostTheListeningSocket) {
  ASSERT_GT(start(), 0);
  int port = server_.port();
  std::vector<std::thread> clients;
  std::atomic<int> answers{0};
  for (int t = 0; t < 16; t++) {
    clients.emplace_back([&] {
      int fd = -1;
      for (int i = 0; i < 40; i++) {
        if (fd < 0) fd = connect_to(port);
        if (fd < 0) return;
        std::string response = ask(fd, request("/ok", "1.1", "keep-alive"));
        if (status_line(response) == "HTTP/1.1 200 OK") answers++;
        char c;
        if (recv(fd, &c, 1, MSG_DONTWAIT) == 0 || response.empty()) {  // closed: table full
          close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) close(fd);
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_GT(answers.load(), 0);
  EXPECT_EQ(server_.fd() >= 0, true);
  int fd = connect_to(port);
  EXPECT_EQ(status_line(ask(fd, request("/ok", "1.1"))), "HTTP/1.1 200 OK");
  close(fd);
}

TEST_F(HttpServerTest, UnreadableRequestGets400AndAGonePeerNothing) {
  ASSERT_GT(start(), 0);
  int fd = connect_to(server_.port());
  write_all(fd, "BREW /pot HTCPCP/1.0\r\n\r\n");
  EXPECT_EQ(status_line(read_response(fd)), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(sees_close(fd));
  close(fd);

  fd = connect_to(server_.port());
  shutdown(fd, SHUT_WR);
  EXPECT_TRUE(sees_close(fd));
  close(fd);
  EXPECT_GE(reported("thread-count"), 2) << "the server still answers";
}

// Answers after which the server closes say so; a kept one does not.
TEST_F(HttpServerTest, AnswersThatEndTheConnectionSayConnectionClose) {
  ASSERT_GT(start(), 0);
  struct Case {
    std::string raw;
    bool closes;
  } cases[] = {
      {request("/ok", "1.1", "keep-alive"), false}, {request("/ok", "1.1"), true},
      {request("/ok", "1.0", "keep-alive"), true},  {request("/missing", "1.1", "keep-alive"), true},
      {"BREW /pot HTTP/1.1\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    int fd = connect_to(server_.port());
    std::string response = ask(fd, c.raw);
    std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.find("\r\nConnection: close\r\n") != std::string::npos, c.closes) << head;
    if (c.closes) {
      EXPECT_TRUE(sees_close(fd));
    }
    close(fd);
  }
}

// A request whose body length is uncertain could make the rest of its bytes
// read as another request: it gets 400 and the connection ends.
TEST_F(HttpServerTest, UncertainBodyFramingGets400AndCloses) {
  ASSERT_GT(start(), 0);
  const char* heads[] = {
      "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\n",
      "Content-Length: 4\r\nContent-Length: 5\r\n",
      "Content-Length: 4x\r\n",
      "Content-Length: -4\r\n",
      "Content-Length: \r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    int fd = connect_to(server_.port());
    std::string raw =
        std::string("GET /ok HTTP/1.1\r\nConnection: keep-alive\r\n") + head + "\r\n" + "GET /missing HTTP/1.1\r\n\r\n";
    std::string response = ask(fd, raw);
    EXPECT_EQ(status_line(response), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(sees_close(fd));
    close(fd);
  }
}

// The body a GET declares is read and left unused, never served as the next
// request; the same length given twice is one length.
TEST_F(HttpServerTest, AGetsDeclaredBodyIsReadAndDiscarded) {
  ASSERT_GT(start(), 0);
  int fd = connect_to(server_.port());
  std::string body = "GET /missing HTTP/1.1\r\n\r\n";
  std::string raw = "GET /ok HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                    request("/chunked", "1.1", "close");
  write_all(fd, raw);
  std::string all = read_until(fd, [](const std::string&) { return false; });
  EXPECT_EQ(status_line(all), "HTTP/1.1 200 OK");
  EXPECT_EQ(all.find("404"), std::string::npos) << all;
  EXPECT_NE(all.find("piece 3"), std::string::npos) << "the request after the body is served";
  close(fd);
}

// A header line longer than the request buffer fails as soon as that shows,
// without reading the line to its end.
TEST_F(HttpServerTest, AHeaderLineLongerThanTheBufferGets400AtOnce) {
  ASSERT_GT(start(), 0);
  int fd = connect_to(server_.port());
  std::atomic<bool> answered{false};
  std::atomic<long> sent{0};
  std::thread sender([&] {
    write_all(fd, "GET /ok HTTP/1.1\r\nX-Long: ");
    std::string piece(4096, 'a');
    while (!answered && sent < (64L << 20)) {  // bounded: 64 MiB at most
      ssize_t n = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
  });
  std::string response = read_response(fd);
  answered = true;
  sender.join();
  EXPECT_EQ(status_line(response), "HTTP/1.1 400 Bad Request");
  EXPECT_LT(sent.load(), 16L << 20) << "the line was not read to its end";
  close(fd);
}

// ---------------------------------------------------------------------------
// Workers

TEST_F(HttpServerTest, NineHeldRequestsUseAtMostEightWorkersThenShrinkToTwo) {
  server_.set_idle_timeout_ms(200);
  ASSERT_GT(start(), 0);
  std::vector<int> clients;
  for (int i = 0; i < 9; i++) {
    clients.push_back(connect_to(server_.port()));
    write_all(clients.back(), request("/hold", "1.1"));
  }
  ASSERT_TRUE(eventually([this] { return servlet_.inside() == 8; }));
  EXPECT_EQ(server_.thread_count(), 8);
  EXPECT_EQ(servlet_.entered(), 8) << "the ninth waits while eight are held";

  servlet_.release(1);
  EXPECT_TRUE(eventually([this] { return servlet_.entered() == 9; }));
  servlet_.release(8);
  for (int fd : clients) {
    EXPECT_EQ(status_line(read_response(fd)), "HTTP/1.1 200 OK");
    close(fd);
  }
  EXPECT_EQ(servlet_.most_inside(), 8);
  // Requests are events too: look without asking the server until it is quiet.
  EXPECT_TRUE(eventually([this] { return server_.thread_count() == 2; }));
  EXPECT_EQ(reported("thread-count"), 2);
  EXPECT_LE(server_.thread_count(), 8);
}

TEST_F(HttpServerTest, StatusElementDescribesTheListener) {
  int port = start();
  ASSERT_GT(port, 0);
  int fd = connect_to(port);
  std::string page = ask(fd, request("/status", "1.1"));
  close(fd);
  std::string body = page.substr(page.find("\r\n\r\n") + 4);
  // Chunk size lines frame the element; look at the element itself.
  size_t begin = body.find("<http-server>");
  ASSERT_NE(begin, std::string::npos) << body;
  EXPECT_NE(body.find("<message>Listening for HTTP connections on 127.0.0.1:" + std::to_string(port) + "</message>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<interface>127.0.0.1</interface>"), std::string::npos);
  EXPECT_NE(body.find("<port>" + std::to_string(port) + "</port>"), std::string::npos);
  EXPECT_NE(body.find("<fd>" + std::to_string(server_.fd()) + "</fd>"), std::string::npos);
  EXPECT_NE(body.find("<thread-count>"), std::string::npos);
  EXPECT_NE(body.find("<idle-thread-count>"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Safety

// The descriptors a worker waits on never block: how long it waits is the
// server's policy, not the socket's.
TEST_F(HttpServerTest, AcceptedSocketsSendAtOnceAndNeverBlock) {
  ASSERT_GT(start(), 0);
  int fd = connect_to(server_.port());
  std::string response = ask(fd, request("/options", "1.1"));
  EXPECT_NE(response.find("nodelay=1 non_blocking=1"), std::string::npos) << response;
  close(fd);
}

TEST_F(HttpServerTest, SilentClientsDoNotKeepOthersWaiting) {
  server_.set_receive_timeout_ms(500);
  ASSERT_GT(start(), 0);
  std::vector<int> silent;
  for (int i = 0; i < 10; i++) silent.push_back(connect_to(server_.port()));
  write_all(silent[0], "GET /ok HTTP/1.1\r\n");  // half a request
  int fd = connect_to(server_.port());
  EXPECT_EQ(status_line(ask(fd, request("/ok", "1.1"))), "HTTP/1.1 200 OK");
  close(fd);
  for (int s : silent) {
    EXPECT_TRUE(sees_close(s));
    close(s);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Bounded clients: while eight hostile clients of one shape keep at it, a
// normal request is still answered within a second, every time.

namespace {

enum class Attack { DRIP_HEADER, ENDLESS_LINE, SILENT, PIPELINE_WITHOUT_READING };

// One hostile client: connects, misbehaves, and connects again whenever the
// server closes on it, until told to stop.
void attack(Attack shape, int port, const std::atomic<bool>& stop) {
  std::string piece(4096, 'a');
  std::string pipelined;
  for (int i = 0; i < 32; i++) pipelined += request("/big", "1.1", "keep-alive");
  while (!stop) {
    int fd = connect_to(port);
    if (fd < 0) return;
    bool open = true;
    if (shape == Attack::DRIP_HEADER) open = write_all(fd, "GET /ok HTTP/1.1\r\nX-Drip: ");
    if (shape == Attack::PIPELINE_WITHOUT_READING) open = write_all(fd, pipelined);
    set_non_blocking(fd);
    for (int tick = 0; open && !stop; tick++) {
      if (shape == Attack::DRIP_HEADER && tick % 20 == 19) open = send(fd, "x", 1, MSG_NOSIGNAL) == 1;
      if (shape == Attack::ENDLESS_LINE && tick == 0) write_all(fd, "GET /ok HTTP/1.1\r\nX-Line: ");
      if (shape == Attack::ENDLESS_LINE) {
        ssize_t n = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        open = n > 0 || (n < 0 && errno == EAGAIN);
      }
      char c;
      if (shape != Attack::PIPELINE_WITHOUT_READING && recv(fd, &c, 1, MSG_PEEK) == 0) open = false;
      struct pollfd entry = {fd, POLLRDHUP, 0};
      if (poll(&entry, 1, 100) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) open = false;
    }
    close(fd);
  }
}

}  // namespace

std::string attack_name(const testing::TestParamInfo<Attack>& info) {
  static const char* const kNames[] = {"DripHeader", "EndlessLine", "Silent", "PipelineWithoutReading"};
  return kNames[static_cast<int>(info.param)];
}

class BoundedClientsTest : public HttpServerTest, public testing::WithParamInterface<Attack> {};

TEST_P(BoundedClientsTest, ANormalRequestIsAnsweredWithinASecond) {
  ASSERT_GT(start(), 0);
  int port = server_.port();
  std::atomic<bool> stop{false};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 8; i++) attackers.emplace_back(attack, GetParam(), port, std::cref(stop));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every worker is taken by now
  std::vector<long> latencies;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);  // far within the 30 s bound
  while (std::chrono::steady_clock::now() < end) {
    auto asked = std::chrono::steady_clock::now();
    int fd = connect_to(port);
    std::string status = fd < 0 ? "no connection" : status_line(ask(fd, request("/ok", "1.1")));
    if (fd >= 0) close(fd);
    auto took = std::chrono::steady_clock::now() - asked;
    latencies.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  stop = true;
  for (std::thread& t : attackers) t.join();
  std::string all;
  for (long ms : latencies) all += std::to_string(ms) + " ";
  ASSERT_GE(latencies.size(), 5u);
  for (long ms : latencies) EXPECT_LT(ms, 1000) << "latencies in ms: " << all;
}

INSTANTIATE_TEST_SUITE_P(Shapes, BoundedClientsTest,
                         testing::Values(Attack::DRIP_HEADER, Attack::ENDLESS_LINE, Attack::SILENT,
                                         Attack::PIPELINE_WITHOUT_READING),
                         attack_name);
