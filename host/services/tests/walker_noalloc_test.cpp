// The walker runs inside malloc once leak tracking is on. This program
// replaces the C allocator entry points, walks the stack from inside them as
// the leak hooks will, and counts any allocator call the walk itself makes.
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "host.hpp"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {

constexpr int FRAMES = 8;

__thread bool tracking = false;  // walk from inside malloc on this thread
__thread bool walking = false;   // a walk is running on this thread
__thread int reentries = 0;      // allocator calls made from inside a walk
__thread int walks = 0;
__thread void* malloc_frames[2];  // the first two frames of the first walk

void note_call(long pc, long fp) {
  if (walking) {
    reentries++;
    return;
  }
  if (!tracking) return;
  walking = true;
  void* frames[FRAMES];
  HostStackWalker walk = get_backtrace_callback();
  if (walk != nullptr && walk(pc, fp + 2, fp, FRAMES, frames) > 1) {
    if (walks++ == 0) {
      malloc_frames[0] = frames[0];
      malloc_frames[1] = frames[1];
    }
  }
  walking = false;
}

#define NOTE_CALL() \
  note_call(reinterpret_cast<long>(__builtin_return_address(0)), reinterpret_cast<long>(__builtin_frame_address(0)))

}  // namespace

extern "C" {
__attribute__((noinline)) void* malloc(size_t size) {
  NOTE_CALL();
  return __libc_malloc(size);
}
__attribute__((noinline)) void* calloc(size_t count, size_t size) {
  NOTE_CALL();
  return __libc_calloc(count, size);
}
__attribute__((noinline)) void* realloc(void* pointer, size_t size) {
  NOTE_CALL();
  return __libc_realloc(pointer, size);
}
__attribute__((noinline)) void free(void* pointer) {
  NOTE_CALL();
  __libc_free(pointer);
}
}

namespace {

// Allocates and frees with tracking on; returns its own return address.
__attribute__((noinline)) void* allocate_tracked() {
  tracking = true;
  void* volatile block = malloc(48);
  free(block);
  tracking = false;
  asm volatile("" ::: "memory");
  return __builtin_return_address(0);
}

void expect_silent_walks() {
  void* caller = allocate_tracked();
  EXPECT_EQ(reentries, 0) << "the walker called the allocator";
  EXPECT_EQ(walks, 2);
  // From inside malloc the walk reaches past the function that called it.
  uintptr_t site = reinterpret_cast<uintptr_t>(malloc_frames[0]);
  uintptr_t start = reinterpret_cast<uintptr_t>(&allocate_tracked);
  EXPECT_GT(site, start);
  EXPECT_EQ(malloc_frames[1], caller);
}

TEST(WalkerNoAllocTest, MainThread) { expect_silent_walks(); }

TEST(WalkerNoAllocTest, FirstWalkOnAFreshThread) {
  std::thread([] { expect_silent_walks(); }).join();
}

void* on_host_stack(void*) {
  expect_silent_walks();
  return nullptr;
}

TEST(WalkerNoAllocTest, HostStackThread) {
  void** block = static_cast<void**>(malloc(3 * sizeof(void*)));
  block[0] = reinterpret_cast<void*>(on_host_stack);
  block[1] = nullptr;
  block[2] = thread_stack_create();
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, preRun, block), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace
