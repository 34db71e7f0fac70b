// Functions the host process exports and this library calls by name. The
// library is linked with them unresolved; the host (or our host/services
// stand-in) provides them.
#pragma once

#include <stdint.h>

#define QVPROF_HOST_API __attribute__((visibility("default")))

namespace os {
// True when `buffer` holds the NUL-terminated name of the function that
// contains `address`; `offset` (if non-null) receives the distance from its start.
QVPROF_HOST_API bool dll_address_to_function_name(unsigned char* address, char* buffer, int length, int* offset,
                                                  unsigned long* unused);
}  // namespace os

extern "C" {

// Fills `frames` with up to `count` return addresses, innermost caller first,
// ending with a 0 entry when the stack is shorter. Called as
// (pc, fp + 2, fp, count, frames); the result is ignored.
typedef int (*HostStackWalker)(long pc, long sp, long fp, int count, void** frames);

// A new stack for a thread; null when none is left.
QVPROF_HOST_API void* thread_stack_create();
// True for a stack handed out by thread_stack_create.
QVPROF_HOST_API bool is_in_thread_stack_region(intptr_t address);
// pthread start routine: `block` holds three words (entry, argument, stack)
// from malloc; runs entry(argument) on that stack and frees the block.
QVPROF_HOST_API void* preRun(void* block);
// The stack walker, or null when no stack can be had.
QVPROF_HOST_API HostStackWalker get_backtrace_callback();

}  // extern "C"
