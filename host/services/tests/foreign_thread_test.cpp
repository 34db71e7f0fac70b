// The walker on threads the host did not start, as in a virtual machine it
// was loaded into: callers built without frame pointers leave anything in
// %rbp, and the walk must end at the first link it cannot trust, never fault,
// on the main thread, on a thread from plain pthread_create (with and without
// its stack recorded) and on an alternate signal stack.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <functional>

#include "fixtures/no_frame_pointer.hpp"
#include "host.hpp"
#include "host_services.hpp"

namespace {

constexpr int MAX_FRAMES = 16;

struct Walk {
  uintptr_t rbp_value = 0;
  uintptr_t linked_frame = 0;  // what the walker found as the caller's frame
  void* return_address = nullptr;
  void* frames[MAX_FRAMES + 1] = {};
  int count = 0;
};

__attribute__((noinline)) void walk_here(void* argument) {
  Walk* walk = static_cast<Walk*>(argument);
  const uintptr_t* record = static_cast<const uintptr_t*>(__builtin_frame_address(0));
  walk->linked_frame = record[0];
  walk->return_address = __builtin_return_address(0);
  const long fp = reinterpret_cast<long>(record);
  walk->count = get_backtrace_callback()(0, fp + 2, fp, MAX_FRAMES, walk->frames);
}

Walk walk_below(uintptr_t rbp_value) {
  Walk walk;
  walk.rbp_value = rbp_value;
  run_without_frame_pointer(rbp_value, walk_here, &walk);
  return walk;
}

// Every %rbp value a caller without frame pointers may leave, on the calling
// thread's stack.
void expect_walks_end_safely() {
  uintptr_t low, high;
  ASSERT_TRUE(host::current_stack_bounds(&low, &high));
  alignas(16) uintptr_t good_record[2] = {0, 0x4444};
  void* heap = calloc(4, sizeof(void*));
  struct {
    const char* name;
    uintptr_t rbp_value;
    int min_count, max_count;
  } cases[] = {
      {"zero", 0, 1, 1},
      {"unmapped low page", 0x10, 1, 1},
      {"heap block", reinterpret_cast<uintptr_t>(heap), 1, 1},
      {"misaligned stack address", high - 61, 1, 1},
      {"below the callee's frame", low - 4096, 1, 1},
      {"the stack's end", high, 1, 1},
      {"a record across the stack's end", high - 8, 1, 1},
      {"the stack's last record", high - 16, 1, 2},
      {"far above the stack", high + (1ul << 30), 1, 1},
      {"a good record higher up", reinterpret_cast<uintptr_t>(good_record), 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk walk = walk_below(c.rbp_value);
    ASSERT_EQ(walk.linked_frame, c.rbp_value) << "the fixture did not leave its value in %rbp";
    ASSERT_GE(walk.count, c.min_count);
    ASSERT_LE(walk.count, c.max_count);
    EXPECT_EQ(walk.frames[0], walk.return_address);
    EXPECT_EQ(walk.frames[walk.count], nullptr);
  }
  EXPECT_EQ(walk_below(reinterpret_cast<uintptr_t>(good_record)).frames[1], reinterpret_cast<void*>(0x4444));
  free(heap);
}

TEST(ForeignThreadWalkTest, CallersWithoutFramePointersOnTheMainThread) { expect_walks_end_safely(); }

void* run_function(void* function) {
  (*static_cast<std::function<void()>*>(function))();
  return nullptr;
}

void on_plain_thread(std::function<void()> function) {
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, run_function, &function), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(ForeignThreadWalkTest, CallersWithoutFramePointersOnAPlainThread) {
  on_plain_thread([] { expect_walks_end_safely(); });
}

TEST(ForeignThreadWalkTest, RecordedStackBoundsAreTheWholeStack) {
  on_plain_thread([] {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    void* address;
    size_t size;
    ASSERT_EQ(pthread_attr_getstack(&attributes, &address, &size), 0);
    pthread_attr_destroy(&attributes);
    ASSERT_TRUE(host::record_thread_stack());
    uintptr_t low, high;
    ASSERT_TRUE(host::current_stack_bounds(&low, &high));
    EXPECT_EQ(high, reinterpret_cast<uintptr_t>(address) + size);
    EXPECT_GT(low, reinterpret_cast<uintptr_t>(address));
    expect_walks_end_safely();
  });
}

// A signal stack with an unmapped hole between it and the thread's stack:
// guessing the stack from the thread's descriptor would take in the hole, so
// a thread whose stack is recorded walks nothing but the pc there.
struct SignalStackLayout {
  static constexpr size_t PART = 1 << 20;
  char* base = nullptr;  // [signal stack][hole][thread stack]
  Walk walk;
};
SignalStackLayout* layout = nullptr;

void walk_in_handler(int) {
  const long fp = reinterpret_cast<long>(layout->base + SignalStackLayout::PART + 4096);  // in the hole
  layout->walk.count = get_backtrace_callback()(0x77, fp + 2, fp, MAX_FRAMES, layout->walk.frames);
}

void* walk_on_signal_stack(void*) {
  host::record_thread_stack();
  stack_t alternate{};
  alternate.ss_sp = layout->base;
  alternate.ss_size = SignalStackLayout::PART;
  sigaltstack(&alternate, nullptr);
  raise(SIGUSR1);
  alternate.ss_flags = SS_DISABLE;
  sigaltstack(&alternate, nullptr);
  return nullptr;
}

TEST(ForeignThreadWalkTest, ASignalStackOutsideTheRecordedStackIsNotWalked) {
  SignalStackLayout stacks;
  layout = &stacks;
  const size_t part = SignalStackLayout::PART;
  void* base = mmap(nullptr, 3 * part, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(base, MAP_FAILED);
  stacks.base = static_cast<char*>(base);
  ASSERT_EQ(mprotect(stacks.base, part, PROT_READ | PROT_WRITE), 0);
  ASSERT_EQ(mprotect(stacks.base + 2 * part, part, PROT_READ | PROT_WRITE), 0);
  struct sigaction action {};
  action.sa_handler = walk_in_handler;
  action.sa_flags = SA_ONSTACK;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, stacks.base + 2 * part, part);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, walk_on_signal_stack, nullptr), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(stacks.walk.count, 1);
  EXPECT_EQ(stacks.walk.frames[0], reinterpret_cast<void*>(0x77));
  munmap(base, 3 * part);
  layout = nullptr;
}

}  // namespace
