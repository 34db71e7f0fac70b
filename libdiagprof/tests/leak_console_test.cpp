// The leak pages as the console serves them over a real socket: where they
// are, who may see them, and that the switches refuse cross-site requests.
#include <gtest/gtest.h>

#include <string>

#include "leak/leak.hpp"
#include "web_test_support.hpp"

using namespace qvprof_test;

namespace {

// With tracking never enabled, the XML page still answers 200 and says the interposer library is
// needed, with a command line to add it. The text and folded pages answer 404.
TEST(LeakConsole, PagesAnswerEngineersWithTrackingOff) {
  qvprof::WebServer* console = started_console("9@");
  ASSERT_NE(console, nullptr);
  int port = console->http().port();
  std::string sites = get(port, "/leak/sites");
  EXPECT_EQ(status_of(sites), 200);
  EXPECT_NE(body_of(sites).find("<content>\n\t\t<leak-detection>\n"
                                "\t\t\t<fstopped>false</fstopped>\n\t\t\t<enabled>false</enabled>\n"
                                "\t\t\t<interposer-needed>\n\t\t\t\t<library>libheaphook.so</library>\n"
                                "\t\t\t\t<command>LD_PRELOAD=$PWD/build/lib/libheaphook.so "),
            std::string::npos)
      << sites;
  EXPECT_EQ(status_of(get(port, "/leak/sites.txt")), 404);
  EXPECT_EQ(status_of(get(port, "/leak/sites.folded")), 404);
  // A switch request that carries neither cross-site header is carried out and answered with a 303
  // redirect.
  std::string same_site = get(port, "/leak/enable?value=false&referer=/leak/sites");
  EXPECT_EQ(status_of(same_site), 303);
}

TEST(LeakConsole, SwitchesRefuseCrossSiteRequests) {
  qvprof::WebServer* console = started_console("9@");
  ASSERT_NE(console, nullptr);
  int port = console->http().port();
  // Either header alone is enough for a 403: an Origin that names another host, or Sec-Fetch-Site
  // saying cross-site.
  for (const char* page : {"/leak/enable?value=true", "/leak/reset"}) {
    EXPECT_EQ(status_of(get(port, page, "Origin: http://elsewhere.example\r\n")), 403) << page;
    EXPECT_EQ(status_of(get(port, page, "Sec-Fetch-Site: cross-site\r\n")), 403) << page;
  }
  // The table is still null, so the refused enable never took effect.
  EXPECT_EQ(qvprof::Leak::_leak, nullptr);  // never enabled
}

TEST(LeakConsole, PagesNeedEngineeringAccess) {
  // Started with "8" rather than "9@", the console refuses every leak page with 403, the switches
  // included.
  qvprof::WebServer* console = started_console("8");
  ASSERT_NE(console, nullptr);
  int port = console->http().port();
  for (const char* page : {"/leak/sites", "/leak/sites.txt", "/leak/sites.folded", "/leak/enable", "/leak/reset"})
    EXPECT_EQ(status_of(get(port, page)), 403) << page;
}

}  // namespace
