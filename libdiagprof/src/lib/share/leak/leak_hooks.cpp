// The bridge to the heap interposer: finding it among the loaded objects,
// registering the hook entry points with it, and the entry points of the rarer
// hooks (malloc and free have theirs beside the table steps they run),
// which hand their own return and frame addresses down so that the stack walk
// starts in the interposed function. The tracker lives inside someone else's
// process: a lookup that fails says so on standard error and leaves tracking
// off; it never ends the process.
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "leak/leak.hpp"
#include "leak/leak_atomic.hpp"
#include "leak/leak_threads.hpp"
#include "qv_syshooks.h"

namespace qvprof {

namespace {

// The interposer's registration functions, typed by its header and found by
// name: this library never links against the interposer.
struct Registrations {
  decltype(&::register_malloc_hook) register_malloc_hook;
  decltype(&::register_free_hook) register_free_hook;
  decltype(&::register_calloc_hook) register_calloc_hook;
  decltype(&::register_realloc_hook) register_realloc_hook;
  decltype(&::register_mmap_hook) register_mmap_hook;
  decltype(&::register_munmap_hook) register_munmap_hook;
  decltype(&::register_mremap_hook) register_mremap_hook;
};

struct Lookup {
  bool found;
  Registrations functions;
  // Sampling's shortcut in the interposer; null when it has none.
  decltype(&::qv_heaphook_sample_filter) sample_filter;
  // Where the interposer marks the frees it reports late; null when it
  // does not, and then every free is reported as a late one could be.
  decltype(&::qv_heaphook_late_free_marks) late_free_marks;
  // Where exact mode registers the malloc entry the interposer jumps to,
  // handing malloc's result on; null when it has none.
  decltype(&::qv_heaphook_malloc_passing_hook) malloc_passing_hook;
};
Lookup lookup;

struct PathSearch {
  char* path;
  bool strdup_failed;
  LeakCodeSpan span;
};

LeakCodeSpan loaded_span(const struct dl_phdr_info* info) {
  LeakCodeSpan span = {~0ul, 0};
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    unsigned long start = info->dlpi_addr + segment.p_vaddr;
    if (start < span.low) span.low = start;
    if (start + segment.p_memsz > span.high) span.high = start + segment.p_memsz;
  }
  return span.high == 0 ? LeakCodeSpan{0, 0} : span;
}

int remember_heaphook(struct dl_phdr_info* info, size_t, void* data) {
  PathSearch* search = static_cast<PathSearch*>(data);
  if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "libheaphook") == nullptr) return 0;
  char* copy = strdup(info->dlpi_name);
  if (copy == nullptr) {
    search->strdup_failed = true;
  } else {
    ::free(search->path);
    search->path = copy;
    search->span = loaded_span(info);
  }
  return 0;
}

// False (with the reason on standard error) when dlerror reports one.
bool dl_succeeded() {
  const char* error = dlerror();
  if (error == nullptr) return true;
  fprintf(stderr, "DLERROR: %s\n", error);
  return false;
}

template <typename Function>
bool resolve(void* handle, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(handle, name));
  return dl_succeeded() && *function != nullptr;
}
#define RESOLVE(name) resolve(handle, #name, &lookup.functions.name)

void find_heaphook() {
  dlerror();
  PathSearch search = {nullptr, false, {0, 0}};
  dl_iterate_phdr(remember_heaphook, &search);
  if (search.path == nullptr) {
    if (search.strdup_failed) fputs("strdup failed during libheaphook lookup\n", stderr);
    return;
  }
  void* handle = dlopen(search.path, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
  if (!dl_succeeded() || handle == nullptr) return;
  bool resolved = RESOLVE(register_malloc_hook) && RESOLVE(register_free_hook) && RESOLVE(register_calloc_hook) &&
                  RESOLVE(register_realloc_hook) && RESOLVE(register_mmap_hook) && RESOLVE(register_munmap_hook) &&
                  RESOLVE(register_mremap_hook);
  if (!resolved) return;
  lookup.sample_filter = reinterpret_cast<decltype(lookup.sample_filter)>(dlsym(handle, "qv_heaphook_sample_filter"));
  auto countdown = reinterpret_cast<long* (*)()>(dlsym(handle, "qv_heaphook_sample_countdown"));
  lookup.late_free_marks =
      reinterpret_cast<decltype(lookup.late_free_marks)>(dlsym(handle, "qv_heaphook_late_free_marks"));
  lookup.malloc_passing_hook =
      reinterpret_cast<decltype(lookup.malloc_passing_hook)>(dlsym(handle, "qv_heaphook_malloc_passing_hook"));
  dlerror();  // all four are optional
  if (lookup.sample_filter == nullptr || countdown == nullptr)
    lookup.sample_filter = nullptr;
  else
    __atomic_store_n(&leak_interposer_countdown, countdown, __ATOMIC_RELEASE);
  __atomic_store_n(&leak_interposer_code.low, search.span.low, __ATOMIC_RELAXED);
  __atomic_store_n(&leak_interposer_code.high, search.span.high, __ATOMIC_RELAXED);
  lookup.found = true;
}

// Registers the tracker's entry points, or clears every hook when off; the
// entry points must have the hook types the interposer calls them through.
// Exact mode registers entries that skip the test for sampling, and a
// malloc entry the interposer jumps to where it can: that one takes malloc's
// place while set, and the aligned allocators still report to the other.
void register_all(bool on, bool exact) {
  const Registrations& functions = lookup.functions;
  functions.register_malloc_hook(!on ? nullptr : exact ? qvprof_leak_malloc_exact : qvprof_leak_malloc);
  if (lookup.malloc_passing_hook != nullptr)
    lookup.malloc_passing_hook(on && exact ? qvprof_leak_malloc_passing : nullptr);
  functions.register_free_hook(!on ? nullptr
                               : lookup.late_free_marks != nullptr
                                   ? (exact ? qvprof_leak_free_held_exact : qvprof_leak_free_held)
                                   : qvprof_leak_free);
  functions.register_calloc_hook(on ? qvprof_leak_calloc : nullptr);
  functions.register_realloc_hook(on ? qvprof_leak_realloc : nullptr);
  functions.register_mmap_hook(on ? qvprof_leak_mmap : nullptr);
  functions.register_munmap_hook(on ? qvprof_leak_munmap : nullptr);
  functions.register_mremap_hook(on ? qvprof_leak_mremap : nullptr);
}

}  // namespace

