// What the stand-in host adds to the functions it exports to libdiagprof:
// the layout of the thread stacks it hands out and a look at the stack
// bounds its walker uses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define HOST_API __attribute__((visibility("default")))

namespace host {

// Every thread stack is one slot of a reserved region: a guard page at the
// bottom, the usable stack above it.
constexpr size_t STACK_SLOT_SIZE = 2u << 20;
constexpr size_t STACK_GUARD_SIZE = 4096;
constexpr size_t STACK_SLOT_COUNT = 256;

// Gives back a stack from thread_stack_create (preRun does so when its
// thread ends).
HOST_API void thread_stack_release(void* stack);

// The part of the calling thread's stack the walker may read, from the
// current frame up; false when the bounds are unknown.
HOST_API bool current_stack_bounds(uintptr_t* low, uintptr_t* high);

}  // namespace host
