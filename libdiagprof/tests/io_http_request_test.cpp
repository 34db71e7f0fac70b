// Request parsing: raw request texts sent through a real socket and read by
// the connection stream, with the outcome each must have.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/http_request.hpp"
#include "io/http_stream.hpp"
#include "io_test_support.hpp"

using namespace qvprof;
using namespace qvprof_test;

namespace {

using Param = std::pair<std::string, std::optional<std::string>>;  // nullopt: given without '='
using Header = std::pair<std::string, std::string>;

// Joins n pieces of the form pN=N with '&' between them and none in front. For example, n = 3
// gives "p0=0&p1=1&p2=2". The table's 17-parameter row uses it to go one past the sixteen
// parameters the parser keeps.
std::string many_parameters(int n) {
  std::string query;
  for (int i = 0; i < n; i++) query += (i ? "&p" : "p") + std::to_string(i) + "=" + std::to_string(i);
  return query;
}

// Concatenates n copies of line unchanged. The caller supplies the line ending, as in "Host:
// h\r\n" repeated 17 times.
std::string repeated(const std::string& line, int n) {
  std::string lines;
  for (int i = 0; i < n; i++) lines += line;
  return lines;
}

// Produces n distinct header lines X-H0 through X-H(n-1), each with the value "v" and ending in
// CRLF. No blank line is appended, so the caller must still close the header block with "\r\n".
std::string many_headers(int n) {
  std::string headers;
  for (int i = 0; i < n; i++) headers += "X-H" + std::to_string(i) + ": v\r\n";
  return headers;
}

// Content-Length is computed from body.size(), so it always matches the body actually sent. For
// example, "a=1" gives "Content-Length: 3". extra_headers is inserted before the blank line and
// must bring its own CRLF endings. An empty body still gets "Content-Length: 0".
std::string form_post(const std::string& path, const std::string& body, const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace

// One row of the table. The defaults describe a successful HTTP/1.1 GET with an empty base, no
// parameters, no fragment and no header-table overflow, so each row sets only what differs. The
// headers list holds only the headers the row checks, not every header it sends.
struct RequestCase {
  const char* name;
  std::string raw;
  // When true, ParsesOrFails checks only the failure itself, peer_closed and the buffer bound. All
  // other fields of the row are then ignored.
  bool fails = false;
  // Expected to be true only when the input ends before a complete request; both rows that set it
  // give an empty or cut-off request line.
  bool peer_closed = false;
  const char* method = "GET";
  const char* version = "1.1";
  // Null means the parser must also report null. EXPECT_STREQ treats two null pointers as equal
  // and a null against a string as different.
  const char* path = nullptr;
  // A relative prefix of one "../" per '/' after the first in the decoded path, with trailing
  // slashes dropped and at most ten levels. For example, "/a//b/" becomes "/a//b", which has three
  // slashes and so gives "../../".
  const char* base = "";
  std::vector<Param> params = {};
  std::vector<Header> headers = {};
  const char* fragment = nullptr;
  bool overflowed = false;
};

// Lets gtest print a row as its name instead of dumping the struct's bytes when an assertion on it
// fails.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestTableTest : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestTableTest, ParsesOrFails) {
  start_runtime();
  const RequestCase& c = GetParam();
  // The request is dereferenced before the failure flag is checked, so read_request must return a
  // request object even when parsing fails.
  Outcome outcome = read_request(c.raw);
  HttpRequest& r = *outcome.request;
  ASSERT_EQ(outcome.failed, c.fails);
  EXPECT_EQ(r.peer_closed(), c.peer_closed);
  // Checked on every row, failing ones included. Inputs larger than the buffer, such as the
  // 70001-byte target, must be refused without the parser using more than BUFFER_SIZE.
  EXPECT_LE(r.buffer_used(), Request::BUFFER_SIZE);
  // After a failure the parsed fields carry no promised values, so nothing more is compared.
  if (c.fails) return;
  EXPECT_EQ(r.header_table_overflowed(), c.overflowed);

  EXPECT_STREQ(r.method(), c.method);
  EXPECT_STREQ(r.version(), c.version);
  EXPECT_STREQ(r.path(), c.path);
  EXPECT_STREQ(r.base(), c.base);
  EXPECT_STREQ(r.fragment(), c.fragment);
  // Asserting the count first keeps the indexed loop in range. Parameters are compared by
  // position: query parameters come first, then form-body parameters, then those taken from
  // cookies. FormPostKeepsQueryAndBeatsCookie shows this, with a from the query, b and c from the
  // body, and d from a cookie.
  ASSERT_EQ(r.parameter_count(), c.params.size());
  for (unsigned long i = 0; i < c.params.size(); i++) {
    EXPECT_EQ(r.parameter_name_at(i), c.params[i].first);
    const char* value = r.parameter_value_at(i);
    // A nullopt entry marks a name given without '=', whose value must be null. This differs from
    // "r=", which must read as an empty string.
    if (c.params[i].second) {
      ASSERT_NE(value, nullptr) << c.params[i].first;
      EXPECT_EQ(value, *c.params[i].second);
    } else {
      EXPECT_EQ(value, nullptr) << c.params[i].first;
    }
  }
  // A header is only checked when it is present. Rows look up "Host" and "host", and "X-A" as
  // "x-a", so name lookup must ignore case.
  for (const Header& h : c.headers) {
    ASSERT_NE(r.header_by_name(h.first.c_str()), nullptr) << h.first;
    EXPECT_EQ(r.header_by_name(h.first.c_str()), h.second);
  }
}

// A single path segment of 70000 letters. The row that uses it expects the read to fail rather
// than the line being cut short.
const std::string kHugeTarget = "/" + std::string(70000, 'a');

// The rows cover parsing and failure. Sixteen parameters and sixteen ordinary headers fit, and a
// seventeenth is dropped; dropping a parameter also drops the fragment, and dropping a header sets
// the overflow flag. Headers the checks read are kept beyond the table, but seventeen of them
// fail. Cookies named with the page's prefix fill only parameters the query lacks. Any doubt about
// body length fails the request. The final lambda names each test after its row, so every name
// must be unique and made of identifier characters.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTableTest,
    testing::Values(
        // Paths, base and query parameters.
        RequestCase{.name = "PathBaseAndParameters",
                    .raw = "GET /a//b/?x=1&y&z=%41 HTTP/1.1\r\nHost: h:1\r\n\r\n",
                    .path = "/a//b",
                    .base = "../../",
                    .params = {{"x", "1"}, {"y", std::nullopt}, {"z", "A"}},
                    .headers = {{"Host", "h:1"}, {"host", "h:1"}}},
        RequestCase{.name = "Root", .raw = "GET / HTTP/1.0\r\n\r\n", .version = "1.0", .path = "/"},
        RequestCase{.name = "RootWithSlashes", .raw = "GET /// HTTP/1.1\r\n\r\n", .path = "/"},
        RequestCase{
            .name = "DecodedPath", .raw = "GET /leak%2fsites/ HTTP/1.1\r\n\r\n", .path = "/leak/sites", .base = "../"},
        RequestCase{.name = "BaseStopsAtTenLevels",
                    .raw = "GET /1/2/3/4/5/6/7/8/9/10/11/12/13 HTTP/1.1\r\n\r\n",
                    .path = "/1/2/3/4/5/6/7/8/9/10/11/12/13",
                    .base = "../../../../../../../../../../"},
        RequestCase{.name = "PlusEmptyValueAndFragment",
                    .raw = "GET /p?q=a+b%20c&r=#frag%21 HTTP/1.1\r\n\r\n",
                    .path = "/p",
                    .params = {{"q", "a b c"}, {"r", ""}},
                    .fragment = "frag!"},
        RequestCase{.name = "EmptyQuery", .raw = "GET /p? HTTP/1.1\r\n\r\n", .path = "/p"},
        RequestCase{.name = "EmptyPieces",
                    .raw = "GET /p?&a HTTP/1.1\r\n\r\n",
                    .path = "/p",
                    .params = {{"", std::nullopt}, {"a", std::nullopt}}},
        RequestCase{.name = "EscapedNulEndsTheValue",
                    .raw = "GET /p?a=x%00y HTTP/1.1\r\n\r\n",
                    .path = "/p",
                    .params = {{"a", "x"}}},
        RequestCase{.name = "SeventeenthParameterAndFragmentDropped",
                    .raw = "GET /p?" + many_parameters(17) + "#f HTTP/1.1\r\n\r\n",
                    .path = "/p",
                    .params = {{"p0", "0"},
                               {"p1", "1"},
                               {"p2", "2"},
                               {"p3", "3"},
                               {"p4", "4"},
                               {"p5", "5"},
                               {"p6", "6"},
                               {"p7", "7"},
                               {"p8", "8"},
                               {"p9", "9"},
                               {"p10", "10"},
                               {"p11", "11"},
                               {"p12", "12"},
                               {"p13", "13"},
                               {"p14", "14"},
                               {"p15", "15"}}},
        RequestCase{.name = "TabsAndRunsOfBlanks", .raw = "GET\t /p \t HTTP/1.1\r\n\r\n", .path = "/p"},
        RequestCase{.name = "BareLineFeeds",
                    .raw = "GET /p HTTP/1.1\nX-A: \t v \n\n",
                    .path = "/p",
                    .headers = {{"x-a", "v "}}},
        RequestCase{.name = "SixteenHeaders",
                    .raw = "GET /p HTTP/1.1\r\n" + many_headers(16) + "\r\n",
                    .path = "/p",
                    .headers = {{"X-H15", "v"}}},
        RequestCase{.name = "HeaderValueWithColons",
                    .raw = "GET /p HTTP/1.1\r\nReferer: http://h:80/x\r\n\r\n",
                    .path = "/p",
                    .headers = {{"Referer", "http://h:80/x"}}},
        // Cookies named after the page become parameters the query lacks.
        RequestCase{.name = "CookiesOfThePage",
                    .raw = "GET /config/process HTTP/1.1\r\nCookie: config_process_sort=2; "
                           "other=1; config_process_filter=a%20b%3Bc;config_process_state\r\n\r\n",
                    .path = "/config/process",
                    .base = "../",
                    .params = {{"sort", "2"}, {"filter", "a b;c"}, {"state", std::nullopt}},
                    .headers = {{"Cookie",
                                 "config_process_sort=2; other=1; "
                                 "config_process_filter=a%20b%3Bc;config_process_state"}}},
        RequestCase{.name = "QueryWinsOverCookie",
                    .raw = "GET /config/process?sort=5 HTTP/1.1\r\n"
                           "Cookie: config_process_sort=2\r\n\r\n",
                    .path = "/config/process",
                    .base = "../",
                    .params = {{"sort", "5"}}},
        RequestCase{.name = "CookieWithoutParameterName",
                    .raw = "GET /leak/sites HTTP/1.1\r\nCookie: leak_sites=1; leak_sites_=2; "
                           "leak_sitesXmode=3; leak=4\r\n\r\n",
                    .path = "/leak/sites",
                    .base = "../",
                    .params = {{"mode", "3"}}},
        RequestCase{.name = "CookieThatIsNotCleanlyEscapedStaysRaw",
                    .raw = "GET /p HTTP/1.1\r\nCookie: p_x=100%+1\r\n\r\n",
                    .path = "/p",
                    .params = {{"x", "100%+1"}}},
        // Form bodies.
        RequestCase{.name = "FormPost",
                    .raw = form_post("/process_login", "username=bob&password=s%3Dcr+t&uri=%2F"),
                    .method = "POST",
                    .path = "/process_login",
                    .params = {{"username", "bob"}, {"password", "s=cr t"}, {"uri", "/"}}},
        RequestCase{.name = "FormPostKeepsQueryAndBeatsCookie",
                    .raw = form_post("/f?a=1", "b=2&c=\xc3\xa9", "Cookie: f_b=9; f_d=4\r\n"),
                    .method = "POST",
                    .path = "/f",
                    .params = {{"a", "1"}, {"b", "2"}, {"c", "\xc3\xa9"}, {"d", "4"}}},
        RequestCase{.name = "EmptyFormPost", .raw = form_post("/f", ""), .method = "POST", .path = "/f"},
        // Failures.
        RequestCase{.name = "PeerClosedBeforeAnyByte", .raw = "", .fails = true, .peer_closed = true},
        RequestCase{.name = "PeerClosedMidLine", .raw = "GET /x HT", .fails = true, .peer_closed = true},
        RequestCase{.name = "EmptyRequestLine", .raw = "\r\nGET / HTTP/1.1\r\n\r\n", .fails = true},
        RequestCase{.name = "MalformedEscapeInQuery", .raw = "GET /x?%4 HTTP/1.1\r\n\r\n", .fails = true},
        RequestCase{.name = "MalformedEscapeInName", .raw = "GET /x?%zz=1 HTTP/1.1\r\n\r\n", .fails = true},
        RequestCase{.name = "MalformedEscapeInPath", .raw = "GET /%g0 HTTP/1.1\r\n\r\n", .fails = true},
        RequestCase{.name = "MalformedEscapeInFragment", .raw = "GET /x?a#%4 HTTP/1.1\r\n\r\n", .fails = true},
        RequestCase{.name = "VersionTooLong", .raw = "GET /x HTTP/1.10\r\n\r\n", .fails = true},
        RequestCase{.name = "VersionPrefix", .raw = "GET /x FOO/1.1\r\n\r\n", .fails = true},
        RequestCase{.name = "TrailingBlankAfterVersion", .raw = "GET /x HTTP/1.1 \r\n\r\n", .fails = true},
        RequestCase{.name = "LeadingBlank", .raw = " GET /x HTTP/1.1\r\n\r\n", .fails = true},
        RequestCase{.name = "MissingTarget", .raw = "GET\r\n\r\n", .fails = true},
        RequestCase{.name = "MissingVersion", .raw = "GET /x\r\n\r\n", .fails = true},
        RequestCase{.name = "PathWithoutSlash", .raw = "GET x HTTP/1.1\r\n\r\n", .fails = true},
        RequestCase{.name = "EmptyPath", .raw = "GET ?a=1 HTTP/1.1\r\n\r\n", .fails = true},
        RequestCase{
            .name = "DecodedPathWithoutSlash", .raw = "GET %2fx HTTP/1.1\r\n\r\n", .fails = false, .path = "/x"},
        RequestCase{.name = "Put", .raw = "PUT /x HTTP/1.1\r\n\r\n", .fails = true},
        RequestCase{.name = "Head", .raw = "HEAD /x HTTP/1.1\r\n\r\n", .fails = true},
        RequestCase{.name = "SeventeenHeadersKeepTheFirstSixteen",
                    .raw = "GET /p HTTP/1.1\r\n" + many_headers(17) + "\r\n",
                    .fails = false,
                    .path = "/p",
                    .headers = {{"X-H15", "v"}},
                    .overflowed = true},
        // The headers the console's checks read are kept wherever they stand.
        RequestCase{.name = "CheckedHeadersBeyondTheTableAreKept",
                    .raw = "GET /p HTTP/1.1\r\n" + many_headers(20) +
                           "Host: h:1\r\nOrigin: http://o\r\nSec-Fetch-Site: cross-site\r\nReferer: http://r/\r\n"
                           "Connection: keep-alive\r\nContent-Length: 0\r\nCookie: c=1\r\n\r\n",
                    .path = "/p",
                    .headers = {{"Host", "h:1"},
                                {"Origin", "http://o"},
                                {"Sec-Fetch-Site", "cross-site"},
                                {"Referer", "http://r/"},
                                {"Connection", "keep-alive"},
                                {"Content-Length", "0"},
                                {"Cookie", "c=1"},
                                {"X-H0", "v"}},
                    .overflowed = true},
        RequestCase{.name = "SeventeenCheckedHeadersFail",
                    .raw = "GET /p HTTP/1.1\r\n" + repeated("Host: h\r\n", 17) + "\r\n",
                    .fails = true},
        // Framing: a body length that is not certain fails; a GET's body is read.
        RequestCase{.name = "ContentLengthAndTransferEncoding",
                    .raw = "GET /p HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\nx",
                    .fails = true},
        RequestCase{.name = "TransferEncoding",
                    .raw = "GET /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    .fails = true},
        RequestCase{.name = "TwoContentLengths",
                    .raw = "GET /p HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
                    .fails = true},
        RequestCase{.name = "GetWithABody",
                    .raw = "GET /p?a=1 HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nb=2",
                    .path = "/p",
                    .params = {{"a", "1"}}},
        RequestCase{.name = "GetBodyCutShort", .raw = "GET /p HTTP/1.1\r\nContent-Length: 9\r\n\r\nb=2", .fails = true},
        RequestCase{.name = "HeaderWithoutColon", .raw = "GET /p HTTP/1.1\r\nHost h\r\n\r\n", .fails = true},
        RequestCase{.name = "CrWithoutLfInHeader", .raw = "GET /p HTTP/1.1\r\nA: x\ry\r\n\r\n", .fails = true},
        RequestCase{.name = "HeadersCutByEndOfInput", .raw = "GET /p HTTP/1.1\r\nA: x\r\n", .fails = true},
        RequestCase{
            .name = "RequestLineLargerThanTheBuffer", .raw = "GET " + kHugeTarget + " HTTP/1.1\r\n\r\n", .fails = true},
        RequestCase{.name = "PostWithCharset",
                    .raw = "POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; "
                           "charset=UTF-8\r\nContent-Length: 3\r\n\r\na=1",
                    .fails = true},
        RequestCase{
            .name = "PostWithoutContentType", .raw = "POST /f HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1", .fails = true},
        RequestCase{.name = "PostWithoutLength",
                    .raw = "POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\na=1",
                    .fails = true},
        RequestCase{.name = "PostWithBadLength",
                    .raw = "POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 3x\r\n\r\na=1",
                    .fails = true},
        RequestCase{.name = "PostLongerThanTheFreeBuffer",
                    .raw = "POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 65536\r\n\r\na=1",
                    .fails = true},
        RequestCase{.name = "PostBodyCutShort",
                    .raw = "POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 10\r\n\r\na=1",
                    .fails = true},
        RequestCase{.name = "PostWithMalformedEscape", .raw = form_post("/f", "a=%"), .fails = true},
        // The body fits the buffer but its decoded copy does not: no partial parameters.
        RequestCase{.name = "PostWhoseParametersDoNotFit",
                    .raw = form_post("/f", "a=" + std::string(39990, 'x') + "&b=12345"),
                    .fails = true}),
    [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Accessors and class operations

TEST(Request, TypedParametersByIndexAndName) {
  start_runtime();
  // Parameters by position are b=0, B=1, i=2, h=3, and so on. The indexed reads below depend on
  // this order.
  Outcome outcome =
      read_request("GET /t?b=true&B=TRUE&i=-12&h=0x1f&o=017&u=4294967295&big=-9000000000&d=2.5&n HTTP/1.1\r\n\r\n");
  ASSERT_FALSE(outcome.failed);
  const HttpRequest& r = *outcome.request;
  // Only the lowercase text "true" counts as true, so B=TRUE reads as false.
  EXPECT_TRUE(r.bool_parameter_by_name("b"));
  EXPECT_TRUE(r.bool_parameter_at(0));
  EXPECT_FALSE(r.bool_parameter_by_name("B"));
  EXPECT_EQ(r.int32_parameter_by_name("i"), -12);
  // Integer values accept a 0x prefix as hex and a leading 0 as octal: 0x1f gives 31 and 017 gives
  // 15.
  EXPECT_EQ(r.int32_parameter_by_name("h"), 31);
  EXPECT_EQ(r.int32_parameter_by_name("o"), 15);
  // The largest 32-bit unsigned value must parse without wrapping.
  EXPECT_EQ(r.uint32_parameter_by_name("u"), 4294967295u);
  // The value lies below the 32-bit range, so only the 64-bit reader can return it intact.
  EXPECT_EQ(r.int64_parameter_by_name("big"), -9000000000LL);
  // Index 3 is h=0x1f, read through the unsigned 64-bit reader by position.
  EXPECT_EQ(r.uint64_parameter_at(3), 31u);
  EXPECT_DOUBLE_EQ(r.double_parameter_by_name("d"), 2.5);
  // Missing parameters and null values read as false or 0.
  EXPECT_EQ(r.int32_parameter_by_name("n"), 0);
  EXPECT_EQ(r.int64_parameter_by_name("missing"), 0);
  // Index 99 lies past the nine parameters and must read as false rather than fault.
  EXPECT_FALSE(r.bool_parameter_at(99));
  EXPECT_EQ(r.parameter_by_name("missing"), nullptr);
}

TEST(Request, UnescapeDecodesInPlace) {
  struct Case {
    const char* in;
    const char* out;  // null: malformed
  };
  const Case cases[] = {{"a+b", "a b"}, {"%41%4a%4A", "AJJ"}, {"x%00y", "x"},
                        {"%", nullptr}, {"%4", nullptr},      {"%g1", nullptr},
                        {"", ""},       {"100%25", "100%"},   {"%c3%a9", "\xc3\xa9"}};
  for (const Case& c : cases) {
    // A std::string copy gives unescape a writable, NUL-terminated buffer, because decoding
    // rewrites the text in place. The empty case still has its terminator.
    std::string text = c.in;
    // Returns the decoded text, or null when an escape is malformed. A malformed escape is a '%'
    // not followed by two hex digits, as in "%", "%4" and "%g1". "%25" becomes a literal '%' that
    // is not decoded again, and "%00" ends the string.
    char* result = Request::unescape(&text[0]);
    if (c.out == nullptr) {
      EXPECT_EQ(result, nullptr) << c.in;
    } else {
      EXPECT_STREQ(result, c.out) << c.in;
    }
  }
}

TEST(Request, ParsesHttpDatesInTheirThreeFormsAsUtc) {
  struct Case {
    const char* text;
    time_t expected;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", 0},
      {"yesterday", 0},
      {"", 0},
  };
  // Moves the local zone away from UTC, so a parser that applied local time would give a different
  // number. All three date forms must yield the same UTC value. Text with trailing words,
  // unparsable text, an empty string and null all give 0. The setenv call stays in effect for the
  // rest of the process.
  setenv("TZ", "America/New_York", 1);
  tzset();
  for (const Case& c : cases) EXPECT_EQ(Request::ptime(c.text), c.expected) << c.text;
  EXPECT_EQ(Request::ptime(nullptr), 0);
}

TEST(Request, HeadersDatesAndAcceptableTypes) {
  start_runtime();
  Outcome outcome = read_request(
      "GET /leak/sites HTTP/1.1\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9\r\n\r\n");
  ASSERT_FALSE(outcome.failed);
  HttpRequest& r = *outcome.request;
  // The header name is matched regardless of case. A header that is absent reads as time 0.
  EXPECT_EQ(r.time_header_by_name("if-modified-since"), 784111777);
  EXPECT_EQ(r.time_header_by_name("Date"), 0);
  const char* types[] = {"text/plain", "application/xml"};
  // With both types offered, the one that Accept lists is returned. With only text/plain offered,
  // which Accept does not list, text/plain is still returned. With no types offered, the result is
  // null.
  EXPECT_STREQ(r.acceptable_content_type(types, 2), "application/xml");
  EXPECT_STREQ(r.acceptable_content_type(types, 1), "text/plain");
  EXPECT_EQ(r.acceptable_content_type(types, 0), nullptr);

  // The prefix is the path without its leading '/' and with each '/' turned into '_'. It is newly
  // allocated, so the caller frees it with Memory::free.
  char* prefix = r.cookie_prefix();
  EXPECT_STREQ(prefix, "leak_sites");
  Memory::free(prefix);
}

TEST(Request, AddedHeadersAndDefaultParametersAreCopiedAndBounded) {
  // Builds a request from a bare target without a server or stream. The unique_ptr owns the
  // result.
  std::unique_ptr<Request> r(Request::parse(nullptr, "/p?a=1"));
  ASSERT_NE(r, nullptr);
  // The convention is false when the parameter was added and true when it was not, either because
  // the name already exists or because the table is full. Adding b with a null value succeeds and
  // counts as a parameter.
  EXPECT_TRUE(r->add_default_parameter("a", "2"));  // present already
  EXPECT_FALSE(r->add_default_parameter("b", nullptr));
  EXPECT_EQ(r->parameter_count(), 2u);
  EXPECT_EQ(r->parameter_value_at(1), nullptr);
  // Slots 2 through 15 bring the table to sixteen parameters, so the next add must be refused.
  for (int i = 2; i < 16; i++) EXPECT_FALSE(r->add_default_parameter(std::to_string(i).c_str(), "v"));
  EXPECT_TRUE(r->add_default_parameter("17th", "v"));

  std::string name = "X-Temp";
  // Sixteen adds with the same name all succeed; duplicates are not merged. This fills the header
  // table, so the seventeenth add reports true, meaning it was refused.
  for (int i = 0; i < 16; i++) EXPECT_FALSE(r->add_header(name.c_str(), "v"));
  // Rewriting the caller's string after the adds shows that the request stored its own copy of the
  // name.
  name = "changed";  // the request kept its own copy
  EXPECT_STREQ(r->header_name_at(0), "X-Temp");
  EXPECT_TRUE(r->add_header("X-17", "v"));
}

TEST(Request, ParseAndTestParseRequestLine) {
  std::unique_ptr<Request> r(Request::parse(nullptr, "/a/b?x=%41"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->protocol(), Server::HTTP);
  EXPECT_STREQ(r->protocol_name(), "http");
  EXPECT_STREQ(r->raw_uri(), "/a/b?x=%41");
  EXPECT_STREQ(r->raw_query(), "x=%41");
  EXPECT_STREQ(r->parameter_by_name("x"), "A");
  // A target that does not start with '/' yields no request.
  EXPECT_EQ(Request::parse(nullptr, "a/b"), nullptr);

  // Parses one request line on its own, without a stream or server. A version with more than one
  // digit after the dot is rejected with null.
  std::unique_ptr<HttpRequest> line(HttpRequest::test_parse_request_line("GET /x?y=1 HTTP/1.0"));
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line->method(), "GET");
  EXPECT_STREQ(line->version(), "1.0");
  EXPECT_EQ(line->server(), nullptr);
  EXPECT_EQ(HttpRequest::test_parse_request_line("GET /x HTTP/1.10"), nullptr);
}

// With traffic logging on, the request is copied into the log file, but a
// form body (which may hold a password) shows only as stars.
TEST(Request, TrafficLogMasksTheFormBody) {
  start_runtime();
  // TempLog captures what the runtime logs while it is in scope. created() must be checked first,
  // because a missing file would make the comparison meaningless.
  TempLog log;
  ASSERT_TRUE(log.created());
  // With HTTP_CONTENT set, the received request is copied into the log. Line endings appear there
  // as bare LF.
  DebugFlag::set(DebugFlag::HTTP_CONTENT);
  Outcome outcome = read_request(form_post("/process_login", "password=secret"));
  EXPECT_FALSE(outcome.failed);
  // The flag is cleared before the comparison so later tests do not log traffic. The 15 stars
  // match the 15 bytes of "password=secret".
  DebugFlag::set(0);
  EXPECT_EQ(log.text(),
            "POST /process_login HTTP/1.1\nContent-Type: application/x-www-form-urlencoded\n"
            "Content-Length: 15\n\n***************");
}