LeakCodeSpan leak_interposer_code;
Leak* leak_sampling_table;
Leak* leak_exact_table;

bool Leak::interposer_loaded() {
  MutexLocker locker(_lock);
  if (!lookup.found) find_heaphook();
  return lookup.found;
}

void Leak::register_hooks() {
  if (!lookup.found) find_heaphook();
  if (!lookup.found) return;
  leak_sampling_table = sampling() ? _leak : nullptr;
  // Before the hooks: an interposer that sees its realloc hook marks.
  if (lookup.late_free_marks != nullptr) lookup.late_free_marks(_late_frees, LATE_FREE_SHIFT, LATE_FREE_GROUPS - 1);
  // In sampling mode the interposer itself skips what is not sampled.
  if (lookup.sample_filter != nullptr && leak_sampling_table != nullptr)
    lookup.sample_filter(_leak->sampled_groups(), SAMPLED_SHIFT, SAMPLED_GROUPS - 1);
  register_all(true, leak_sampling_table == nullptr);
  __atomic_store_n(&_enabled, true, __ATOMIC_SEQ_CST);  // a full barrier
  update_exact_table();
}

// Callers hold _lock; a force stop, which cannot take it, clears the
// switch before the word, so whichever of the two comes last leaves the
// word null once tracking is off. Hooks that must fence after their mark
// (no kernel barrier) never see the word set, so the exact steps need not
// ask.
void Leak::update_exact_table() {
  bool exact = !sampling() && __atomic_load_n(&RPC_CNT, __ATOMIC_RELAXED) == USUAL_DEPTH &&
               !__atomic_load_n(&leak_hooks_fence, __ATOMIC_RELAXED);
  __atomic_store_n(&leak_exact_table, exact && __atomic_load_n(&_enabled, __ATOMIC_SEQ_CST) ? _leak : nullptr,
                   __ATOMIC_SEQ_CST);
  if (!__atomic_load_n(&_enabled, __ATOMIC_SEQ_CST)) __atomic_store_n(&leak_exact_table, nullptr, __ATOMIC_SEQ_CST);
}

void Leak::unregister_hooks() {
  __atomic_store_n(&_enabled, false, __ATOMIC_SEQ_CST);  // a full barrier
  __atomic_store_n(&leak_exact_table, nullptr, __ATOMIC_SEQ_CST);
  if (!lookup.found) find_heaphook();
  if (lookup.found) register_all(false, false);
  if (lookup.sample_filter != nullptr) lookup.sample_filter(nullptr, 0, 0);
  leak_sampling_table = nullptr;
}

}  // namespace qvprof

using qvprof::Leak;

// The entries of the rarer hooks; those of malloc and free, which run most,
// live beside the steps they run in the tables' source, compiled into them.
extern "C" {

// A product that overflows cannot have been allocated (calloc gave null).
__attribute__((noinline)) void qvprof_leak_calloc(unsigned long count, unsigned long size, void* result) {
  unsigned long total;
  if (__builtin_mul_overflow(count, size, &total)) return;
  Leak::malloc(total, result, QVPROF_LEAK_CALLER);
  QVPROF_LEAK_KEEP_FRAME();
}

__attribute__((noinline)) void qvprof_leak_realloc(void* old, unsigned long size, void* result) {
  Leak::realloc(old, size, result, QVPROF_LEAK_CALLER);
  QVPROF_LEAK_KEEP_FRAME();
}

__attribute__((noinline)) void qvprof_leak_mmap(unsigned long length, void* const* address) {
  Leak::mmap(length, reinterpret_cast<unsigned long>(*address), QVPROF_LEAK_CALLER);
  QVPROF_LEAK_KEEP_FRAME();
}

void qvprof_leak_munmap(unsigned long length, void* address) {
  Leak::munmap(length, reinterpret_cast<unsigned long>(address));
}

__attribute__((noinline)) void qvprof_leak_mremap(unsigned long length, void* old_address, void* new_address) {
  Leak::mremap(length, reinterpret_cast<unsigned long>(old_address), reinterpret_cast<unsigned long>(new_address),
               QVPROF_LEAK_CALLER);
  QVPROF_LEAK_KEEP_FRAME();
}

void qvprof_leak_memalign() {}
void qvprof_leak_valloc() {}
void qvprof_leak_pvalloc() {}
void qvprof_leak_icalloc() { unimplemented(); }
void qvprof_leak_icomalloc() { unimplemented(); }

}  // extern "C"
