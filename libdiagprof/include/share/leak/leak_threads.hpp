// What each thread of the leak tracker keeps for itself, so that the hooks
// write no line another thread writes: the alloc and dealloc counters of the
// sites it touched (summed over all threads when a report reads them), a
// cache of the sites its recent stacks led to, its sampling countdown, and a
// flag that tells a reset that one of its hooks is running.
#pragma once

#include "leak/leak.hpp"

namespace qvprof QVPROF_API {

struct LeakCounts {
  unsigned long alloc_count;
  unsigned long alloc_bytes;
  unsigned long dealloc_count;
  unsigned long dealloc_bytes;

  // Only the owning thread adds.
  void add_alloc(unsigned long count, unsigned long bytes);
  void add_dealloc(unsigned long count, unsigned long bytes);
};

// A stack's site and a thread's counters of it, so that a tracked
// allocation finds both with one lookup in the thread's cache. The entry
// keeps the frames of a stack of the usual depth or less, so that a hit
// reads nothing of the shared site table.
struct LeakCachedSite {
  static constexpr int FRAMES = 8;
  unsigned long tag;  // the stack's hash mixed with its kind; 0 when empty
  LeakSite* site;
  LeakCounts* counts;            // null when no memory could be had for them
  unsigned long count;           // frames the stack was looked up with
  unsigned long frames[FRAMES];  // the first count of them, when count <= FRAMES
};

struct LeakThread {
  // Counters come in chunks of sites, made when the thread first counts on
  // a site of the chunk, so a thread pays only for the sites it touched.
  static constexpr int CHUNK_BITS = 10;
  static constexpr unsigned long CHUNK_SITES = 1ul << CHUNK_BITS;
  static constexpr unsigned long CHUNKS = (Leak::SITE_SLOTS + CHUNK_SITES - 1) / CHUNK_SITES;
  static constexpr int CACHE_BITS = 8;
  static constexpr unsigned long CACHE_WAYS = 4;  // entries of a set, which share the tag's index

  using CachedSite = LeakCachedSite;

  unsigned long in_flight;  // hooks of the owning thread running now
  unsigned long owned;      // 1 while a thread uses the block
  LeakThread* next;         // every block ever made; blocks are never freed
  alignas(64) CachedSite cache[1 << CACHE_BITS];
  LeakCounts* chunks[CHUNKS];

  // The calling thread's block, made (or taken over from an ended thread)
  // on first use; null when no memory can be had.
  static LeakThread* current();
  static LeakThread* adopt_block();  // the first use: current() without its fast path
  // Every block, newest first.
  static LeakThread* first();

