// The host's stack walker: nested frames come back innermost first on every
// kind of thread, and a broken frame chain ends the walk instead of faulting.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <thread>
#include <vector>

#include "host.hpp"
#include "host_services.hpp"

namespace {

constexpr int MAX_FRAMES = 16;

// Return addresses seen by each level, innermost first, and the walk's result.
struct Trace {
  void* expected[3] = {};
  void* frames[MAX_FRAMES + 1] = {};
  int count = 0;
};

#define KEEP_FRAME() asm volatile("" ::: "memory")

__attribute__((noinline)) void level3(Trace* trace, long pc) {
  trace->expected[0] = __builtin_return_address(0);
  long fp = reinterpret_cast<long>(__builtin_frame_address(0));
  HostStackWalker walk = get_backtrace_callback();
  ASSERT_NE(walk, nullptr);
  trace->count = walk(pc, fp + 2, fp, MAX_FRAMES, trace->frames);
  KEEP_FRAME();
}

__attribute__((noinline)) void level2(Trace* trace, long pc) {
  trace->expected[1] = __builtin_return_address(0);
  level3(trace, pc);
  KEEP_FRAME();
}

__attribute__((noinline)) void level1(Trace* trace, bool with_pc) {
  trace->expected[2] = __builtin_return_address(0);
  // A hook passes the pc it was called from, which is also the first
  // return address in the frame chain: it must appear once.
  level2(trace, 0);
  if (with_pc) {
    long pc = reinterpret_cast<long>(trace->expected[0]);
    Trace second;
    second.expected[2] = trace->expected[2];
    level2(&second, pc);
    *trace = second;
  }
  KEEP_FRAME();
}

void expect_nested_frames(const Trace& trace) {
  ASSERT_GE(trace.count, 3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(trace.frames[i], trace.expected[i]) << "frame " << i;
  for (int i = 0; i < trace.count; i++) EXPECT_NE(trace.frames[i], nullptr);
  if (trace.count < MAX_FRAMES) {
    EXPECT_EQ(trace.frames[trace.count], nullptr);
  }
}

TEST(WalkerTest, NestedFramesOnTheMainThread) {
  for (bool with_pc : {false, true}) {
    Trace trace;
    level1(&trace, with_pc);
    SCOPED_TRACE(with_pc ? "with pc" : "without pc");
    expect_nested_frames(trace);
  }
}

TEST(WalkerTest, NestedFramesOnALibraryThread) {
  Trace trace;
  std::thread([&] { level1(&trace, true); }).join();
  expect_nested_frames(trace);
}

void* walk_on_host_stack(void* argument) {
  level1(static_cast<Trace*>(argument), true);
  return nullptr;
}

TEST(WalkerTest, NestedFramesOnAHostStack) {
  Trace trace;
  void** block = static_cast<void**>(malloc(3 * sizeof(void*)));
  block[0] = reinterpret_cast<void*>(walk_on_host_stack);
  block[1] = &trace;
  block[2] = thread_stack_create();
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, preRun, block), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  expect_nested_frames(trace);
}

TEST(WalkerTest, StopsAtTheRequestedCountWithoutTerminator) {
  Trace trace;
  void* frames[4] = {nullptr, nullptr, reinterpret_cast<void*>(0x5a), reinterpret_cast<void*>(0x5a)};
  long fp = reinterpret_cast<long>(__builtin_frame_address(0));
  EXPECT_EQ(get_backtrace_callback()(0x1000, fp + 2, fp, 2, frames), 2);
  EXPECT_EQ(frames[0], reinterpret_cast<void*>(0x1000));
  EXPECT_NE(frames[1], nullptr);
  EXPECT_EQ(frames[2], reinterpret_cast<void*>(0x5a)) << "nothing beyond count";
  EXPECT_EQ(get_backtrace_callback()(0x1000, 0, fp, 0, frames), 0);
}

// Frame records built by hand on the stack; the walker must follow the good
// ones and stop at the first bad link, whether it is asked for the leak
// tracker's usual counts with the hook's pc (its own unrolled walks) or
// for any other count.
TEST(WalkerTest, BrokenFrameChainsEndTheWalk) {
  alignas(16) uintptr_t records[16] = {};
  uintptr_t at = reinterpret_cast<uintptr_t>(records);
  uintptr_t heap = reinterpret_cast<uintptr_t>(malloc(64));
  uintptr_t low, high;
  ASSERT_TRUE(host::current_stack_bounds(&low, &high));
  struct {
    const char* name;
    uintptr_t second_link;  // where the second record points
    int expected;           // return addresses found
  } cases[] = {
      {"link to a null frame", 0, 2},          {"misaligned link", at + 8 * 8 + 3, 2},
      {"link pointing down the stack", at, 2}, {"link to itself", at + 4 * 8, 2},
      {"link into the heap", heap, 2},         {"link to the top edge", high - 8, 2},
      {"link to unmapped memory", 0x10, 2},    {"link to a good third record", at + 8 * 8, 3},
  };
  for (const auto& c : cases)
    for (int wanted : {8, 9, MAX_FRAMES})
      for (long pc : {0L, 0x1111L}) {  // the pc a hook passes is the first record's return address
        SCOPED_TRACE(testing::Message() << c.name << ", " << wanted << " frames, pc " << pc);
        records[0] = at + 4 * 8;  // first record -> second
        records[1] = 0x1111;
        records[4] = c.second_link;
        records[5] = 0x2222;
        records[8] = 0;  // third record: end of chain
        records[9] = 0x3333;
        void* frames[MAX_FRAMES];
        for (void*& frame : frames) frame = reinterpret_cast<void*>(0x5a);
        int count = get_backtrace_callback()(pc, 0, static_cast<long>(at), wanted, frames);
        ASSERT_EQ(count, c.expected);
        EXPECT_EQ(frames[0], reinterpret_cast<void*>(0x1111));
        EXPECT_EQ(frames[1], reinterpret_cast<void*>(0x2222));
        // Everything the walk did not fill is cleared, so short stacks
        // compare equal entry by entry, and nothing past the count is written.
        for (int i = count; i < wanted; i++) EXPECT_EQ(frames[i], nullptr) << i;
        for (int i = wanted; i < MAX_FRAMES; i++) EXPECT_EQ(frames[i], reinterpret_cast<void*>(0x5a)) << i;
      }
  free(reinterpret_cast<void*>(heap));
}

TEST(WalkerTest, StartingOutsideTheStackGivesOnlyThePc) {
  void* heap = calloc(4, sizeof(void*));
  static_cast<uintptr_t*>(heap)[1] = 0x1234;
  for (long fp : {0L, 8L, reinterpret_cast<long>(heap), -16L}) {
    void* frames[4];
    EXPECT_EQ(get_backtrace_callback()(0x77, 0, fp, 4, frames), 1) << fp;
    EXPECT_EQ(frames[0], reinterpret_cast<void*>(0x77));
    EXPECT_EQ(frames[1], nullptr);
  }
  free(heap);
}

}  // namespace
