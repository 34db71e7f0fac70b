// The pages that come with the console, written straight into a response:
// the process configuration and the environment, whose values are made
// printable, cut to the entry buffer and masked when they look secret.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "io/xml.hpp"
#include "servlets/console_pages.hpp"
#include "web_test_support.hpp"

extern char** environ;

using namespace qvprof;
using namespace qvprof_test;

namespace {

// The page content as the servlet writes it, without framing.
std::string content_of(Servlet& servlet) {
  Exchange x("/page");
  x.response().ok("text/xml", -1);
  x.response().end_header();
  servlet.service(&x.request(), &x.response());
  x.response().end();
  return body_of(x.received());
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
  return std::string("\t<entry>\n\t\t<name>") + name + "</name>\n\t\t<value>" + value + "</value>\n\t</entry>\n";
}

}  // namespace

TEST(EnvironmentPage, ListsEntriesInOrderPrintableAndMasked) {
  start_runtime();
  std::string long_value(1500, 'v');
  FixtureEnvironment env({"B=2", "A=tab\there", "ESC=a\x1b[0mb", "EMPTY=", "NOEQUALS\x01x", "DB_Password=hunter2",
                          "api_key=k", "GITHUB_TOKEN=t", "MySecret=s", "AWS_CREDENTIALS=c", "PASSWD=p", "KEYBOARD=us",
                          "LONG=" + long_value, "X=a=b<&>"});
  EnvironmentVariablesServlet page;
  std::string expected = std::string("<title>Environment variables</title>\n") + "<environment-variables>\n" +
                         entry("B", "2") + entry("A", "tab here") + entry("ESC", "a [0mb") + entry("EMPTY", "") +
                         entry("NOEQUALS x", "Invalid_Environment_Variable") + entry("DB_Password", "******") +
                         entry("api_key", "******") + entry("GITHUB_TOKEN", "******") + entry("MySecret", "s") +
                         entry("AWS_CREDENTIALS", "******") + entry("PASSWD", "******") + entry("KEYBOARD", "us") +
                         entry("LONG", std::string(1023 - 5, 'v').c_str()) + entry("X", "a=b&lt;&amp;&gt;") +
                         "</environment-variables>\n";
  EXPECT_EQ(content_of(page), expected);
}

TEST(EnvironmentPage, SecretNamesByWholeWordsInAnyCase) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"PASSWORD", true},
      {"my_passwd", true},
      {"Client_Secret", true},
      {"token", true},
      {"CREDENTIAL", true},
      {"AWS_CREDENTIALS", true},
      {"SSH_KEY", true},
      {"DB_PASS", true},
      {"PASS", true},
      {"MYSQL_PWD", true},
      {"GITHUB_PAT", true},
      {"NPM_AUTH", true},
      {"app.apikey", true},
      {"tls-private-key", true},
      {"Db.Pass", true},
      {"PWD", false},
      {"pwd", false},
      {"OLDPWD", false},
      {"HOME", false},
      {"PATH", false},
      {"MONKEY", false},
      {"KEYBOARD", false},
      {"TOKE", false},
      {"PASSAGE_DIR", false},
      {"AUTHOR", false},
      {"DATABASE_URL", false},
      {"", false},
      {"_", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnvironmentVariablesServlet::is_secret_name(c.name), c.secret) << c.name;
  }
}

TEST(EnvironmentPage, SecretsInsideValuesAreMasked) {
  struct Case {
    const char* value;
    const char* shown;
  } cases[] = {
      {"postgres://app:pw@db.example:5432/app", "postgres://******@db.example:5432/app"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"http://user:p%40ss@proxy:3128/", "http://******@proxy:3128/"},
      {"https://a@b@host/x?y=@z", "https://******@host/x?y=@z"},
      {"-Xmx1g -Djavax.net.ssl.keyStorePassword=changeit -Dx=1",
       "-Xmx1g -Djavax.net.ssl.keyStorePassword=****** -Dx=1"},
      {"user=a&password=b&x=c", "user=a&password=******&x=c"},
      {"SECRET=s3;other=1", "SECRET=******;other=1"},
      {"password=", "password="},
      {"/usr/local/bin:/usr/bin", "/usr/local/bin:/usr/bin"},
      {"://@", "://@"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char masked[256];
    EnvironmentVariablesServlet::mask_secrets_in_value(c.value, masked, sizeof masked);
    EXPECT_STREQ(masked, c.shown) << c.value;
  }
  char small[8];
  EnvironmentVariablesServlet::mask_secrets_in_value("secret=abcdef", small, sizeof small);
  EXPECT_STREQ(small, "secret=");
}

TEST(ProcessConfigurationPage, ShowsUserHostPidAndDirectory) {
  start_runtime();
  char host[256];
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  setenv("LOGNAME", "alice", 1);
  std::string expected = "<title>Process configuration</title>\n<process-config>\n\t<user>alice</user>\n\t<host>" +
                         std::string(host) + "</host>\n\t<pid>" + std::to_string(getpid()) +
                         "</pid>\n\t<current-working-directory>" + cwd +
                         "</current-working-directory>\n</process-config>\n";
  ProcessConfigurationServlet page;
  EXPECT_EQ(content_of(page), expected);
  // The user is the process's, read once: a later change of the
  // environment does not make the page name someone else.
  unsetenv("LOGNAME");
  EXPECT_EQ(content_of(page), expected);
}

// The working directory is asked again (at most a tenth of a second late):
// a directory the process changed to shows on a later page.
TEST(ProcessConfigurationPage, FollowsAChangedWorkingDirectory) {
  start_runtime();
  char before[1024];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ProcessConfigurationServlet page;
  content_of(page);
  char elsewhere[] = "/tmp/process-page-XXXXXX";
  ASSERT_NE(mkdtemp(elsewhere), nullptr);
  ASSERT_EQ(chdir(elsewhere), 0);
  const std::string shown = std::string("<current-working-directory>") + elsewhere + "<";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    seen = content_of(page).find(shown) != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  ASSERT_EQ(chdir(before), 0);
  rmdir(elsewhere);
}

TEST(ProcessConfigurationPage, UserIsTheLogNameOrElseTheUserId) {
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
    char buffer[32];
    EXPECT_EQ(std::string(process_user(buffer, sizeof buffer)), c.user);
  }
}

TEST(MakePrintable, ReplacesEveryControlAndHighByte) {
  char text[] =
      "a\tb\nc\x7f"
      "d\x80"
      "e\x1b"
      "f g~";
  make_printable(text);
  EXPECT_STREQ(text, "a b c d e f g~");
}
