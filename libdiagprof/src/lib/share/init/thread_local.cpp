// Per-thread slot arrays hung under one pthread key, and the debug bits kept
// in one of the slots.
#include "init.hpp"

namespace qvprof {

pthread_key_t ThreadLocal::_os_key;

void ThreadLocal::init() {
  pthread_key_t key;
  void (*func)(void*) = destroy;
  guarantee(pthread_key_create(&key, func) == 0);
  _os_key = key;
}

// The calling thread's array, created zero-filled on first use; null only
// when memory is exhausted, in which case every slot reads as 0.
void** ThreadLocal::slots() {
  void** array = static_cast<void**>(pthread_getspecific(_os_key));
  if (array != nullptr) return array;
  void* val = Memory::calloc(SLOT_COUNT, sizeof(void*));
  if (val == nullptr) return nullptr;
  pthread_key_t key = _os_key;
  guarantee(pthread_setspecific(key, val) == 0);
  if (pthread_getspecific(key) != val) {  // attaching failed while aborting
    Memory::free(val);
    return nullptr;
  }
  return static_cast<void**>(val);
}

void* ThreadLocal::get(int slot) {
  void** array = slots();
  return array != nullptr ? array[slot] : nullptr;
}

void ThreadLocal::set(int slot, void* value) {
  void** array = slots();
  if (array != nullptr) array[slot] = value;
}

void ThreadLocal::destroy(void* array) { Memory::free(array, SLOT_COUNT * sizeof(void*)); }

// Only set() writes the slot it copies.
__thread unsigned long t_debug_bits __attribute__((tls_model("initial-exec"))) = 0;

void DebugFlag::set(unsigned long bits) {
  ThreadLocal::set(ThreadLocal::DEBUG_SLOT, reinterpret_cast<void*>(bits));
  t_debug_bits = bits;
}

}  // namespace qvprof
