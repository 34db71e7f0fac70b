// Stack bounds the walker reads within, shared by the thread start routine
// (which knows the exact stack it switches to) and the walker itself.
#pragma once

#include <stdint.h>

namespace host {

// Records the calling thread's stack as [low, high); 0, 0 forgets it.
void set_walk_bounds(uintptr_t low, uintptr_t high);

}  // namespace host
