/* qv_syshooks.h: the interface of the interposers libheaphook, libtrackhook and
 * libsyshook: the hooks a host registers with them and every function they
 * export beside the C library functions they stand in for. */
#ifndef QV_SYSHOOKS_H
#define QV_SYSHOOKS_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_SYSHOOKS_EXPORT __attribute__((visibility("default")))

/* One of the functions below found by name and typed by its declaration, for
 * callers that do not link the interposer (null when it is not loaded);
 * needs <dlfcn.h>. The name alone never makes the caller depend on it. */
#ifdef __cplusplus
#define QV_SYSHOOKS_LOOKUP(function) reinterpret_cast<decltype(&function)>(dlsym(RTLD_DEFAULT, #function))
#else
#define QV_SYSHOOKS_LOOKUP(function) ((__typeof__(&function))dlsym(RTLD_DEFAULT, #function))
#endif

/* ---- Registering hooks (all three interposers) ----
 * Any thread may register or replace a hook at any time; each call reads the
 * hook once (a relaxed atomic load) and calls what it read. So a hook may
 * still run, on threads already inside an interposed call, after
 * registration replaced or removed it: its code and whatever it reads must
 * stay valid for the life of the process. Registration publishes nothing but
 * the pointer: state the hook reads on other threads must be set up before the
 * hook is registered and published by the hook's own means (atomics, or set
 * up before those threads start). register_fork_hooks stores its two hooks
 * one after the other, not as a pair. */

/* ---- libheaphook ----
 * Each hook runs on the calling thread right after the interposed call, with
 * its arguments and its result, failed calls included (the free hook runs
 * right before the block goes back, so no call can be handed its address
 * before the hook returns); a null hook turns the report off. Hooks run
 * inside the allocator: they must not call malloc, calloc, realloc, free,
 * mmap or munmap, directly or through the C library (stdio, strdup, ...), or
 * the call comes back into them. */
typedef void (*malloc_hook_fn)(size_t size, void* result);
typedef void (*free_hook_fn)(void* pointer);
typedef void (*calloc_hook_fn)(size_t count, size_t size, void* result);
typedef void (*realloc_hook_fn)(void* old, size_t size, void* result);
/* Anonymous mappings only; address points at the result (MAP_FAILED when the
 * call failed). The sanitizer's own mappings are never reported. */
typedef void (*mmap_hook_fn)(size_t length, void* const* address);
typedef void (*munmap_hook_fn)(size_t length, void* address);
/* mremap is not interposed: a hook of this type is accepted and never called. */
typedef void (*mremap_hook_fn)(size_t length, void* old_address, void* new_address);
/* Called once the sanitizer has found a corrupted block, a double free or a
 * freed block in use, with the place of the check (a file relative to the
 * interposers' folder, "src/libheaphook/heaphook.c") and its message; the
 * process aborts when it returns. */
typedef void (*die_callback_fn)(const char* file, int line, const char* message);

QV_SYSHOOKS_EXPORT void register_malloc_hook(malloc_hook_fn hook);
QV_SYSHOOKS_EXPORT void register_free_hook(free_hook_fn hook);
QV_SYSHOOKS_EXPORT void register_calloc_hook(calloc_hook_fn hook);
QV_SYSHOOKS_EXPORT void register_realloc_hook(realloc_hook_fn hook);
QV_SYSHOOKS_EXPORT void register_mmap_hook(mmap_hook_fn hook);
QV_SYSHOOKS_EXPORT void register_munmap_hook(munmap_hook_fn hook);
QV_SYSHOOKS_EXPORT void register_mremap_hook(mremap_hook_fn hook);
QV_SYSHOOKS_EXPORT void set_error_report_and_die_callback(die_callback_fn callback);
/* Sampling: with a filter registered (groups not null), a malloc reaches the
 * malloc hook only once the calling thread's countdown (the long the first
 * function points at, which the hook sets and reads) is at most the size
 * asked for, and is counted down by the size otherwise; a free reaches the
 * free hook only when groups[(address >> shift) & mask] is not 0. Without the
 * sanitizer only; calloc, realloc and the aligned allocators always report. */
QV_SYSHOOKS_EXPORT long* qv_heaphook_sample_countdown(void);
QV_SYSHOOKS_EXPORT void qv_heaphook_sample_filter(const unsigned int* groups, unsigned shift, size_t mask);
/* A malloc hook that hands the result on: with one registered, malloc calls
 * it instead of the malloc hook, as its last step (a tail call, so the hook
 * returns straight to malloc's caller, and its own return address is that
 * caller's), and returns what it returns. The aligned allocators still
 * report to the malloc hook. Null goes back to the malloc hook. */
