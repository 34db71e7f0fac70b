// What any tracker behind libheaphook pays before it tracks anything, for
// bench/leak.bench.sh to set beside the leak tracker: preloaded after
// libheaphook, this registers a malloc and a free hook of its own, the way
// the tracker's exact mode does (malloc jumps to a passing hook as its last
// step).
//   LEAK_FLOOR=empty  both hooks return at once: the interposer's calls alone
//   LEAK_FLOOR=walk   the malloc hook also walks the stack as the tracker's
//                     does (the host's walker, the usual eight frames), and
//                     keeps nothing
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host.hpp"
#include "qv_syshooks.h"

namespace {

constexpr int WALKED_FRAMES = 8;

// Found when the hooks are registered: a call through the lazy binding of
// the first malloc would allocate inside the hook. Still called for every
// walk, as the tracker calls it.
decltype(&get_backtrace_callback) backtrace_callback;

void* ignore_malloc(size_t, void* result) { return result; }
void ignore_free(void*) {}

// A frame of its own and the tracker's arguments, so the walk starts where
// the tracker's does.
__attribute__((noinline)) void* walk_only(size_t, void* result) {
  void* frames[WALKED_FRAMES];
  const long pc = reinterpret_cast<long>(__builtin_return_address(0));
  const long fp = reinterpret_cast<long>(__builtin_frame_address(0));
  HostStackWalker walk = backtrace_callback != nullptr ? backtrace_callback() : nullptr;
  if (walk != nullptr) walk(pc, fp + 2, fp, WALKED_FRAMES, frames);
  asm volatile("" : : "r"(frames) : "memory");  // the frames count as used
  return result;
}

// A function of the interposer or the host, found among the loaded objects.
template <typename Function>
Function interposer_function(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

__attribute__((constructor)) void register_floor_hooks() {
  const char* floor = getenv("LEAK_FLOOR");
  auto register_malloc =
      interposer_function<decltype(&qv_heaphook_malloc_passing_hook)>("qv_heaphook_malloc_passing_hook");
  auto register_free = interposer_function<decltype(&register_free_hook)>("register_free_hook");
  if (floor == nullptr || register_malloc == nullptr || register_free == nullptr) {
    fputs("leak_floor_hooks: needs LEAK_FLOOR=empty|walk and libheaphook preloaded first\n", stderr);
    return;
  }
  backtrace_callback = interposer_function<decltype(&get_backtrace_callback)>("get_backtrace_callback");
  if (backtrace_callback == nullptr && strcmp(floor, "walk") == 0) fputs("leak_floor_hooks: no host walker\n", stderr);
  register_malloc(strcmp(floor, "walk") == 0 ? walk_only : ignore_malloc);
  register_free(ignore_free);
}

}  // namespace
