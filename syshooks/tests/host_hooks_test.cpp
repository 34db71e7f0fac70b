// The host's hooks registered with libsyshook, as the host registers them at
// start-up: each kind of call reaches them, and locking still happens.
#include <gtest/gtest.h>

#include "child_process.hpp"

namespace syshooks_test {
namespace {

TEST(HostHooks, SeeEveryKindOfSystemCall) {
  ChildResult r = run_child({probe("hook_probe"), "host-hooks"}, {"LD_PRELOAD=" + library("syshook")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "mprotect seen mlockall 1 flags 1 munlockall 1 threads 1 fork 1/1 child-after 1\n");
}

TEST(HostHooks, StayUnregisteredWithoutTheInterposer) {
  ChildResult r = run_child({probe("hook_probe"), "host-hooks"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "no host hooks\n");
}

}  // namespace
}  // namespace syshooks_test