typedef void* (*malloc_passing_hook_fn)(size_t size, void* result);
QV_SYSHOOKS_EXPORT void qv_heaphook_malloc_passing_hook(malloc_passing_hook_fn hook);
/* Late frees: the realloc hook hears of the old block's free only after the
 * block went back, so another thread may be handed its address first. With
 * marks registered, a realloc that sees a realloc hook adds 1 to
 * marks[(old >> shift) & mask] before the real call and takes it off after
 * the hook returned. Registered before the realloc hook; stays valid for the
 * life of the process. */
QV_SYSHOOKS_EXPORT void qv_heaphook_late_free_marks(unsigned int* marks, unsigned shift, size_t mask);
/* How many large blocks the sanitizer served from the heap without guard
 * pages because the process was short of mappings or address space. */
QV_SYSHOOKS_EXPORT uint64_t qv_heaphook_unguarded_blocks(void);

/* ---- libtrackhook ----
 * Under native memory tracking the C heap goes to these functions of the host,
 * found by name (MallocIntercept, ReallocIntercept, FreeIntercept and the
 * optional MallocUsableSizeIntercept) in the objects loaded after the
 * interposer. Blocks they allocate for themselves skip the host and come from
 * the C library, so they may allocate. */
typedef void* (*malloc_intercept_fn)(size_t size);
typedef void* (*realloc_intercept_fn)(void* pointer, size_t size);
typedef void (*free_intercept_fn)(void* pointer);
typedef size_t (*usable_size_intercept_fn)(void* pointer);

/* The tracking heap under its own names: what malloc and its siblings call
 * when tracking is on. */
QV_SYSHOOKS_EXPORT void* malloc_with_nmt(size_t size);
QV_SYSHOOKS_EXPORT void* calloc_with_nmt(size_t count, size_t size);
QV_SYSHOOKS_EXPORT void* realloc_with_nmt(void* pointer, size_t size);
QV_SYSHOOKS_EXPORT void free_with_nmt(void* pointer);
QV_SYSHOOKS_EXPORT void* memalign_with_nmt(size_t alignment, size_t size);
QV_SYSHOOKS_EXPORT void* __libc_memalign_with_nmt(size_t alignment, size_t size);
QV_SYSHOOKS_EXPORT void* aligned_alloc_with_nmt(size_t alignment, size_t size);
QV_SYSHOOKS_EXPORT int posix_memalign_with_nmt(void** result, size_t alignment, size_t size);
/* Looks the host's intercepts up (the first tracked allocation does it too);
 * returns the frames of a warm-up backtrace, 0 when the host is missing.
 * Prefixed, like the constructor below, so that neither takes the place of a
 * program's own init or on_load. */
QV_SYSHOOKS_EXPORT int qv_trackhook_init(void);
/* The load-time constructor: turns tracking on when the arguments ask for
 * -XX:NativeMemoryTracking=summary or =detail. */
QV_SYSHOOKS_EXPORT void qv_trackhook_on_load(int argc, char** argv);

/* ---- libsyshook ---- */
/* Called after mprotect, failed calls included; may not call mprotect. */
typedef void (*mprotect_hook_fn)(void* address, size_t length, int prot);
/* Called instead of mlockall and munlockall, their result being the call's; to
 * lock memory they call the C library's functions (dlsym(RTLD_NEXT, ...)),
 * since calling mlockall or munlockall would come back into them. */
typedef int (*mlockall_intercept_fn)(int flags);
typedef int (*munlockall_intercept_fn)(void);

/* What the pthread_create hook may rewrite before the thread is created. */
struct thread_creation_record {
  pthread_t* thread;
  const pthread_attr_t* attr;
  void* (*start)(void*);
  void* arg;
};
/* Called on the creating thread before the thread is created; it may not
 * create threads itself. */
typedef void (*pthread_create_hook_fn)(struct thread_creation_record* record);
/* Called right before and right after fork; the after hook runs in the parent
 * and in the child. Neither may call fork. */
typedef void (*fork_hook_fn)(void);

QV_SYSHOOKS_EXPORT void register_mprotect_hook(mprotect_hook_fn hook);
QV_SYSHOOKS_EXPORT void register_mlockall_intercept(mlockall_intercept_fn intercept);
QV_SYSHOOKS_EXPORT void register_munlockall_intercept(munlockall_intercept_fn intercept);
/* Both return 1. */
QV_SYSHOOKS_EXPORT int register_pthread_create_hook(pthread_create_hook_fn hook);
QV_SYSHOOKS_EXPORT int register_fork_hooks(fork_hook_fn before, fork_hook_fn after);
/* Whether the code-cache range [0x29000000, 0x80000000) was reserved at load;
 * ends the process (status 179) when asked before the library is set up. */
QV_SYSHOOKS_EXPORT bool is_codecache_region_reserved_successfully(void);

/* ---- libtrackhook and libsyshook ----
 * Returns when symbol is not null; otherwise prints "DLERROR: <name> is not
 * found." and ends the process with status 178. */
QV_SYSHOOKS_EXPORT void validate_dlsym_result(const void* symbol, const char* name);

#ifdef __cplusplus
}
#endif

#endif /* QV_SYSHOOKS_H */
