// Uses libdiagprof.so the way a host does: linked against the shared library
// with every symbol bound at start-up (LD_BIND_NOW), the host's functions
// coming from the host services, and a thread class derived from the
// library's exported Thread.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <atomic>

#include "host.hpp"
#include "init.hpp"
#include "init_test_support.hpp"

namespace {

class HostThread : public qvprof::Thread {
 public:
  void run() override {
    int local = 0;
    on_host_stack = is_in_thread_stack_region(reinterpret_cast<intptr_t>(&local));
    qvprof::Log::info("running on the host's stack: %s", on_host_stack ? "yes" : "no");
    done = true;
  }
  std::atomic<bool> on_host_stack{false};
  std::atomic<bool> done{false};
};

TEST(SharedLibraryTest, HostStartsTheRuntimeAndAThread) {
  qvprof::init();
  HostThread thread;
  testing::internal::CaptureStderr();
  ASSERT_FALSE(thread.start());
  while (!thread.done) sched_yield();
  EXPECT_TRUE(thread.on_host_stack);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qvprof: running on the host's stack: yes\n");
}

TEST(SharedLibraryTest, ExportsTheNamespaceAndTheThreadEntry) {
  for (const char* symbol : {"qvprof_Thread_run0", "_ZN6qvprof4initEv", "_ZN6qvprof8abortingE", "_ZTVN6qvprof6ThreadE",
                             "_ZN6qvprof10parse_sizeEPKcm"}) {
    Dl_info info;
    void* address = dlsym(RTLD_DEFAULT, symbol);
    ASSERT_NE(address, nullptr) << symbol;
    ASSERT_NE(dladdr(address, &info), 0) << symbol;
    EXPECT_NE(strstr(info.dli_fname, "libdiagprof.so"), nullptr) << symbol << " in " << info.dli_fname;
  }
}

}  // namespace
