// Counting hooks the host registers with libsyshook, found by name among the
// loaded objects as the host does at start-up.
#include "hostsys.hpp"

#include <dlfcn.h>

#include <atomic>

#include "qv_syshooks.h"

// Gives the two extern "C" entry points default visibility so they can be found by name.
#define HOSTSYS_EXPORT __attribute__((visibility("default")))

namespace {

// The counters are atomic so that hooks called from several threads can count together.
struct Counters {
  std::atomic<uint64_t> mprotects{0}, mlockalls{0}, munlockalls{0}, thread_creations{0};
  std::atomic<uint64_t> forks_before{0}, forks_after{0};
  std::atomic<int> last_mlockall_flags{0};
};
Counters counters;

// The C library's own functions: this library is loaded after the
// interposer, so the next definitions are the real ones.
mlockall_intercept_fn real_mlockall;
munlockall_intercept_fn real_munlockall;

void on_mprotect(void*, size_t, int) { counters.mprotects++; }

// The intercept stands in for the call, so it must call the C library itself and pass its result
// back; only the latest flags are kept.
int on_mlockall(int flags) {
  counters.mlockalls++;
  counters.last_mlockall_flags = flags;
  return real_mlockall(flags);
}

int on_munlockall() {
  counters.munlockalls++;
  return real_munlockall();
}

void on_pthread_create(thread_creation_record*) { counters.thread_creations++; }
void before_fork() { counters.forks_before++; }
void after_fork() { counters.forks_after++; }

}  // namespace

extern "C" {

// Looks up every registration function and both real functions before registering anything, so a
// missing one leaves no hook installed and the function returns false.
HOSTSYS_EXPORT bool hostsys_register_hooks() {
  auto mprotect_hook = QV_SYSHOOKS_LOOKUP(register_mprotect_hook);
  auto mlockall_intercept = QV_SYSHOOKS_LOOKUP(register_mlockall_intercept);
  auto munlockall_intercept = QV_SYSHOOKS_LOOKUP(register_munlockall_intercept);
  auto thread_hook = QV_SYSHOOKS_LOOKUP(register_pthread_create_hook);
  auto fork_hooks = QV_SYSHOOKS_LOOKUP(register_fork_hooks);
  // RTLD_NEXT finds the next definition after this library's in search order.
  real_mlockall = reinterpret_cast<mlockall_intercept_fn>(dlsym(RTLD_NEXT, "mlockall"));
  real_munlockall = reinterpret_cast<munlockall_intercept_fn>(dlsym(RTLD_NEXT, "munlockall"));
  if (!mprotect_hook || !mlockall_intercept || !munlockall_intercept || !thread_hook || !fork_hooks || !real_mlockall ||
      !real_munlockall)
    return false;
  mprotect_hook(on_mprotect);
  mlockall_intercept(on_mlockall);
  munlockall_intercept(on_munlockall);
  thread_hook(on_pthread_create);
  fork_hooks(before_fork, after_fork);
  return true;
}

// Each counter is loaded on its own, so the fields may come from slightly different moments.
HOSTSYS_EXPORT void hostsys_counts(HostSystemCounts* out) {
  out->mprotects = counters.mprotects;
  out->mlockalls = counters.mlockalls;
  out->last_mlockall_flags = counters.last_mlockall_flags;
  out->munlockalls = counters.munlockalls;
  out->thread_creations = counters.thread_creations;
  out->forks_before = counters.forks_before;
  out->forks_after = counters.forks_after;
}
}
