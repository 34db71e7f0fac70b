// libsyshook under a probe child: the code-cache reservation, the mprotect
// hook, the locking intercepts, the thread-creation hook and the fork hooks.
#include <gtest/gtest.h>

#include "child_process.hpp"

namespace syshooks_test {
namespace {

ChildResult run_under_syshook(const char* command, const char* variant = "hook_probe_nohost") {
  return run_child({probe(variant), command}, {"LD_PRELOAD=" + library("syshook")});
}

struct ProbeCase {
  const char* command;
  const char* variant;
  const char* expected;
};

class Syshook : public testing::TestWithParam<ProbeCase> {};

TEST_P(Syshook, ProbeSeesTheHooksAtWork) {
  ChildResult r = run_under_syshook(GetParam().command, GetParam().variant);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Syshook,
    testing::Values(
        ProbeCase{"codecache", "hook_probe_nohost", "reserved=true listed=yes\n"},
        // This probe's own image lies inside the range, so the kernel cannot
        // place the reservation there.
        ProbeCase{"codecache", "hook_probe_low", "reserved=false listed=no\n"},
        ProbeCase{"protect", "hook_probe_nohost", "results ok\nhook-calls ok\nfirst-call ok\nfailed-call ok\n"},
        ProbeCase{"locking", "hook_probe_nohost",
                  "mlockall-result ok\nmlockall-flags ok\nnothing-locked ok\nmunlockall ok\n"},
        ProbeCase{"threads", "hook_probe_nohost",
                  "register ok\ncreated ok\nhook-saw-argument ok\nthread ran replacement\nhuge stack: 11 id=0\n"},
        ProbeCase{"forking", "hook_probe_nohost",
                  "register ok\nchild before=1 after=1\nparent before=1 after=1 child-exit=0\n"}),
    [](const auto& info) {
      return case_name({info.param.command, info.param.variant});
    });

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.command; }

}  // namespace
}  // namespace syshooks_test

namespace syshooks_test {
namespace {

// Preloaded objects are initialised last first: a library named after
// libsyshook asks before libsyshook has set itself up.
TEST(CodeCacheQuery, BeforeSetUpEndsTheProcess) {
  std::string early = std::string(SYSHOOKS_LIB_DIR) + "/libearly_query.so";
  ChildResult r =
      run_child({probe("hook_probe_nohost"), "codecache"}, {"LD_PRELOAD=" + library("syshook") + ":" + early});
  EXPECT_EQ(r.exit_code, 179);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "syshooks should be fully initialised before invoking is_codecache_region_reserved_successfully\n");
}

}  // namespace
}  // namespace syshooks_test
