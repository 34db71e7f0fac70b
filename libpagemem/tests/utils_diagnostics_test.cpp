// Logging, fatal reports, the mutex locker, the internal-usage counter and
// the small OS helpers.
#include <cerrno>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

#include "harness/pagemem_harness.hpp"
#include "utils/internalMemoryUsage.hpp"
#include "utils/log.hpp"
#include "utils/mutex_locker.hpp"
#include "utils/os.hpp"

using namespace pagemem_test;

// Each case pairs a threshold with the highest level expected to reach the callback. Thresholds
// above 5 act like 5, and thresholds of 0 or below deliver nothing, so 9 yields five records and
// -3 yields none.
TEST(LogTest, ThresholdIsClampedAndFiltersByLevel) {
  struct Case {
    int threshold;
    int highest_delivered;  // 0: nothing
  };
  for (Case c : {Case{9, 5}, Case{5, 5}, Case{3, 3}, Case{0, 0}, Case{-3, 0}}) {
    // Resetting the harness's record buffer before each case means the size check counts only this
    // case's messages.
    clear_log();
    set_log_callback(record_log, c.threshold);
    // Levels are logged in ascending order, so record i must carry level i+1 and the text "level
    // i+1". With threshold 3, only levels 1 to 3 get through.
    for (int level = 1; level <= 5; level++) log(level, "level %d", level);
    auto records = logged();
    ASSERT_EQ(static_cast<size_t>(c.highest_delivered), records.size()) << "threshold " << c.threshold;
    for (size_t i = 0; i < records.size(); i++) {
      EXPECT_EQ(static_cast<int>(i) + 1, records[i].level);
      EXPECT_EQ("level " + std::to_string(i + 1), records[i].text);
    }
  }
}

TEST(LogTest, NoCallbackIsSilentAndLongTextIsCutTo1999Characters) {
  // With a null callback, log must return without delivering anything; no records are expected
  // from this call.
  set_log_callback(nullptr, 5);
  log(1, "nobody hears %s", "this");  // must not crash
  set_log_callback(record_log, 5);
  // 3000 characters is over the limit, so the first record is cut to exactly 1999. A text of
  // exactly 1999 characters arrives unchanged, which pins the limit at 1999.
  std::string long_text(3000, 'x');
  log(1, "%s", long_text.c_str());
  log(1, "%s", std::string(1999, 'y').c_str());
  auto records = logged();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(std::string(1999, 'x'), records[0].text);
  EXPECT_EQ(std::string(1999, 'y'), records[1].text);
}

TEST(FatalTest, ReportAndDieCallsTheHostAndPrintsTheLocation) {
  // The death block runs in a child process, so the callback is installed only there. The expected
  // output shows the host callback runs first, followed by the location line and then the message.
  EXPECT_DEATH(
      {
        set_report_and_die_callback(note_fatal);
        report_and_die("src/pmem/pmem.cpp", 42, "something broke");
      },
      "host fatal callback: src/pmem/pmem.cpp:42: something broke\nError at src/pmem/pmem.cpp:42\nsomething broke\n");
  // The parent never installed a callback, so the anchored pattern shows that nothing is printed
  // before "Error at" when no host callback exists.
  EXPECT_DEATH(report_and_die("src/utils/x.cpp", 7, "no callback"), "^Error at src/utils/x.cpp:7\nno callback\n");
}

TEST(FatalTest, MutexLockerReportsLockAndUnlockFailures) {
  static pthread_mutex_t checked;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // With an error-checking mutex, pthread returns errors for relocking by the owner and for
  // unlocking a mutex the thread does not hold. It does not deadlock, so MutexLocker's failure
  // paths can be reached.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&checked, &attributes);
  {
    MutexLocker locker(&checked);  // an ordinary scope locks and unlocks
  }
  // trylock can only succeed here if the destructor released the lock when the scope ended.
  EXPECT_EQ(0, pthread_mutex_trylock(&checked));
  pthread_mutex_unlock(&checked);

  // The second locker relocks in the same thread. The error-checking mutex refuses, and the locker
  // reports the failure and ends the process.
  EXPECT_DEATH(
      {
        MutexLocker outer(&checked);
        MutexLocker inner(&checked);  // relocking an error-checking mutex fails
      },
      "Error at src/utils/mutex_locker.cpp:[0-9]+\nFailed to acquire lock in MutexLocker\n");
  // Placement new lets the test unlock the mutex behind the locker's back and then run the
  // destructor by hand, so the destructor's unlock fails.
  EXPECT_DEATH(
      {
        alignas(MutexLocker) unsigned char storage[sizeof(MutexLocker)];
        auto* locker = new (storage) MutexLocker(&checked);
        pthread_mutex_unlock(&checked);  // the locker no longer owns it
        locker->~MutexLocker();
      },
      "Error at src/utils/mutex_locker.cpp:[0-9]+\nFailed to release lock in MutexLocker\n");
}

