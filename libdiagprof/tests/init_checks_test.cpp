// Fatal checks: the exact line each one prints, the abort, and the latch that
// makes every failure after the first return silently.
#include <gtest/gtest.h>

#include <string>

#include "init.hpp"
#include "init_test_support.hpp"

namespace {

using qvprof_test::literal;

// name labels failures through SCOPED_TRACE; expected is the whole standard-error output of the
// failing check.
struct CheckCase {
  const char* name;
  void (*fail)();
  std::string expected;
};

// Each calls a failure function directly with a fixed site, so the expected lines need no real
// line numbers.
void fail_assert() { qvprof::assert_failed("x > 0", "fn", "src/a.cpp", 12); }
void fail_guarantee() { qvprof::guarantee_failed("p != NULL", "fn", "src/b.cpp", 34); }
void fail_not_reached() { qvprof::hit_should_not_reach_here("fn", "src/c.cpp", 56); }
void fail_unimplemented() { qvprof::hit_unimplemented("fn", "src/d.cpp", 78); }

const CheckCase CHECKS[] = {
    {"assert", fail_assert, "qvprof: assert failed: fn src/a.cpp:12: x > 0\n"},
    {"guarantee", fail_guarantee, "qvprof: guarantee failed: fn src/b.cpp:34: p != NULL\n"},
    {"should_not_reach_here", fail_not_reached, "qvprof: should not reach here: fn src/c.cpp:56\n"},
    {"unimplemented", fail_unimplemented, "qvprof: unimplemented: fn src/d.cpp:78\n"},
};

// Each case runs in a child process; with ^ and $ the output must be exactly that one line.
TEST(ChecksDeathTest, EachCheckPrintsItsLineAndAborts) {
  for (const CheckCase& check : CHECKS) {
    SCOPED_TRACE(check.name);
    EXPECT_EXIT(check.fail(), testing::KilledBySignal(SIGABRT), "^" + literal(check.expected) + "$");
  }
}

// Only the guarantee's line may appear in the child's output.
TEST(ChecksDeathTest, FailureSetsTheLatchBeforeItPrints) {
  // A second check inside the dying process must stay silent: only one line.
  EXPECT_EXIT(
      {
        fail_guarantee();
        fail_assert();
      },
      testing::KilledBySignal(SIGABRT), "^" + literal(CHECKS[1].expected) + "$");
}

// With the latch already set, every check returns without printing or aborting, so this runs in
// the test process; the latch is cleared afterwards for the tests that follow.
TEST(ChecksTest, ChecksReturnSilentlyOnceAborting) {
  qvprof::aborting = true;
  testing::internal::CaptureStderr();
  for (const CheckCase& check : CHECKS) check.fail();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  qvprof::aborting = false;
}

TEST(ChecksDeathTest, MacrosNameTheSiteAndTheConditionAsWritten) {
  // The lambda sits on the next line, hence __LINE__ + 1; the condition is printed as written,
  // parentheses included, and a lambda reports no function name.
  int line = __LINE__ + 1;
  auto fail = [] { guarantee(1 + 1 == (3)); };
  EXPECT_EXIT(fail(), testing::KilledBySignal(SIGABRT),
              literal("qvprof: guarantee failed: <function name not available> " + std::string(__FILE__) + ":" +
                      std::to_string(line) + ": 1 + 1 == (3)\n"));
  line = __LINE__ + 1;
  auto unreachable = [] { should_not_reach_here(); };
  EXPECT_EXIT(unreachable(), testing::KilledBySignal(SIGABRT),
              literal("qvprof: should not reach here: <function name not available> " + std::string(__FILE__) + ":" +
                      std::to_string(line) + "\n"));
}

TEST(ChecksDeathTest, SecondInitFailsItsGuarantee) {
  qvprof_test::start_runtime();
  // start_runtime has already run init, so this call trips !is_inited; [0-9]+ keeps the test
  // independent of where that check sits in init.cpp.
  EXPECT_EXIT(qvprof::init(), testing::KilledBySignal(SIGABRT),
              "^" +
                  literal("qvprof: guarantee failed: <function name not available> "
                          "src/lib/share/init/init.cpp:") +
                  "[0-9]+: !is_inited\n$");
}

TEST(ChecksDeathTest, BrokenMutexUseIsFatal) {
  // Destroying a held mutex fails inside pthread and ends the process.
  auto destroy_held = [] {
    // Placement new in local storage lets the destructor run on a held mutex without freeing
    // memory; the pattern's tail is a raw regex, hence the escaped parentheses.
    alignas(qvprof::Mutex) unsigned char storage[sizeof(qvprof::Mutex)];
    qvprof::Mutex* mutex = new (storage) qvprof::Mutex(true);
    mutex->lock();
    mutex->~Mutex();
  };
  // (A thread sanitizer reports the misuse first, hence no anchors.)
  EXPECT_EXIT(destroy_held(), testing::KilledBySignal(SIGABRT),
              literal("qvprof: guarantee failed: <function name not available> "
                      "src/lib/share/init/mutex.cpp:") +
                  "[0-9]+: pthread_mutex_destroy\\(&_mutex\\) == 0\n");
}

}  // namespace
