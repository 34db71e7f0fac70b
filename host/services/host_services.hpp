// What the stand-in host adds to the functions it exports to libdiagprof:
// the layout of the thread stacks it hands out, how many are in use, and the
// stack bounds its walker uses.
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

// How many stacks from thread_stack_create are still in use: a thread's
// stack goes back when its entry has returned, so 0 means that no thread the
// host started still runs code of the libraries.
HOST_API size_t thread_stacks_in_use();

// Records the calling thread's whole stack (from pthread_getattr_np) as the
// walker's bounds, for threads the host did not start, such as those of a
// virtual machine it was loaded into. It allocates, so it must not be called
// from inside malloc; false when the bounds cannot be had.
HOST_API bool record_thread_stack();

// The part of the calling thread's stack the walker may read, from the
// current frame up; false when the bounds are unknown.
HOST_API bool current_stack_bounds(uintptr_t* low, uintptr_t* high);

}  // namespace host