TEST(InternalMemoryUsageTest, CountsAndRefusesToGoBelowZero) {
  uint64_t before = InternalMemoryUsage::get_internal_usage();
  InternalMemoryUsage::inc_internal_usage(100);
  EXPECT_EQ(before + 100, InternalMemoryUsage::get_internal_usage());
  InternalMemoryUsage::dec_internal_usage(100);
  EXPECT_EQ(before, InternalMemoryUsage::get_internal_usage());
  // The counter is back at before, so taking away before+1 would push it below zero, and the
  // process ends.
  EXPECT_DEATH(InternalMemoryUsage::dec_internal_usage(before + 1),
               "Error at src/utils/internalMemoryUsage.cpp:[0-9]+\nDecrementing more than current usage\n");
}

TEST(OsTest, KernelReleaseParsing) {
  struct Case {
    const char* release;
    int32_t expected[4];
  };
  for (const Case& c :
       {Case{"4.19.7-100.el7", {4, 19, 7, 100}}, Case{"5.4", {5, 4, 0, 0}}, Case{"6.18.44-fc-v1607", {6, 18, 44, 0}},
        Case{"", {0, 0, 0, 0}}, Case{"3.10.0-1160.el7.x86_64", {3, 10, 0, 1160}}}) {
    // The array is pre-filled with -1 so that every missing part must be written as 0 by the
    // parser. For example, "5.4" gives {5,4,0,0}, the non-numeric suffix in "6.18.44-fc-v1607"
    // gives a fourth part of 0, and "" gives all zeros.
    int32_t revision[4] = {-1, -1, -1, -1};
    os::parse_kernel_release(c.release, revision);
    for (int i = 0; i < 4; i++) EXPECT_EQ(c.expected[i], revision[i]) << c.release << " part " << i;
  }
}

TEST(OsTest, InitializeReadsThisKernel) {
  ASSERT_EQ(0, os::initialize());
  struct utsname name;
  uname(&name);
  int32_t expected[4];
  // The expected parts come from the same parser run on uname's release, so this checks what
  // initialize stored rather than the parsing.
  os::parse_kernel_release(name.release, expected);
  for (int i = 0; i < 4; i++) EXPECT_EQ(expected[i], os::kernelrev()[i]);
  EXPECT_TRUE(os::kernel_at_least(expected[0], expected[1], expected[2]));
  // No kernel with a higher major version can satisfy the check, while the exact triple above
  // must.
  EXPECT_FALSE(os::kernel_at_least(expected[0] + 1, 0, 0));
}

TEST(SafeFetchTest, HostFunctionIsStoredAndCalled) {
  EXPECT_FALSE(SafeFetch::is_safe_fetch32_available());
  SafeFetch::initialize_safe_fetch32(safe_fetch32);
  ASSERT_TRUE(SafeFetch::is_safe_fetch32_available());
  int value = 1234;
  EXPECT_EQ(1234, SafeFetch::safe_fetch32(&value, 0xABC));
  EXPECT_EQ(0xABC, SafeFetch::safe_fetch32(reinterpret_cast<int*>(0xBABE), 0xABC));
  // Passing nullptr clears the stored function and turns availability off again.
  SafeFetch::initialize_safe_fetch32(nullptr);
  EXPECT_FALSE(SafeFetch::is_safe_fetch32_available());
}

TEST(TimerUtilsTest, SleepsAtLeastTheRequestedTime) {
  // A lower bound only: sleeping can take longer on a busy machine.
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  TimerUtils::sleep_micros(1200000);
  clock_gettime(CLOCK_MONOTONIC, &end);
  // Microseconds come from both the seconds and nanoseconds differences. A negative nanosecond
  // difference is offset by the seconds term, which matters because 1.2 s spans at least one
  // second boundary.
  int64_t elapsed = (end.tv_sec - start.tv_sec) * 1000000 + (end.tv_nsec - start.tv_nsec) / 1000;
  EXPECT_GE(elapsed, 1200000);
}
