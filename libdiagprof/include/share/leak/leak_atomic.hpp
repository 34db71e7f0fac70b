// The memory accesses of the leak tables. A state word is read with acquire
// order, so the payload read after it is at least as new as the state; it is
// claimed by compare-and-swap and published with release order after the
// payload. That is all the ordering the tables need, and on x86-64 it costs
// no fence instruction on the hot path. Payload words are word-sized atomics
// so that readers racing with writers see whole values.
#pragma once

namespace qvprof {

inline unsigned long leak_load(const unsigned long* word) { return __atomic_load_n(word, __ATOMIC_RELAXED); }

inline void leak_store(unsigned long* word, unsigned long value) { __atomic_store_n(word, value, __ATOMIC_RELAXED); }

inline void leak_add(unsigned long* word, unsigned long value) { __atomic_fetch_add(word, value, __ATOMIC_RELAXED); }

// A state word; payload reads after it are not moved before it.
inline unsigned long leak_state(const unsigned long* state) { return __atomic_load_n(state, __ATOMIC_ACQUIRE); }

inline bool leak_claim(unsigned long* state, unsigned long from, unsigned long to) {
  return __atomic_compare_exchange_n(state, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// The state that makes the payload written before it visible.
inline void leak_publish(unsigned long* state, unsigned long value) {
  __atomic_store_n(state, value, __ATOMIC_RELEASE);
}

}  // namespace qvprof
