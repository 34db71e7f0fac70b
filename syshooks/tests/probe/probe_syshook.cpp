// Probe commands for the protection, locking, thread and fork hooks and the
// code-cache reservation.
#include "probe.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostsys.hpp"

namespace probe {
namespace {

// Prints whether the reservation query reports success and whether /proc/self/maps has a line
// starting with exactly that inaccessible private range. The 22 characters compared cover both
// addresses, the space and ---p. Always returns 0, so the printed line is what gets checked.
int codecache(int, char**) {
  bool reserved = EXPORTED(is_codecache_region_reserved_successfully)();
  FILE* maps = std::fopen("/proc/self/maps", "r");
  char line[512];
  bool listed = false;
  // If maps cannot be opened the loop never runs and listed stays false.
  while (maps && std::fgets(line, sizeof line, maps))
    listed = listed || std::strncmp(line, "29000000-80000000 ---p", 22) == 0;
  if (maps) std::fclose(maps);
  std::printf("reserved=%s listed=%s\n", reserved ? "true" : "false", listed ? "yes" : "no");
  return 0;
}

struct MprotectCall {
  void* address;
  size_t length;
  int prot;
};
// Only the first 8 calls are stored, but mprotect_count keeps rising, so extra calls still show up
// in hook-calls.
MprotectCall mprotect_calls[8];
int mprotect_count;

void on_mprotect(void* address, size_t length, int prot) {
  if (mprotect_count < 8) mprotect_calls[mprotect_count] = {address, length, prot};
  mprotect_count++;
}

// Starts at -1 so an intercept that never ran can be told apart from one that was given flags of
// 0.
int mlockall_flags = -1;
int munlockall_calls;

int intercept_mlockall(int flags) {
  mlockall_flags = flags;
  return 0;
}

int intercept_munlockall() {
  munlockall_calls++;
  return 0;
}

// True only when a VmLck line is found and its number parses as 0; a missing file or a missing
// line gives false.
bool locked_memory_is_zero() {
  FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  bool zero = false;
  while (status && std::fgets(line, sizeof line, status))
    if (std::strncmp(line, "VmLck:", 6) == 0) zero = std::strtol(line + 6, nullptr, 10) == 0;
  if (status) std::fclose(status);
  return zero;
}

// mprotect is observed after the call, failures included.
int protect(int, char**) {
  EXPORTED(register_mprotect_hook)(on_mprotect);
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  int done = mprotect(page, 4096, PROT_READ);
  // Address 1 is not page-aligned, so this call fails with EINVAL; errno is read at once, before a
  // later call can change it.
  int failed = mprotect(reinterpret_cast<void*>(1), 4096, PROT_READ);
  int failed_errno = errno;
  EXPORTED(register_mprotect_hook)(nullptr);
  // Runs with the hook removed, so it must not be recorded; hook-calls expects exactly the two
  // calls above.
  mprotect(page, 4096, PROT_NONE);
  check("results", done == 0 && failed == -1 && failed_errno == EINVAL);
  check("hook-calls", mprotect_count == 2);
  check("first-call",
        mprotect_calls[0].address == page && mprotect_calls[0].length == 4096 && mprotect_calls[0].prot == PROT_READ);
  check("failed-call", mprotect_calls[1].address == reinterpret_cast<void*>(1) && mprotect_calls[1].length == 4096);
  return 0;
}

// The intercepts replace the real calls: nothing gets locked.
int locking(int, char**) {
  EXPORTED(register_mlockall_intercept)(intercept_mlockall);
  EXPORTED(register_munlockall_intercept)(intercept_munlockall);
  check("mlockall-result", mlockall(MCL_CURRENT | MCL_FUTURE) == 0);
  check("mlockall-flags", mlockall_flags == (MCL_CURRENT | MCL_FUTURE));
  check("nothing-locked", locked_memory_is_zero());
  check("munlockall", munlockall() == 0 && munlockall_calls == 1);
  return 0;
}

const char* thread_said;
void* original_start(void*) {
  thread_said = "original";
  return nullptr;
}
void* replacement_start(void* arg) {
  thread_said = static_cast<const char*>(arg);
  return nullptr;
}
void* seen_arg;
// Runs before the thread starts. It records the caller's argument, then swaps both the start
// routine and the argument, so the new thread writes "replacement" into thread_said.
void replace_start(thread_creation_record* creation) {
  seen_arg = creation->arg;
  creation->start = replacement_start;
  creation->arg = const_cast<char*>("replacement");
}

// The hook rewrites the new thread's start; a creation that keeps failing
// with EAGAIN reports it and clears the caller's thread id.
int threads(int, char**) {
  char original_arg[] = "original argument";
  check("register", EXPORTED(register_pthread_create_hook)(replace_start) == 1);
  pthread_t id;
  int created = pthread_create(&id, nullptr, original_start, original_arg);
  if (created == 0) pthread_join(id, nullptr);
  check("created", created == 0);
  check("hook-saw-argument", seen_arg == original_arg);
  std::printf("thread ran %s\n", thread_said ? thread_said : "nothing");
  EXPORTED(register_pthread_create_hook)(nullptr);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The requested stack is 1 << 46 = 70368744177664 bytes.
  pthread_attr_setstacksize(&attr, size_t{1} << 46);  // no stack this large can be mapped
  // Preset to a nonzero id so the output shows whether the failed creation cleared it.
  pthread_t failed_id = static_cast<pthread_t>(0x1234);
  int failed = pthread_create(&failed_id, &attr, original_start, nullptr);
  pthread_attr_destroy(&attr);
  std::printf("huge stack: %d id=%lu\n", failed, static_cast<unsigned long>(failed_id));
  return 0;
}

int before_calls, after_calls;
// The child inherits before_calls as it stood at fork, then counts its own after call, so both
// processes should print 1 and 1.
void before_fork() { before_calls++; }
void after_fork() { after_calls++; }

// The hooks run around fork, the after hook in the parent and in the child.
int forking(int, char**) {
  check("register", EXPORTED(register_fork_hooks)(before_fork, after_fork) == 1);
  // Flushing first keeps the buffered register line from being copied into the child and written
  // twice.
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    std::printf("child before=%d after=%d\n", before_calls, after_calls);
    std::fflush(stdout);
    // _exit ends the child without running exit handlers or flushing stdio again, so only the line
    // above comes from it.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::printf("parent before=%d after=%d child-exit=%d\n", before_calls, after_calls, WEXITSTATUS(status));
  return 0;
}

void* idle(void*) { return nullptr; }

// The host's own hooks (from the tracker library the probe links) see each
// kind of call once.
int host_hooks(int, char**) {
  auto register_hooks = reinterpret_cast<bool (*)()>(dlsym(RTLD_DEFAULT, "hostsys_register_hooks"));
  auto read_counts = reinterpret_cast<void (*)(HostSystemCounts*)>(dlsym(RTLD_DEFAULT, "hostsys_counts"));
  // If either symbol is missing or registration returns false, prints "no host hooks" and returns
  // 0 through the comma operator.
  if (!register_hooks || !read_counts || !register_hooks()) return std::puts("no host hooks"), 0;
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  mprotect(page, 4096, PROT_READ);
  mlockall(MCL_CURRENT);
  munlockall();
  pthread_t id;
  if (pthread_create(&id, nullptr, idle, nullptr) == 0) pthread_join(id, nullptr);
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    HostSystemCounts inherited{};
    read_counts(&inherited);
    // The child's forks_after count travels back as its exit status, which the parent reads with
    // WEXITSTATUS; only the low 8 bits survive.
    _exit(static_cast<int>(inherited.forks_after));
  }
  int status = 0;
  waitpid(child, &status, 0);
  HostSystemCounts counts{};
  read_counts(&counts);
  // mprotect is reported only as seen or missed (at least one call counted), while the other
  // counts print as numbers.
  std::printf("mprotect %s mlockall %llu flags %d munlockall %llu threads %llu fork %llu/%llu child-after %d\n",
              counts.mprotects >= 1 ? "seen" : "missed", (unsigned long long)counts.mlockalls,
              counts.last_mlockall_flags, (unsigned long long)counts.munlockalls,
              (unsigned long long)counts.thread_creations, (unsigned long long)counts.forks_before,
              (unsigned long long)counts.forks_after, WEXITSTATUS(status));
  return 0;
}

}  // namespace

// Ends with a null entry, where main's search of this table stops.
const CommandEntry syshook_commands[] = {
    {"host-hooks", host_hooks}, {"codecache", codecache}, {"protect", protect}, {"locking", locking},
    {"threads", threads},       {"forking", forking},     {nullptr, nullptr},
};

}  // namespace probe
