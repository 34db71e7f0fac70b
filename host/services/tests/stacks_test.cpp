// Thread stacks from the host: slots of one reserved region with a guard
// page, handed back when their thread ends, and the start routine that
// switches a new thread onto one.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <vector>

#include "host.hpp"
#include "host_services.hpp"

namespace {

// Creating a slot STACK_SLOT_COUNT times must use up the region; releasing one slot and creating
// again must hand back that same slot, zeroed.
TEST(ThreadStackTest, RegionRunsOutAndRefillsAsStacksAreReleased) {
  std::vector<void*> stacks;
  for (size_t i = 0; i < host::STACK_SLOT_COUNT; i++) {
    void* stack = thread_stack_create();
    ASSERT_NE(stack, nullptr) << i;
    EXPECT_TRUE(is_in_thread_stack_region(reinterpret_cast<intptr_t>(stack)));
    // The usable part is writable from just above the guard page to the top.
    char* base = static_cast<char*>(stack);
    // Index STACK_GUARD_SIZE is the first byte above the guard page and STACK_SLOT_SIZE - 1 is the
    // slot's top byte, so a stack that is not writable across its whole usable part crashes the
    // test here.
    base[host::STACK_GUARD_SIZE] = 1;
    base[host::STACK_SLOT_SIZE - 1] = 1;
    stacks.push_back(stack);
  }
  // Once every slot is taken, creating another fails with nullptr.
  EXPECT_EQ(thread_stack_create(), nullptr);
  EXPECT_EQ(host::thread_stacks_in_use(), host::STACK_SLOT_COUNT);
  host::thread_stack_release(stacks.back());
  EXPECT_EQ(host::thread_stacks_in_use(), host::STACK_SLOT_COUNT - 1);
  // The slot just released is the only free one, so it is the one handed out.
  void* again = thread_stack_create();
  EXPECT_EQ(again, stacks.back());
  // A 1 was written at this byte before the release, so reading 0 shows the slot's contents are
  // cleared before it is handed out again.
  EXPECT_EQ(static_cast<char*>(again)[host::STACK_GUARD_SIZE], 0) << "released stacks come back clean";
  for (void* stack : stacks) host::thread_stack_release(stack);
  EXPECT_EQ(host::thread_stacks_in_use(), 0u);
}

// Neither the current thread's own stack, a heap block nor address 0 lies inside the reserved
// region.
TEST(ThreadStackTest, OnlyHandedOutStacksAreInTheRegion) {
  int local = 0;
  void* heap = malloc(16);
  EXPECT_FALSE(is_in_thread_stack_region(reinterpret_cast<intptr_t>(&local)));
  EXPECT_FALSE(is_in_thread_stack_region(reinterpret_cast<intptr_t>(heap)));
  EXPECT_FALSE(is_in_thread_stack_region(0));
  free(heap);
}

TEST(ThreadStackDeathTest, GuardPageStopsAnOverflow) {
  // The threadsafe style runs the death test in a freshly started copy of the test program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        volatile char* base = static_cast<char*>(thread_stack_create());
        base[host::STACK_GUARD_SIZE - 1] = 1;
      },
      "");
}

struct Probe {
  std::atomic<intptr_t> local{0};
  std::atomic<bool> bounds_known{false};
  uintptr_t low = 0, high = 0;
};

// Runs on the new thread: it takes the stack bounds the walker would use and the address of a
// local, which the test compares with the slot after the join.
void* probe_entry(void* argument) {
  Probe* probe = static_cast<Probe*>(argument);
  int local = 0;
  probe->bounds_known = host::current_stack_bounds(&probe->low, &probe->high);
  probe->local = reinterpret_cast<intptr_t>(&local);
  return nullptr;
}

// Starts preRun the way the library does: a malloc'ed block of three words.
pthread_t start_on_host_stack(void* (*entry)(void*), void* argument, void** stack_out) {
  void* stack = thread_stack_create();
  // preRun reads the block as entry, argument, stack in that order.
  void** block = static_cast<void**>(malloc(3 * sizeof(void*)));
  block[0] = reinterpret_cast<void*>(entry);
  block[1] = argument;
  block[2] = stack;
  pthread_t thread;
  EXPECT_EQ(pthread_create(&thread, nullptr, preRun, block), 0);
  if (stack_out) *stack_out = stack;
  return thread;
}

TEST(PreRunTest, RunsTheEntryOnTheGivenStackAndReturnsIt) {
  Probe probe;
  void* stack;
  pthread_t thread = start_on_host_stack(probe_entry, &probe, &stack);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  uintptr_t base = reinterpret_cast<uintptr_t>(stack);
  uintptr_t local = static_cast<uintptr_t>(probe.local.load());
  // The local lying strictly between the guard page and the slot's top proves the entry ran on the
  // slot rather than on the stack pthread_create allocated.
  EXPECT_GT(local, base + host::STACK_GUARD_SIZE);
  EXPECT_LT(local, base + host::STACK_SLOT_SIZE);
  ASSERT_TRUE(probe.bounds_known);
  EXPECT_EQ(probe.high, base + host::STACK_SLOT_SIZE);
  EXPECT_LE(probe.low, local);
  // The thread gave its stack back: the next one gets the same slot.
  void* next = thread_stack_create();
  EXPECT_EQ(next, stack);
  host::thread_stack_release(next);
}

TEST(PreRunTest, ManyThreadsAtOnce) {
  std::vector<Probe> probes(32);
  std::vector<pthread_t> threads;
  for (Probe& probe : probes) threads.push_back(start_on_host_stack(probe_entry, &probe, nullptr));
  for (pthread_t thread : threads) ASSERT_EQ(pthread_join(thread, nullptr), 0);
  // All 32 threads must each have run on a slot of the region at the same time.
  for (Probe& probe : probes) EXPECT_TRUE(is_in_thread_stack_region(probe.local));
}

TEST(FunctionNameTest, NamesOffsetsAndFailures) {
  char buffer[128];
  int offset = -1;
  // Three bytes into preRun must resolve to its name with offset 3.
  unsigned char* inside = reinterpret_cast<unsigned char*>(&preRun) + 3;
  ASSERT_TRUE(os::dll_address_to_function_name(inside, buffer, sizeof(buffer), &offset, nullptr));
  EXPECT_STREQ(buffer, "preRun");
  EXPECT_EQ(offset, 3);
  // C++ names come demangled, cut to the buffer.
  unsigned char* cxx = reinterpret_cast<unsigned char*>(&host::thread_stack_release);
  ASSERT_TRUE(os::dll_address_to_function_name(cxx, buffer, sizeof(buffer), nullptr, nullptr));
  EXPECT_STREQ(buffer, "host::thread_stack_release(void*)");
  // A 5-byte buffer keeps four characters and the terminator, which cuts the demangled name to
  // "host".
  ASSERT_TRUE(os::dll_address_to_function_name(cxx, buffer, 5, nullptr, nullptr));
  EXPECT_STREQ(buffer, "host");
  // Address 8 resolves to no function, and a zero-length buffer has no room for a name, so both
  // calls fail.
  EXPECT_FALSE(
      os::dll_address_to_function_name(reinterpret_cast<unsigned char*>(8), buffer, sizeof(buffer), nullptr, nullptr));
  EXPECT_FALSE(os::dll_address_to_function_name(inside, buffer, 0, nullptr, nullptr));
}

}  // namespace
