// libtrackhook under a probe child: activation from the process arguments,
// routing to the host's intercepts, bypass blocks, aligned blocks, and a host
// that lacks an intercept.
#include <gtest/gtest.h>

#include "child_process.hpp"

namespace syshooks_test {
namespace {

constexpr const char* kCommonChecks =
    "realloc-null-is-malloc ok\nrealloc-keeps-data ok\ncalloc-zeroed ok\ncalloc-overflow ok\naligned ok\n";
constexpr const char* kHostChecks =
    "aligned-blocks-returned ok\nrealloc-through-host ok\ntracker-allocation-bypassed ok\nfree-through-host ok\n";

struct ActivationCase {
  const char* variant;
  const char* argument;  // passed after the command, as the host's option would be
  const char* route;     // where malloc went: host, bypass or libc
};

// The probe variant running one command under libtrackhook.
ChildResult run_tracked(const ActivationCase& c, const char* command) {
  std::vector<std::string> args = {probe(c.variant), command};
  if (c.argument) args.push_back(c.argument);
  return run_child(args, {"LD_PRELOAD=" + library("trackhook")});
}

class Activation : public testing::TestWithParam<ActivationCase> {};

TEST_P(Activation, RoutesTheHeapAsTheOptionSays) {
  const ActivationCase& c = GetParam();
  ChildResult r = run_tracked(c, "track");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string expected = std::string("malloc ") + c.route + "\n" + kCommonChecks;
  if (std::string(c.route) == "host") expected += kHostChecks;
  EXPECT_EQ(r.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Options, Activation,
                         testing::Values(ActivationCase{"hook_probe", nullptr, "libc"},
                                         ActivationCase{"hook_probe", "-XX:NativeMemoryTracking=off", "libc"},
                                         ActivationCase{"hook_probe", "-XX:NativeMemoryTracking=summar", "libc"},
                                         ActivationCase{"hook_probe", "-XX:NativeMemoryTracking=summary", "host"},
                                         ActivationCase{"hook_probe", "-XX:NativeMemoryTracking=detail", "host"},
                                         ActivationCase{"hook_probe", "-Dx=-XX:NativeMemoryTracking=details", "host"},
                                         // Without the host's intercepts every tracked block is a bypass block.
                                         ActivationCase{"hook_probe_nohost", "-XX:NativeMemoryTracking=summary",
                                                        "bypass"},
                                         ActivationCase{"hook_probe_nohost", nullptr, "libc"}),
                         [](const auto& info) {
                           return case_name({info.param.variant, info.param.argument});
                         });

void PrintTo(const ActivationCase& c, std::ostream* os) { *os << c.route; }

class UsableSize : public testing::TestWithParam<ActivationCase> {};

TEST_P(UsableSize, CoversTheCallersBlockOnEveryRoute) {
  ChildResult r = run_tracked(GetParam(), "usable");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "usable-null ok\nusable-malloc-realloc ok\nusable-calloc ok\nusable-aligned ok\n");
}

INSTANTIATE_TEST_SUITE_P(Routes, UsableSize,
                         testing::Values(ActivationCase{"hook_probe", "-XX:NativeMemoryTracking=summary", "host"},
                                         ActivationCase{"hook_probe_nohost", "-XX:NativeMemoryTracking=summary",
                                                        "bypass"},
                                         ActivationCase{"hook_probe", nullptr, "libc"}),
                         [](const auto& info) { return std::string(info.param.route); });

// The interposer's own entry points carry its prefix, so a program's init
// and on_load stay the program's, with tracking on or off.
TEST(TrackingHost, LeavesTheProgramsOwnInitAndOnLoadAlone) {
  for (const char* option : {"-XX:NativeMemoryTracking=off", "-XX:NativeMemoryTracking=summary"}) {
    ChildResult r =
        run_child({probe("hook_probe"), "own-entry-points", option}, {"LD_PRELOAD=" + library("trackhook")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "init 42 on_load 43\n") << option;
  }
}

// The host's tracker confirms at exit that it was asked to track, with the
// counts it kept; without the option it says nothing.
TEST(TrackingHost, PrintsASummaryAtExitWhenAsked) {
  ChildResult tracked = run_child({probe("hook_probe"), "track", "-XX:NativeMemoryTracking=summary"},
                                  {"LD_PRELOAD=" + library("trackhook")});
  EXPECT_EQ(tracked.exit_code, 0) << tracked.err;
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      tracked.err,
      "Native memory tracking: [1-9][0-9]* mallocs, [1-9][0-9]* reallocs, [1-9][0-9]* frees \\(and [0-9]+ of "
      "blocks it never handed out\\); [0-9]+ blocks of [0-9]+ bytes live at exit.\n"))
      << tracked.err;
  ChildResult off =
      run_child({probe("hook_probe"), "track", "-XX:NativeMemoryTracking=off"}, {"LD_PRELOAD=" + library("trackhook")});
  EXPECT_EQ(off.err, "");
}

TEST(TrackingHost, MissingReallocInterceptEndsTheProcess) {
  ChildResult r = run_child({probe("hook_probe_partial"), "track", "-XX:NativeMemoryTracking=summary"},
                            {"LD_PRELOAD=" + library("trackhook")});
  EXPECT_EQ(r.exit_code, 178);
  EXPECT_EQ(r.err, "DLERROR: ReallocIntercept is not found.\n");
}

}  // namespace
}  // namespace syshooks_test
