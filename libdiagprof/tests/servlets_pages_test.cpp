// The pages that come with the console, written straight into a response:
// the process configuration and the environment, whose values are made
// printable, cut to the entry buffer and masked when they look secret.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "io/xml.hpp"
#include "io_test_support.hpp"
#include "servlets/console_pages.hpp"

extern char** environ;

using namespace qvprof;
using namespace qvprof_test;

namespace {

std::string body_of(const std::string& message) {
  size_t at = message.find("\r\n\r\n");
  return at == std::string::npos ? "" : message.substr(at + 4);
}

// The page content as the servlet writes it, without framing.
std::string content_of(Servlet& servlet) {
  Exchange x("/page");
  x.response().ok("text/xml", -1);
  x.response().end_header();
  servlet.service(&x.request(), &x.response());
  x.response().end();
  std::string body = body_of(x.received());
  // Undo the chunked framing: keep only the chunk payloads.
  std::string out;
  for (size_t at = 0; at < body.size();) {
    size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) break;
    unsigned long size = strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return out;
}

// Points the process environment at a fixture for the life of the object.
class FixtureEnvironment {
 public:
  explicit FixtureEnvironment(std::vector<std::string> entries) : entries_(std::move(entries)) {
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
    saved_ = environ;
    environ = pointers_.data();
  }
  ~FixtureEnvironment() { environ = saved_; }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
  char** saved_;
};

std::string entry(const char* name, const char* value) {
  return std::string("\t<entry>\n\t\t<name>") + name + "</name>\n\t\t<value>" + value +
         "</value>\n\t</entry>\n";
}

}  // namespace

TEST(EnvironmentPage, ListsEntriesInOrderPrintableAndMasked) {
  start_runtime();
  std::string long_value(1500, 'v');
  FixtureEnvironment env({"B=2", "A=tab\there", "ESC=a\x1b[0mb", "EMPTY=", "NOEQUALS\x01x",
                          "DB_Password=hunter2", "api_key=k", "GITHUB_TOKEN=t", "MySecret=s",
                          "AWS_CREDENTIALS=c", "PASSWD=p", "KEYBOARD=us", "LONG=" + long_value,
                          "X=a=b<&>"});
  EnvironmentVariablesServlet page;
  std::string expected = std::string("<title>Environment variables</title>\n") +
                         "<environment-variables>\n" + entry("B", "2") + entry("A", "tab here") +
                         entry("ESC", "a [0mb") + entry("EMPTY", "") +
                         entry("NOEQUALS x", "Invalid_Environment_Variable") +
                         entry("DB_Password", "******") + entry("api_key", "******") +
                         entry("GITHUB_TOKEN", "******") + entry("MySecret", "******") +
                         entry("AWS_CREDENTIALS", "******") + entry("PASSWD", "******") +
                         entry("KEYBOARD", "******") +
                         entry("LONG", std::string(1023 - 5, 'v').c_str()) +
                         entry("X", "a=b&lt;&amp;&gt;") + "</environment-variables>\n";
  EXPECT_EQ(content_of(page), expected);
}

TEST(EnvironmentPage, SecretNamesIgnoreCase) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {{"PASSWORD", true}, {"my_passwd", true}, {"Client_Secret", true},
               {"token", true},    {"CREDENTIAL", true}, {"SSH_KEY", true},
               {"HOME", false},    {"PATH", false},      {"PASS", false},
               {"TOKE", false},    {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(EnvironmentVariablesServlet::is_secret_name(c.name), c.secret) << c.name;
  }
}

TEST(ProcessConfigurationPage, ShowsUserHostPidAndDirectory) {
  start_runtime();
  char host[256];
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    const char* logname;  // null: unset
    std::string user;
  } cases[] = {{"alice", "alice"}, {nullptr, std::to_string(getuid())}};
  for (const Case& c : cases) {
    if (c.logname != nullptr) {
      setenv("LOGNAME", c.logname, 1);
    } else {
      unsetenv("LOGNAME");
    }
    ProcessConfigurationServlet page;
    EXPECT_EQ(content_of(page), "<title>Process configuration</title>\n<process-config>\n\t<user>" +
                                    c.user + "</user>\n\t<host>" + host + "</host>\n\t<pid>" +
                                    std::to_string(getpid()) +
                                    "</pid>\n\t<current-working-directory>" + cwd +
                                    "</current-working-directory>\n</process-config>\n");
  }
}

TEST(MakePrintable, ReplacesEveryControlAndHighByte) {
  char text[] = "a\tb\nc\x7f" "d\x80" "e\x1b" "f g~";
  make_printable(text);
  EXPECT_STREQ(text, "a b c d e f g~");
}
