// The memory accesses of the leak tables. States are claimed by
// compare-and-swap and published with release order after a full barrier;
// payload words are plain-sized atomics so that readers racing with writers
// see whole values.
#pragma once

namespace qvprof {

inline void leak_fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

inline unsigned long leak_load(const unsigned long* word) {
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}

inline void leak_store(unsigned long* word, unsigned long value) {
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
}

inline void leak_add(unsigned long* word, unsigned long value) {
  __atomic_fetch_add(word, value, __ATOMIC_RELAXED);
}

// A state word, then a full barrier before the payload is read.
inline unsigned long leak_state(const unsigned long* state) {
  unsigned long value = __atomic_load_n(state, __ATOMIC_ACQUIRE);
  leak_fence();
  return value;
}

inline bool leak_claim(unsigned long* state, unsigned long from, unsigned long to) {
  return __atomic_compare_exchange_n(state, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Full barrier after the payload, then the state that makes it visible.
inline void leak_publish(unsigned long* state, unsigned long value) {
  leak_fence();
  __atomic_store_n(state, value, __ATOMIC_RELEASE);
}

}  // namespace qvprof
