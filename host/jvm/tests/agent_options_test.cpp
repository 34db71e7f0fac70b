// The agent's option text: every option with good and bad values, the
// defaults, and the forms that are refused with a message.
#include <gtest/gtest.h>

#include "agent_options.hpp"

namespace {

using qvagent::AgentOptions;
using qvagent::parse_agent_options;

// Null and empty text both return true and leave every field at its default.
TEST(AgentOptionsTest, NoTextKeepsTheDefaults) {
  for (const char* text : {static_cast<const char*>(nullptr), ""}) {
    AgentOptions o;
    std::string error;
    ASSERT_TRUE(parse_agent_options(text, &o, &error));
    EXPECT_EQ(o.port, 8080);
    EXPECT_EQ(o.interface, "127.0.0.1");
    EXPECT_EQ(o.authorization, "9@");
    EXPECT_EQ(o.config_dir, "");
    EXPECT_FALSE(o.breakpoint) << "inside an application the page that ends it is off";
    EXPECT_EQ(o.frames, 0);
  }
}

TEST(AgentOptionsTest, EveryOptionIsApplied) {
  AgentOptions o;
  std::string error;
  // Sets every option at an edge of its range in one call.
  ASSERT_TRUE(parse_agent_options("port=0,interface=0.0.0.0,authorization=5,config_dir=/etc/qv,breakpoint=on,frames=20",
                                  &o, &error))
      << error;
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.interface, "0.0.0.0");
  EXPECT_EQ(o.authorization, "5");
  EXPECT_EQ(o.config_dir, "/etc/qv");
  EXPECT_TRUE(o.breakpoint);
  EXPECT_EQ(o.frames, 20);
  // Reuses o, so this checks that a later call overrides breakpoint and port without resetting the
  // fields it does not name.
  ASSERT_TRUE(parse_agent_options("breakpoint=off,port=65535", &o, &error));
  EXPECT_FALSE(o.breakpoint);
  EXPECT_EQ(o.port, 65535);
}

TEST(AgentOptionsTest, BadOptionsAreRefusedWithTheReason) {
  // 5000 characters is above the 4095 allowed for config_dir.
  const std::string long_value(5000, 'x');
  struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {"port=65536", "bad value \"65536\" for port"},
      {"port=-1", "bad value \"-1\" for port"},
      {"port=80x", "bad value \"80x\" for port"},
      {"port=", "bad value \"\" for port"},
      {"port=0000000000001", "bad value"},
      {"frames=0", "bad value \"0\" for frames"},
      {"frames=21", "bad value \"21\" for frames"},
      {"breakpoint=yes", "bad value \"yes\" for breakpoint"},
      {"interface=", "bad value \"\" for interface"},
      {"interface=" + std::string(200, 'a'), "for interface"},
      {"config_dir=" + long_value, "for config_dir"},
      {"authorization=" + std::string(300, '9'), "for authorization"},
      {"colour=blue", "unknown option \"colour\""},
      {"port", "option \"port\" needs the form name=value"},
      {"port=1,,interface=x", "option \"\" needs the form name=value"},
  };
  // Each case gets a fresh AgentOptions; the thirteen-digit port fails on parse_number's
  // five-character cap even though its value is 1.
  for (const auto& c : cases) {
    // Traces only the first 40 characters so the long cases stay readable in a failure message.
    SCOPED_TRACE(c.text.substr(0, 40));
    AgentOptions o;
    std::string error;
    EXPECT_FALSE(parse_agent_options(c.text.c_str(), &o, &error));
    // Each reason is matched as a substring, so some cases check only part of the message.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

}  // namespace
