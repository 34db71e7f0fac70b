// Library threads: started detached through the host, running run() on a
// host stack via qvprof_Thread_run0, with the runtime usable on them.
#include <gtest/gtest.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "host.hpp"
#include "init.hpp"
#include "init_test_support.hpp"

namespace {

// Records where run() executed and lets the test wait for it.
class ProbeThread : public qvprof::Thread {
 public:
  void run() override {
    int local = 0;
    std::lock_guard<std::mutex> guard(lock_);
    local_address_ = reinterpret_cast<intptr_t>(&local);
    thread_ = pthread_self();
    log_ = qvprof::Log::get();
    qvprof::DebugFlag::set(3);
    runs_++;
    done_.notify_all();
  }

  void wait_for_runs(int runs) {
    std::unique_lock<std::mutex> guard(lock_);
    done_.wait(guard, [&] { return runs_ >= runs; });
  }

  std::mutex lock_;
  std::condition_variable done_;
  int runs_ = 0;
  intptr_t local_address_ = 0;
  pthread_t thread_{};
  qvprof::Log* log_ = nullptr;
};

TEST(ThreadTest, RunsDetachedOnAHostStack) {
  qvprof_test::start_runtime();
  ProbeThread probe;
  EXPECT_EQ(probe.stack_size(), 1048576u);
  ASSERT_FALSE(probe.start());
  probe.wait_for_runs(1);
  std::lock_guard<std::mutex> guard(probe.lock_);
  EXPECT_TRUE(is_in_thread_stack_region(probe.local_address_));
  EXPECT_FALSE(pthread_equal(probe.thread_, pthread_self()));
  EXPECT_TRUE(pthread_equal(probe.thread_, probe.handle()));
  EXPECT_EQ(probe.log_, qvprof::Log::_stderr);
  // The thread is detached: joining it is refused.
  EXPECT_NE(pthread_join(probe.handle(), nullptr), 0);
}

TEST(ThreadTest, ManyMoreThreadsThanStacksAsStacksAreReturned) {
  qvprof_test::start_runtime();
  ProbeThread probe;
  // One object may be started many times (the server's workers share one).
  // Started one after another, far more threads run than there are stacks.
  for (int i = 1; i <= 600; i++) {
    ASSERT_FALSE(probe.start()) << i;
    probe.wait_for_runs(i);
  }
}

TEST(ThreadTest, Run0CallsRunOnTheCallingThread) {
  qvprof_test::start_runtime();
  ProbeThread probe;
  EXPECT_EQ(qvprof_Thread_run0(&probe), nullptr);
  EXPECT_EQ(probe.runs_, 1);
  EXPECT_TRUE(pthread_equal(probe.thread_, pthread_self()));
}

}  // namespace