  // This thread's counters of a site; null when no memory can be had.
  LeakCounts* counts(const LeakSite* site);
  LeakCounts* add_chunk(LeakCounts** chunk);  // counts() for a site of a chunk not yet made
  // This thread's counters of a site when their chunk is made; else null.
  LeakCounts* counts_made(const LeakSite* site);
  void count_alloc(const LeakSite* site, unsigned long count, unsigned long bytes);
  void count_dealloc(const LeakSite* site, unsigned long count, unsigned long bytes);
  // Forgets the cached sites and zeroes the counters; no hook may run.
  void clear();
};

// Sampling: bytes the calling thread still allocates before its next sample
// (0 before its first), and the state of its gap generator. Kept apart
// from the block so that an allocation that is not sampled costs a
// subtraction and nothing else. The countdown is the heap interposer's own
// when it has one, so that it skips the hook for allocations that are not
// sampled; else the tracker's.
extern __thread long leak_sample_countdown __attribute__((tls_model("initial-exec")));
extern __thread unsigned long leak_sample_random __attribute__((tls_model("initial-exec")));
extern __thread long* leak_sample_counter __attribute__((tls_model("initial-exec")));
// The interposer's countdown of the calling thread; null when it has none.
extern long* (*leak_interposer_countdown)() __attribute__((visibility("hidden")));

// The calling thread's countdown, chosen on its first use.
inline long& leak_countdown() {
  long* counter = leak_sample_counter;
  if (__builtin_expect(counter == nullptr, 0)) {
    long* (*interposer)() = __atomic_load_n(&leak_interposer_countdown, __ATOMIC_ACQUIRE);
    counter = interposer != nullptr ? interposer() : &leak_sample_countdown;
    leak_sample_counter = counter;
  }
  return *counter;
}

// Whether this allocation is one of the samples (it counts it down).
bool leak_take_sample(unsigned long size) __attribute__((visibility("hidden")));

// A cheap first look at the switch, before a hook marks itself running.
inline bool leak_maybe_recording() { return __atomic_load_n(&Leak::_enabled, __ATOMIC_RELAXED); }

// Counts an allocation down; true when it is certainly not a sample.
inline bool leak_sample_skips(unsigned long size) {
  long& countdown = leak_countdown();
  if (countdown <= 0 || static_cast<unsigned long>(countdown) <= size) return false;
  countdown -= static_cast<long>(size);
  return true;
}

// The calling thread's block once it has one; every hook reads it, so it is
// a plain load from the thread itself.
extern __thread LeakThread* leak_own_block __attribute__((tls_model("initial-exec")));
// True when hooks must fence after marking themselves (no kernel barrier).
extern bool leak_hooks_fence __attribute__((visibility("hidden")));

inline LeakThread* LeakThread::current() {
  LeakThread* block = leak_own_block;
  return __builtin_expect(block != nullptr, 1) ? block : adopt_block();
}

inline LeakCounts* LeakThread::counts_made(const LeakSite* site) {
  unsigned long number = site->number;
  LeakCounts* counts = __atomic_load_n(&chunks[number >> CHUNK_BITS], __ATOMIC_RELAXED);
  return counts == nullptr ? nullptr : &counts[number & (CHUNK_SITES - 1)];
}

inline LeakCounts* LeakThread::counts(const LeakSite* site) {
  if (LeakCounts* made = counts_made(site)) return made;
  unsigned long number = site->number;
  LeakCounts* counts = add_chunk(&chunks[number >> CHUNK_BITS]);
  return counts == nullptr ? nullptr : &counts[number & (CHUNK_SITES - 1)];
}

// Adds to a word only the calling thread writes and others only read: one
// add to memory, which readers see whole (an aligned word is never split),
// without the lock prefix a shared word would need. The compiler would make
// it a load, an add and a store: the hooks do eight of these a pair. The
// thread sanitizer cannot see into the instruction, so it gets the same
// thing in atomics.
inline void leak_own_add(unsigned long* word, unsigned long value) {
#if defined(__SANITIZE_THREAD__)
  __atomic_store_n(word, __atomic_load_n(word, __ATOMIC_RELAXED) + value, __ATOMIC_RELAXED);
#else
  asm volatile("addq %1, %0" : "+m"(*word) : "er"(value));
#endif
}

// The same as an ordered step: nothing before it in program order is moved
// after it, nor anything after it before it (x86 keeps stores in order, so
// this is a release store too).
inline void leak_own_add_ordered(unsigned long* word, long value) {
#if defined(__SANITIZE_THREAD__)
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  __atomic_store_n(word, __atomic_load_n(word, __ATOMIC_RELAXED) + value, __ATOMIC_RELEASE);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
#else
  asm volatile("addq %1, %0" : "+m"(*word) : "er"(value) : "memory");
#endif
}

inline void LeakCounts::add_alloc(unsigned long count, unsigned long bytes) {
  leak_own_add(&alloc_count, count);
  leak_own_add(&alloc_bytes, bytes);
}

inline void LeakCounts::add_dealloc(unsigned long count, unsigned long bytes) {
  leak_own_add(&dealloc_count, count);
  leak_own_add(&dealloc_bytes, bytes);
}

inline void LeakThread::count_alloc(const LeakSite* site, unsigned long count, unsigned long bytes) {
  if (LeakCounts* c = counts(site)) c->add_alloc(count, bytes);
}

inline void LeakThread::count_dealloc(const LeakSite* site, unsigned long count, unsigned long bytes) {
  if (LeakCounts* c = counts(site)) c->add_dealloc(count, bytes);
}

// Marks a hook of the calling thread as running for its lifetime, so that a
// reset waits for it before clearing the table. The mark is a plain store;
// the full barrier it needs before the switch is read is paid by the reset
// with the kernel's process-wide barrier, or here where that is missing.
class LeakHookScope {
 public:
  LeakHookScope() : _thread(LeakThread::current()) {
    if (_thread == nullptr) return;
    if (__builtin_expect(__atomic_load_n(&leak_hooks_fence, __ATOMIC_RELAXED), 0)) {
      __atomic_fetch_add(&_thread->in_flight, 1, __ATOMIC_SEQ_CST);
    } else {
      leak_own_add_ordered(&_thread->in_flight, 1);
    }
  }
  ~LeakHookScope() {
    if (_thread != nullptr) leak_own_add_ordered(&_thread->in_flight, -1);
  }
  LeakHookScope(const LeakHookScope&) = delete;
  LeakHookScope& operator=(const LeakHookScope&) = delete;
  LeakThread* thread() const { return _thread; }
  // The table while recording, read after the mark; else null.
  Leak* table() const {
    if (_thread == nullptr || !__atomic_load_n(&Leak::_enabled, __ATOMIC_SEQ_CST)) return nullptr;
    return __atomic_load_n(&Leak::_leak, __ATOMIC_ACQUIRE);
  }

 private:
  LeakThread* _thread;
};

// What a hook entry passes down: its return address and its own frame. Each
// entry keeps a frame of its own (the empty asm stops a tail call), so the
// frame address stays valid during the walk.
#define QVPROF_LEAK_CALLER \
  reinterpret_cast<long>(__builtin_return_address(0)), reinterpret_cast<long>(__builtin_frame_address(0))
#define QVPROF_LEAK_KEEP_FRAME() asm volatile("" ::: "memory")

// Sets up what waiting for hooks needs; called before hooks are registered.
void leak_prepare_hook_waits();
// Returns once no hook that may have seen tracking on is still running;
// callers turned tracking off first.
void leak_wait_for_hooks();

}  // namespace QVPROF_API
