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
};

struct LeakThread {
  // Counters come in chunks of sites, made when the thread first counts on
  // a site of the chunk, so a thread pays only for the sites it touched.
  static constexpr int CHUNK_BITS = 10;
  static constexpr unsigned long CHUNK_SITES = 1ul << CHUNK_BITS;
  static constexpr unsigned long CHUNKS = (Leak::SITE_SLOTS + CHUNK_SITES - 1) / CHUNK_SITES;
  static constexpr int CACHE_BITS = 8;

  struct CachedSite {
    LeakSite* site;
    unsigned long tag;  // the stack's hash mixed with its kind
  };

  unsigned long in_flight;  // hooks of the owning thread running now
  unsigned long owned;      // 1 while a thread uses the block
  LeakThread* next;         // every block ever made; blocks are never freed
  CachedSite cache[1 << CACHE_BITS];
  LeakCounts* chunks[CHUNKS];

  // The calling thread's block, made (or taken over from an ended thread)
  // on first use; null when no memory can be had.
  static LeakThread* current();
  // Every block, newest first.
  static LeakThread* first();

  // This thread's counters of a site; null when no memory can be had.
  LeakCounts* counts(const LeakSite* site);
  void count_alloc(const LeakSite* site, unsigned long count, unsigned long bytes);
  void count_dealloc(const LeakSite* site, unsigned long count, unsigned long bytes);
  // Forgets the cached sites and zeroes the counters; no hook may run.
  void clear();
};

// Sampling: bytes the calling thread still allocates before its next sample
// (0 before its first), and the state of its gap generator. Kept apart
// from the block so that an allocation that is not sampled costs a
// subtraction and nothing else.
extern __thread long leak_sample_countdown __attribute__((tls_model("initial-exec")));
extern __thread unsigned long leak_sample_random __attribute__((tls_model("initial-exec")));

// Counts an allocation down; true when it is certainly not a sample.
inline bool leak_sample_skips(unsigned long size) {
  if (leak_sample_countdown <= 0 || static_cast<unsigned long>(leak_sample_countdown) <= size) return false;
  leak_sample_countdown -= static_cast<long>(size);
  return true;
}

// Marks a hook of the calling thread as running for its lifetime, so that a
// reset waits for it before clearing the table.
class LeakHookScope {
 public:
  LeakHookScope();
  ~LeakHookScope();
  LeakThread* thread() const { return _thread; }
  // The table while recording, read after the mark; else null.
  Leak* table() const;

 private:
  LeakThread* _thread;
};

// Sets up what waiting for hooks needs; called before hooks are registered.
void leak_prepare_hook_waits();
// Returns once no hook that may have seen tracking on is still running;
// callers turned tracking off first.
void leak_wait_for_hooks();

}  // namespace QVPROF_API
