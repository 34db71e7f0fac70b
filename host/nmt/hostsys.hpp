// The host's hooks on the system-call interposer: it watches protection
// changes, memory locking, thread creation and fork for the whole process.
#pragma once

#include <cstdint>

extern "C" {

struct HostSystemCounts {
  uint64_t mprotects;  // mprotect calls seen after the fact
  uint64_t mlockalls;  // mlockall calls taken over by the host
  int last_mlockall_flags;
  uint64_t munlockalls;
  uint64_t thread_creations;  // pthread_create calls about to create a thread
  uint64_t forks_before;
  uint64_t forks_after;  // in the parent and, inherited, in the child
};

// Registers the host's hooks with the preloaded system-call interposer;
// false when it is not loaded. The locking intercepts count each call and
// then lock or unlock as the C library would.
bool hostsys_register_hooks();
void hostsys_counts(HostSystemCounts* counts);
}
