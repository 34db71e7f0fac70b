// Responses byte for byte as the peer receives them: status line, standard
// headers, Content-Length or chunked framing, cookies for saved parameters,
// redirects, and the escaping writers. Header values taken from a request
// must never add a header or body line.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "io/http_response.hpp"
#include "io_test_support.hpp"

using namespace qvprof;
using namespace qvprof_test;

namespace {

// The body of a chunked message and the sizes of its chunks.
std::string dechunk(const std::string& message, std::vector<size_t>* sizes) {
  // Skips past the blank line that ends the headers. It then reads each chunk as a hex size line,
  // that many bytes and a CRLF, until a zero-size chunk. For example, "14\r\n" followed by 20
  // bytes records the size 20. Each nonzero size is pushed to sizes in order.
  size_t pos = message.find("\r\n\r\n") + 4;
  std::string body;
  for (;;) {
    size_t end = message.find("\r\n", pos);
    size_t size = std::stoul(message.substr(pos, end - pos), nullptr, 16);
    if (size == 0) return body;
    sizes->push_back(size);
    body += message.substr(end + 2, size);
    pos = end + 2 + size + 2;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Framing

TEST(HttpResponse, ChunkedBodyIsOneChunkThenTheLastChunk) {
  start_runtime();
  Exchange x;
  // A length of -1 selects chunked framing. Both writes fit the output buffer, so they leave as a
  // single chunk of 0x14, which is 20 bytes.
  x.response().ok("text/xml", -1);
  x.response().end_header();
  x.response().write("0123456789", 10);
  x.response().write("abcdefghij", 10);
  x.response().end();
  EXPECT_EQ(x.response().state(), Response::ENDED);
  EXPECT_EQ(x.received(), status_and_standard_headers("200 OK") +
                              "Content-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "14\r\n0123456789abcdefghij\r\n0\r\n\r\n");
}

TEST(HttpResponse, EmptyChunkedBodySendsOnlyTheLastChunk) {
  start_runtime();
  Exchange x;
  x.response().ok("text/xml", -1);
  x.response().end_header();
  // With no body written, only the zero-size last chunk follows the headers.
  x.response().end();
  EXPECT_EQ(x.received(), status_and_standard_headers("200 OK") +
                              "Content-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "0\r\n\r\n");
}

TEST(HttpResponse, KnownLengthHasNoChunkLines) {
  start_runtime();
  Exchange x;
  // A known length of 5 sends Content-Length and an unframed body. Headers added with header()
  // follow the standard ones in the order they were called.
  x.response().ok("text/plain", 5);
  x.response().header("Cache-Control", "no-cache");
  x.response().end_header();
  EXPECT_EQ(x.response().state(), Response::HEADER_ENDED);
  x.response().print("%s", "hello");
  x.response().end();
  EXPECT_EQ(x.received(), status_and_standard_headers("200 OK") +
                              "Content-Type: text/plain\r\nContent-Length: 5\r\n"
                              "Cache-Control: no-cache\r\n\r\nhello");
}

TEST(HttpResponse, LongChunkedBodyStreamsInChunksOfAtMostTheRing) {
  start_runtime();
  // Small buffers make the 50 pieces, about 450 bytes in all, stream out as several chunks. No
  // chunk may exceed 64 bytes.
  Exchange x("/page", 64, 64);
  x.response().ok("text/plain", -1);
  x.response().end_header();
  std::string body;
  for (int i = 0; i < 50; i++) {
    std::string piece = "piece " + std::to_string(i) + ";";
    body += piece;
    x.response().write(piece.data(), piece.size());
  }
  x.response().end();
  std::vector<size_t> sizes;
  EXPECT_EQ(dechunk(x.received(), &sizes), body);
  EXPECT_GT(sizes.size(), 1u);
  for (size_t size : sizes) EXPECT_LE(size, 64u);
}

TEST(HttpResponse, NonBlockingResponseIsHeldInMemoryUntilItEnds) {
  start_runtime();
  Exchange x("/page", 64, 4096);
  // While non-blocking, output is kept in memory. The buffer grows to hold the 1000 bytes instead
  // of flushing them, so the body leaves as exactly one chunk.
  x.response().set_non_blocking(true);
  EXPECT_TRUE(x.response().is_non_blocking());
  x.response().ok("text/plain", -1);
  x.response().end_header();
  std::string body(1000, 'n');
  x.response().write(body.data(), body.size());
  EXPECT_GE(x.stream().output().capacity(), 1024u);  // grew instead of flushing
  x.response().end();
  EXPECT_FALSE(x.response().is_non_blocking());  // ending clears every flag
  std::vector<size_t> sizes;
  EXPECT_EQ(dechunk(x.received(), &sizes), body);
  EXPECT_EQ(sizes, std::vector<size_t>{1000});
}

// A small chunked answer leaves in a single write: no piece of it waits for
// the peer's delayed acknowledgement of the one before.
TEST(HttpResponse, SmallChunkedAnswerLeavesInOneWrite) {
  start_runtime();
  struct CountingStream : MemoryStream {
    long write(const char* buf, unsigned long len) override {
      writes++;
      return MemoryStream::write(buf, len);
    }
    int writes = 0;
  };
  // HttpStream takes ownership of sink. The raw pointer stays valid for reading the counters until
  // the stream is destroyed at the end of the test.
  auto* sink = new CountingStream;  // owned by the connection stream
  HttpStream stream(sink, kInputSize, kOutputSize, 16777216);
  ASSERT_FALSE(stream.alloc());
  std::unique_ptr<Request> request(Request::parse(nullptr, "/page"));
  HttpResponse response(request.get(), &stream);
  response.ok("text/xml", -1);
  response.end_header();
  response.print("<page/>");
  response.end();
  // Headers, the 7-byte chunk and the last chunk must all go out in a single call to the sink's
  // write.
  EXPECT_EQ(sink->writes, 1);
  const std::string& sent = sink->written;
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), "7\r\n<page/>\r\n0\r\n\r\n");
}

// A body over the maximum is cut: the peer must not get the last chunk that
// would make the cut page look whole, and the connection ends.
TEST(HttpResponse, CutNonBlockingResponseEndsWithoutTheLastChunk) {
  start_runtime();
  // The 5000-byte body is meant to exceed the maximum for this exchange, so the stream marks its
  // output as cut. After end() the connection is closed, and the peer receives the headers and
  // part of the body but never the zero-size chunk.
  Exchange x("/page", 64, 4096);
  x.response().set_non_blocking(true);
  x.response().ok("text/plain", -1);
  x.response().end_header();
  std::string body(5000, 'c');
  x.response().write(body.data(), body.size());
  EXPECT_NE(x.stream().flags() & BufferedStream::OUTPUT_CUT, 0u);
  x.response().end();
  EXPECT_TRUE(x.stream().is_closed());
  std::string received = x.received();
  ASSERT_NE(received.find("\r\n\r\n"), std::string::npos);
  EXPECT_LT(received.size(), body.size());
  EXPECT_EQ(received.find("0\r\n\r\n"), std::string::npos) << received;
}

TEST(HttpResponse, StatusHelpersEndTheHeader) {
  start_runtime();
  static const std::string kLongReason(80, 'x');  // longer than the status line's own buffer
  static const std::string kLongStatus = "404 " + kLongReason;
  struct Case {
    std::function<void(HttpResponse&)> call;
    const char* status;
  };
  // Every helper both begins and ends the header. A reason given to send_error replaces the
  // standard text. CR and LF in a reason are escaped as %0D%0A so they cannot start a new header
  // line. The 80-character reason must arrive whole.
  const Case cases[] = {
      {[](HttpResponse& r) { r.ok(); }, "200 OK"},
      {[](HttpResponse& r) { r.not_modified(); }, "304 Not Modified"},
      {[](HttpResponse& r) { r.bad_request(); }, "400 Bad Request"},
      {[](HttpResponse& r) { r.unauthorized(); }, "401 Unauthorized"},
      {[](HttpResponse& r) { r.forbidden(); }, "403 Forbidden"},
      {[](HttpResponse& r) { r.not_found(); }, "404 Not Found"},
      {[](HttpResponse& r) { r.not_acceptable(); }, "406 Not acceptable"},
      {[](HttpResponse& r) { r.precondition_failed(); }, "412 Precondition Failed"},
      {[](HttpResponse& r) { r.internal_server_error(); }, "500 Internal Server Error"},
      {[](HttpResponse& r) { r.not_implemented(); }, "501 Not Implemented"},
      {[](HttpResponse& r) { r.send_error(Response::FORBIDDEN); }, "403 Forbidden"},
      {[](HttpResponse& r) { r.send_error(Response::NOT_FOUND, "Gone Fishing"); }, "404 Gone Fishing"},
      {[](HttpResponse& r) { r.send_error(Response::NOT_FOUND, "Gone\r\nX-Evil: 1"); }, "404 Gone%0D%0AX-Evil: 1"},
      {[](HttpResponse& r) { r.send_error(Response::NOT_FOUND, kLongReason.c_str()); }, kLongStatus.c_str()},
  };
  for (const Case& c : cases) {
    Exchange x;
    c.call(x.response());
    EXPECT_EQ(x.response().state(), Response::HEADER_ENDED);
    x.response().end();
    // These replies carry only the standard headers and the blank line, with no Content-Length or
    // chunked framing.
    EXPECT_EQ(x.received(), status_and_standard_headers(c.status) + "\r\n");
  }
}

TEST(HttpResponse, BeginLogsStatusAndTarget) {
  start_runtime();
  TempLog log;
  {
    Exchange x("/leak/sites?sort=1");
    x.response().not_found();
    x.response().end();
    // A response with no request logs '?' in place of the target, as the second expected log line
    // shows.
    HttpResponse without_request(nullptr, &x.stream());
    without_request.bad_request();
  }
  EXPECT_EQ(log.text(), "404 Not Found /leak/sites?sort=1\n400 Bad Request ?\n");
}

TEST(HttpResponse, ServerNamesTheBuild) {
  EXPECT_STREQ(HttpResponse::server(), "Quovell Embedded HTTP Server/0.0.0.0-dev (nossl)");
  // server() is built from _build_name, so overwriting it changes the result. The new value
  // remains for any later test in the same process.
  strcpy(Response::_build_name, "7.1.2");
  EXPECT_STREQ(HttpResponse::server(), "Quovell Embedded HTTP Server/7.1.2 (nossl)");
}

// ---------------------------------------------------------------------------
// Redirects, cookies and header injection

TEST(HttpResponse, SeeOtherFormatsTheLocation) {
  start_runtime();
  Exchange x;
  // The location is a printf-style format, so "%s" here takes "x". The result is a 303 reply with
  // a Location header.
  x.response().see_other("/login?uri=%s", "x");
  x.response().end();
  EXPECT_EQ(x.response().code(), 303);
  EXPECT_EQ(x.received(), status_and_standard_headers("303 See Other") + "Location: /login?uri=x\r\n\r\n");
}

// Only a path on this server is followed; anything that could lead the
// browser elsewhere goes to the root instead.
TEST(HttpResponse, RedirectFollowsOnlyLocalReferers) {
  start_runtime();
  struct Case {
    const char* query;
    const char* location;
  } cases[] = {
      {"referer=/leak/sites?type=malloc", "/leak/sites?type=malloc"},
      {"referer=/back%3Fa=%25s%25n", "/back?a=%s%n"},  // a location, never a format
      {"referer=/a/b//c", "/a/b//c"},
      {"referer=https://evil.example/", "/"},
      {"referer=javascript:alert(1)", "/"},
      {"referer=evil.example/x", "/"},
      {"referer=//evil.example/x", "/"},
      {"referer=/%5Cevil.example", "/"},
      {"referer=/a%5Cb", "/"},
      {"referer=/%09/evil.example", "/"},
      {"referer=/x%0d%0aSet-Cookie:%20evil=1", "/"},
      {"referer=/x%7f", "/"},
      {"referer=", "/"},
  };
  // The referer parameter is decoded and then checked. A location is kept only if it starts with a
  // single '/' and holds no backslash, tab, CR, LF or DEL. Anything else, including an empty
  // value, becomes "/". "%s%n" is sent as literal text, which shows the location is never used as
  // a format.
  for (const Case& c : cases) {
    Exchange x(("/leak/enable?" + std::string(c.query)).c_str());
    x.response().redirect_to_referer();
    x.response().end();
    EXPECT_EQ(x.received(), status_and_standard_headers("303 See Other") + "Location: " + c.location + "\r\n\r\n")
        << c.query;
  }
}

// Without a referer on this server the browser goes to the root, never to a
// location made of the Host header.
TEST(HttpResponse, RedirectWithoutALocalRefererGoesToTheRoot) {
  start_runtime();
  for (const char* host : {"example:8080", "localhost:@evil.example", static_cast<const char*>(nullptr)}) {
    Exchange x("/p");
    if (host != nullptr) {
      // add_header returns false on success, the same convention as add_default_parameter. The
      // null entry leaves the request without any Host header.
      ASSERT_FALSE(x.request().add_header("Host", host));
    }
    x.response().redirect_to_referer();
    x.response().end();
    EXPECT_EQ(x.received(), status_and_standard_headers("303 See Other") + "Location: /\r\n\r\n") << host;
  }
}

TEST(HttpResponse, SavedParametersComeBackAsCookies) {
  start_runtime();
  Exchange x("/leak/sites?mode=m&sort=2-&grouping");
  // save_parameter returns 0 for a parameter that is present and 1 for one that is absent, like
  // filter here. Each saved parameter becomes a cookie named with the page prefix plus '_' and the
  // parameter name. A parameter without '=' is saved with an empty value, and the cookies follow
  // the order of the calls.
  EXPECT_EQ(x.response().save_parameter("sort"), 0);
  EXPECT_EQ(x.response().save_parameter("grouping"), 0);
  EXPECT_EQ(x.response().save_parameter("filter"), 1);
  x.response().ok();
  x.response().end();
  EXPECT_EQ(x.received(), status_and_standard_headers("200 OK") +
                              "Set-Cookie: leak_sites_sort=2-\r\n"
                              "Set-Cookie: leak_sites_grouping=\r\n\r\n");

  Exchange cleared("/leak/sites?sort=1");
  cleared.response().save_parameter("sort");
  // Clearing drops every saved parameter, so the reply has no Set-Cookie line.
  cleared.response().clear_saved_parameters();
  cleared.response().ok();
  cleared.response().end();
  EXPECT_EQ(cleared.received(), status_and_standard_headers("200 OK") + "\r\n");
}

// Decoded parameter values may hold CR, LF or ';': they are escaped in the
// header, so that no value can add a header line, a cookie attribute or a
// body line.
TEST(HttpResponse, HeaderValuesCannotInjectLines) {
  start_runtime();
  {
    Exchange x("/p");
    x.response().see_other("%s", "/x\r\nSet-Cookie: evil=1\r\n\r\n<body>");
    x.response().end();
    EXPECT_EQ(x.received(), status_and_standard_headers("303 See Other") +
                                "Location: /x%0D%0ASet-Cookie: evil=1%0D%0A%0D%0A<body>\r\n\r\n");
  }
  {
    // The decoded filter value holds CR, LF, ';', spaces and '%'. In its cookie these become
    // %0D%0A, %3B, %20 and %25, and DEL becomes %7F. A name containing a space is not a token, so
    // it gets no cookie. A value passed directly to header() is escaped the same way and appears
    // before the cookies.
    Exchange x("/p?filter=a%0d%0aX-Evil:%201;%20Path=/%25&a%20b=1&del=%7f");
    x.response().save_parameter("filter");
    x.response().save_parameter("a b");  // not a token: no cookie at all
    x.response().save_parameter("del");
    x.response().begin(200);
    x.response().header("X-Direct", "v\r\nX-Evil: 2");
    x.response().end_header();
    x.response().end();
    EXPECT_EQ(x.received(), status_and_standard_headers("200 OK") +
                                "X-Direct: v%0D%0AX-Evil: 2\r\n"
                                "Set-Cookie: p_filter=a%0D%0AX-Evil:%201%3B%20Path=/%25\r\n"
                                "Set-Cookie: p_del=%7F\r\n\r\n");
  }
}

// What a saved parameter's cookie carries comes back as the same value when
// the browser returns the cookie.
TEST(HttpResponse, CookieValuesRoundTripThroughTheRequest) {
  start_runtime();
  const char* values[] = {"a b;c", "x\r\nY: z", "3+", "100%", "\"quoted\",\\", "\xc3\xa9", ""};
  for (const char* value : values) {
    char encoded[64];
    // The value is encoded into the query, and the assertion confirms that the 64-byte buffer was
    // large enough. The cookie text must then hold no CR, LF, ';', space, backslash, quote or
    // comma, and a following request must read the same value back even when another cookie comes
    // first.
    ASSERT_NE(Response::escape(value, encoded, sizeof encoded), nullptr);
    Exchange x(("/p?v=" + std::string(encoded)).c_str());
    ASSERT_STREQ(x.request().parameter_by_name("v"), value);
    x.response().save_parameter("v");
    x.response().ok();
    x.response().end();
    std::string received = x.received();
    size_t at = received.find("Set-Cookie: ") + 12;
    std::string cookie = received.substr(at, received.find("\r\n", at) - at);
    EXPECT_EQ(cookie.find_first_of("\r\n; \\\","), std::string::npos) << cookie;

    Outcome next = read_request("GET /p HTTP/1.1\r\nCookie: other=1; " + cookie + "\r\n\r\n");
    ASSERT_FALSE(next.failed);
    EXPECT_STREQ(next.request->parameter_by_name("v"), value) << cookie;
  }
}

// ---------------------------------------------------------------------------
// Escaping writers and helpers

TEST(Response, EscapingWritersCountWhatTheyWrite) {
  start_runtime();
  Exchange x;
  const char utf8[] = "a b/\xc3\xa9";
  // uwrite percent-encodes with lowercase hex and returns the bytes it wrote. The count is a, %20,
  // b, %2f and two more 3-byte escapes: 1+3+1+3+3+3 = 14.
  EXPECT_EQ(x.response().uwrite(utf8, strlen(utf8)), 14);
  x.response().write("|", 1);
  const char tag[] = "<a href='x'>&\"";
  // The count is &lt; (4) + "a " (2) + "href=" (5) + &apos; (6) + x (1) + &apos; (6) + &gt; (4) +
  // &amp; (5) + &quot; (6) = 39.
  EXPECT_EQ(x.response().xwrite(tag, strlen(tag)), 39);
  EXPECT_EQ(x.response().xwrite("", 0), 0);
  EXPECT_EQ(x.received(), "a%20b%2f%c3%a9|&lt;a href=&apos;x&apos;&gt;&amp;&quot;");
}

TEST(Response, EscapeFitsOrReportsNull) {
  char dst[16];
  // escape writes uppercase hex. The full text needs 14 characters plus the terminator. With room
  // for 14, only whole escapes are written and the result is null, leaving "a%20b%2F%C3" in dst.
  // With room for 3, "ab" is written. A size of 0 also gives null.
  EXPECT_STREQ(Response::escape("a b/\xc3\xa9", dst, sizeof dst), "a%20b%2F%C3%A9");
  EXPECT_EQ(Response::escape("a b/\xc3\xa9", dst, 14), nullptr);  // needs 15 with the terminator
  EXPECT_STREQ(dst, "a%20b%2F%C3");
  EXPECT_EQ(Response::escape("abc", dst, 3), nullptr);
  EXPECT_STREQ(dst, "ab");
  EXPECT_EQ(Response::escape("abc", dst, 0), nullptr);
}

TEST(Response, FormatsHttpDates) {
  char buf[32];
  // A buffer of 10 bytes cannot hold the date, so the output is an empty string. Formatting 0 must
  // not give the epoch: the text it produces parses to a time later than the fixed example.
  EXPECT_STREQ(Response::ftime(buf, sizeof buf, 784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_STREQ(Response::ftime(buf, 10, 784111777), "");
  EXPECT_EQ(Request::ptime(Response::ftime(buf, sizeof buf, 0)) > 784111777, true);
}

TEST(ResponseDeathTest, UnknownCodeHasNoText) {
  // Asking for the text of an unknown status code aborts the process. The pattern requires the
  // whole stderr output to be the unreachable message, naming the source file.
  EXPECT_DEATH(Response::code_to_str(299),
               "^qvprof: should not reach here: <function name not available> "
               "src/lib/share/io/http_response\\.cpp:[0-9]+\n$");
}

TEST(HttpStream, MaximumResponseSizeIsAtLeastTwoMiB) {
  struct Case {
    unsigned long mb;
    unsigned long returned;
    unsigned int bytes;
  };
  // The size in MiB is clamped between 2 and 4095, and the clamped value is returned. The byte
  // size is that value times 1048576; 4095 MiB, which is 4293918720, still fits in an unsigned
  // int. The default of 16 MiB is checked first, and the setting stays at 4095 when the test ends.
  const Case cases[] = {{0, 2, 2097152},
                        {1, 2, 2097152},
                        {16, 16, 16777216},
                        {4095, 4095, 4095u * 1048576u},
                        {5000, 4095, 4095u * 1048576u}};
  EXPECT_EQ(HttpStream::getNodraMaxResponseSizeBytes(), 16777216u);
  for (const Case& c : cases) {
    EXPECT_EQ(HttpStream::setNodraMaxResponseSizeMB(c.mb), c.returned) << c.mb;
    EXPECT_EQ(HttpStream::getNodraMaxResponseSizeBytes(), c.bytes) << c.mb;
  }
}

TEST(ResponseStream, WritesIntoTheResponseUntilItEnds) {
  start_runtime();
  Exchange x;
  ResponseStream out(&x.response());
  // print returns the 4 bytes of "7-up", and flush(-1) returns 0. The stream reports closed only
  // after the response has ended, and closing it after that still returns 0.
  EXPECT_EQ(out.print("%d-%s", 7, "up"), 4);
  EXPECT_EQ(out.write("!", 1), 1);
  EXPECT_EQ(out.flush(-1), 0);
  EXPECT_FALSE(out.is_closed());
  x.response().end();
  EXPECT_TRUE(out.is_closed());
  EXPECT_EQ(out.close(), 0);
  EXPECT_EQ(x.received(), "7-up!");
}

TEST(ResponseStreamDeathTest, CannotBeRead) {
  start_runtime();
  Exchange x;
  ResponseStream out(&x.response());
  char c;
  // A response stream is write-only: calling read on it aborts with the same unreachable message.
  EXPECT_DEATH(out.read(&c, 1),
               "^qvprof: should not reach here: <function name not available> "
               "src/lib/share/io/http_response\\.cpp:[0-9]+\n$");
}
