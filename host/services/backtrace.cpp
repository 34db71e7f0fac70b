// The host's stack walker. It runs inside malloc once leak tracking is on, so
// it never allocates, locks or faults: it follows frame pointers only while
// each one lies, aligned, within the calling thread's stack, whose bounds are
// known without allocating.
#include <pthread.h>

#include "host.hpp"
#include "host_services.hpp"
#include "walk_bounds.hpp"

namespace host {
namespace {

struct Bounds {
  uintptr_t low;
  uintptr_t high;
};

// Stacks the host switched a thread to (preRun), or the whole stack of a
// thread the host did not start (record_thread_stack); initial-exec so that
// reading it is a plain load, never a call into the dynamic loader.
__thread Bounds thread_bounds __attribute__((tls_model("initial-exec"))) = {0, 0};
// The main thread's stack, looked up once at load, outside any malloc.
Bounds main_bounds = {0, 0};
// Other threads created by the C library carry their descriptor at the top of
// their stack block, so [sp, pthread_self()) is mapped when the distance is sane.
constexpr uintptr_t MAX_LIBC_STACK = 1ul << 30;

// The calling thread's whole stack as the C library knows it; it allocates.
bool stack_from_attributes(Bounds* out) {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return false;
  void* address;
  size_t size;
  const bool known = pthread_attr_getstack(&attributes, &address, &size) == 0 && size != 0;
  if (known) *out = {reinterpret_cast<uintptr_t>(address), reinterpret_cast<uintptr_t>(address) + size};
  pthread_attr_destroy(&attributes);
  return known;
}

__attribute__((constructor)) void record_main_stack() { stack_from_attributes(&main_bounds); }

bool contains(const Bounds& bounds, uintptr_t address) { return address >= bounds.low && address < bounds.high; }

// The whole stack that holds sp, as far as the walker may read it: the
// host's record of the thread's stack, the main thread's, or below the C
// library's thread descriptor.
bool stack_holding(uintptr_t sp, Bounds* out) {
  if (contains(thread_bounds, sp)) {
    *out = thread_bounds;
  } else if (contains(main_bounds, sp)) {
    *out = main_bounds;
  } else if (thread_bounds.high == 0) {  // a known stack with sp elsewhere: a signal stack, say
    uintptr_t self = reinterpret_cast<uintptr_t>(pthread_self());
    if (self <= sp || self - sp > MAX_LIBC_STACK) return false;
    *out = {self - MAX_LIBC_STACK, self};
  } else {
    return false;
  }
  return true;
}

// The last stack a walk on this thread found, so that the next walk on the
// same stack takes two comparisons to know its bounds.
__thread Bounds walked_stack __attribute__((tls_model("initial-exec"))) = {0, 0};

// [sp, top of the stack) for the stack that holds sp.
inline bool bounds_from(uintptr_t sp, Bounds* out) {
  if (__builtin_expect(!contains(walked_stack, sp), 0)) {
    Bounds stack;
    if (!stack_holding(sp, &stack)) return false;
    walked_stack = stack;
  }
  *out = {sp, walked_stack.high};
  return true;
}

// Return addresses from `fp` outward into frames[n..count); the new n. A
// frame record is two words, the caller's frame pointer, then the return
// address; each record must lie aligned within the stack, above the last.
// One function, unrolled for the usual count (COUNT, or 0 for any): a walk
// runs inside every tracked allocation, and its chain of loads should not
// wait on loop bookkeeping as well.
template <int COUNT>
__attribute__((always_inline, no_sanitize_address)) inline int follow_frames(const Bounds& bounds, uintptr_t fp,
                                                                             uintptr_t pc, int n, int any_count,
                                                                             void** frames) {
  const int count = COUNT > 0 ? COUNT : any_count;
  const uintptr_t last_record = bounds.high - 2 * sizeof(uintptr_t);
  if (fp < bounds.low || fp > last_record || fp % sizeof(uintptr_t) != 0) return n;
  uintptr_t frame = fp;
  // The hook's own pc is usually the first return address already.
  const uintptr_t* first = reinterpret_cast<const uintptr_t*>(frame);
  if (first[1] == pc && pc != 0) {
    if (first[0] <= frame || first[0] > last_record || first[0] % sizeof(uintptr_t) != 0) return n;
    frame = first[0];
  }
#pragma GCC unroll 24
  for (int k = n; k < count; k++) {
    const uintptr_t* record = reinterpret_cast<const uintptr_t*>(frame);
    const uintptr_t caller_frame = record[0], return_address = record[1];
    frames[k] = reinterpret_cast<void*>(return_address);  // a 0 ends the stack here
    if (return_address == 0) return k;
    // Frames only grow towards the top: frame < caller_frame <= last_record,
    // each bound a comparison with a register.
    if (caller_frame <= frame || caller_frame > last_record || caller_frame % sizeof(uintptr_t) != 0) return k + 1;
    frame = caller_frame;
  }
  return count;
}

// The leak tracker asks for its eight frames and the interposer's, or only
// its eight when the interposer left no frame of its own; the hook's pc
// comes first.
constexpr int USUAL_COUNT = 9;
constexpr int SHORT_COUNT = 8;

// What a stack that ended early did not fill is cleared, not only its
// first entry: the leak tracker then finds a short stack's site as fast as
// any other.
inline void end_stack(void** frames, int n, int count) {
  for (int i = n; i < count; i++) frames[i] = nullptr;
}

// Any other count, or no pc; out of line, so that the usual walk keeps to
// few registers.
__attribute__((noinline, no_sanitize_address)) int walk_any(long pc, long fp, int count, void** frames) {
  if (count <= 0 || frames == nullptr) return 0;
  int n = 0;
  if (pc != 0) frames[n++] = reinterpret_cast<void*>(pc);
  Bounds bounds;
  if (bounds_from(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), &bounds))
    n = follow_frames<0>(bounds, static_cast<uintptr_t>(fp), static_cast<uintptr_t>(pc), n, count, frames);
  end_stack(frames, n, count);
  return n;
}

// A usual walk of COUNT frames calls nothing, so it needs no register saved:
// a walk on a stack other than the last one walked takes the general way.
template <int COUNT>
__attribute__((always_inline, no_sanitize_address)) inline int walk_usual(long pc, long fp, void** frames) {
  const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const Bounds stack = walked_stack;
  // One branch per test: combined, they cost flag arithmetic on every walk.
  if (__builtin_expect(pc == 0, 0)) return walk_any(pc, fp, COUNT, frames);
  if (__builtin_expect(frames == nullptr, 0)) return walk_any(pc, fp, COUNT, frames);
  if (__builtin_expect(!contains(stack, sp), 0)) return walk_any(pc, fp, COUNT, frames);
  frames[0] = reinterpret_cast<void*>(pc);
  const Bounds bounds = {sp, stack.high};
  int n = follow_frames<COUNT>(bounds, static_cast<uintptr_t>(fp), static_cast<uintptr_t>(pc), 1, COUNT, frames);
  if (__builtin_expect(n < COUNT, 0)) end_stack(frames, n, COUNT);
  return n;
}

__attribute__((no_sanitize_address)) int walk_stack(long pc, long, long fp, int count, void** frames) {
  if (__builtin_expect(count == USUAL_COUNT, 1)) return walk_usual<USUAL_COUNT>(pc, fp, frames);
  if (__builtin_expect(count == SHORT_COUNT, 1)) return walk_usual<SHORT_COUNT>(pc, fp, frames);
  return walk_any(pc, fp, count, frames);
}

}  // namespace

void set_walk_bounds(uintptr_t low, uintptr_t high) {
  thread_bounds = {low, high};
  walked_stack = {0, 0};
}

bool record_thread_stack() {
  if (thread_bounds.high != 0) return true;  // preRun knows the exact stack
  Bounds bounds;
  if (!stack_from_attributes(&bounds)) return false;
  set_walk_bounds(bounds.low, bounds.high);
  return true;
}

bool current_stack_bounds(uintptr_t* low, uintptr_t* high) {
  Bounds bounds;
  if (!bounds_from(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), &bounds)) return false;
  *low = bounds.low;
  *high = bounds.high;
  return true;
}

}  // namespace host

extern "C" HostStackWalker get_backtrace_callback() { return host::walk_stack; }
