// The leak tracker's per-thread blocks. They are mapped with the raw system
// call (the hooks run inside the interposer, which must not see the tracker's
// own memory), kept in a list that is only ever pushed to, and handed to a new
// thread when the thread that used one ends.
//
// Waiting for hooks: a hook marks its thread's block before it reads the
// switch and unmarks it when done. A reset clears the switch, then waits
// until no block is marked. The mark is a plain store; the full barrier it
// would need before the switch is read is paid once by the reset instead,
// with the kernel's process-wide memory barrier. Where that is missing, each
// hook pays for the barrier itself.
#include "leak/leak_threads.hpp"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "leak/leak_atomic.hpp"

namespace qvprof {

namespace {

LeakThread* blocks = nullptr;
pthread_key_t block_key;
bool block_key_made = false;

void* map_zeroed(unsigned long bytes) {
  long address = syscall(SYS_mmap, nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return address < 0 && address > -4096 ? nullptr : reinterpret_cast<void*>(address);
}

// An ended thread's block is handed on with its counts: they still add up.
void give_back(void* block) {
  LeakThread* thread = static_cast<LeakThread*>(block);
  if (leak_own_block == thread) leak_own_block = nullptr;
  __atomic_store_n(&thread->owned, 0, __ATOMIC_RELEASE);
}

LeakThread* take_ended() {
  for (LeakThread* block = LeakThread::first(); block != nullptr; block = block->next) {
    unsigned long idle = 0;
    if (__atomic_load_n(&block->owned, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(&block->owned, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      return block;
  }
  return nullptr;
}

LeakThread* make_block() {
  LeakThread* block = static_cast<LeakThread*>(map_zeroed(sizeof(LeakThread)));
  if (block == nullptr) return nullptr;
  block->owned = 1;
  LeakThread* head = __atomic_load_n(&blocks, __ATOMIC_RELAXED);
  do block->next = head;
  while (!__atomic_compare_exchange_n(&blocks, &head, block, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
  return block;
}

}  // namespace

__thread LeakThread* leak_own_block = nullptr;
bool leak_hooks_fence = true;

__thread long leak_sample_countdown = 0;
__thread unsigned long leak_sample_random = 0;
__thread long* leak_sample_counter = nullptr;
long* (*leak_interposer_countdown)() = nullptr;

LeakThread* LeakThread::first() { return __atomic_load_n(&blocks, __ATOMIC_ACQUIRE); }

LeakThread* LeakThread::adopt_block() {
  LeakThread* block = take_ended();
  if (block == nullptr) block = make_block();
  if (block == nullptr) return nullptr;
  leak_own_block = block;
  // The first keys live in the thread itself: setting one never allocates.
  if (__atomic_load_n(&block_key_made, __ATOMIC_ACQUIRE)) pthread_setspecific(block_key, block);
  return block;
}

LeakCounts* LeakThread::add_chunk(LeakCounts** chunk) {
  LeakCounts* counts = static_cast<LeakCounts*>(map_zeroed(CHUNK_SITES * sizeof(LeakCounts)));
  if (counts != nullptr) __atomic_store_n(chunk, counts, __ATOMIC_RELEASE);
  return counts;
}

void LeakThread::clear() {
  memset(static_cast<void*>(cache), 0, sizeof cache);
  for (unsigned long i = 0; i < CHUNKS; i++)
    if (LeakCounts* counts = __atomic_load_n(&chunks[i], __ATOMIC_ACQUIRE))
      memset(static_cast<void*>(counts), 0, CHUNK_SITES * sizeof(LeakCounts));
}

void leak_prepare_hook_waits() {
  if (!block_key_made && pthread_key_create(&block_key, give_back) == 0)
    __atomic_store_n(&block_key_made, true, __ATOMIC_RELEASE);
#if !defined(__SANITIZE_THREAD__)
  if (__atomic_load_n(&leak_hooks_fence, __ATOMIC_RELAXED) &&
      syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0)
    __atomic_store_n(&leak_hooks_fence, false, __ATOMIC_RELAXED);
#endif
}

void leak_wait_for_hooks() {
  // Registered before, so the barrier does not fail; without it the hooks
  // paid for their own.
  if (!__atomic_load_n(&leak_hooks_fence, __ATOMIC_RELAXED))
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  for (LeakThread* block = LeakThread::first(); block != nullptr; block = block->next)
    while (__atomic_load_n(&block->in_flight, __ATOMIC_SEQ_CST) != 0) sched_yield();
}

}  // namespace qvprof
