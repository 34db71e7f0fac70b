/* libtrackhook: an interposer for the C heap functions that routes them to the
 * host's native memory tracking (MallocIntercept, ReallocIntercept,
 * FreeIntercept) when the host runs with -XX:NativeMemoryTracking=summary or
 * detail, and to the C library otherwise. malloc_usable_size follows the
 * same route. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <execinfo.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qv_syshooks.h"

#define EXPORT __attribute__((visibility("default")))

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void __libc_free(void* pointer);

typedef void* (*malloc_fn)(size_t);
typedef void* (*calloc_fn)(size_t, size_t);
typedef void* (*realloc_fn)(void*, size_t);
typedef void (*free_fn)(void*);
typedef void* (*memalign_fn)(size_t, size_t);
typedef int (*posix_memalign_fn)(void**, size_t, size_t);
typedef size_t (*usable_size_fn)(void*);

enum { RESOLVING = 0, HOST_MISSING = -1, RESOLVED = 1 };

/* Blocks made while this thread is already inside an interception skip the
 * host: a 16-byte header whose second word is the bypass tag. */
static const uint64_t BYPASS_TAG = 0xdeadbeefabadbabeULL;
/* Over-aligned blocks under tracking: the word before the caller's address is
 * this tag, the one before it the block the host handed out, and the one
 * before that the size the caller asked for. */
static const uint64_t ALIGNED_TAG = 0xa1195edb10cca11aULL;
static const size_t BLOCK_HEADER = 16;
static const size_t ALIGNED_HEADER = 24;
/* Host and bypass blocks are at least this aligned, like the C library's. */
static const size_t NATURAL_ALIGNMENT = 16;

static malloc_fn malloc_target = __libc_malloc;
static calloc_fn calloc_target = __libc_calloc;
static realloc_fn realloc_target = __libc_realloc;
static free_fn free_target = __libc_free;
static memalign_fn aligned_alloc_target;
static memalign_fn memalign_target;
static memalign_fn libc_memalign_target;
static posix_memalign_fn posix_memalign_target;
static malloc_fn pvalloc_target;
static malloc_fn valloc_target;

/* Resolved by whichever thread tracks first (concurrent first calls store
 * the same values); read once per use with a relaxed atomic load. */
static _Atomic(malloc_intercept_fn) host_malloc;
static _Atomic(realloc_intercept_fn) host_realloc;
static _Atomic(free_intercept_fn) host_free;
/* Optional: only the host knows how much of its own blocks is usable. */
static _Atomic(usable_size_intercept_fn) host_usable_size;

#define LOAD_HOST(entry) atomic_load_explicit(&(entry), memory_order_relaxed)
static usable_size_fn libc_usable_size;
static int init_state = RESOLVING;

static __thread int in_interception __attribute__((tls_model("initial-exec")));

EXPORT void validate_dlsym_result(const void* symbol, const char* name) {
  if (symbol) return;
  fprintf(stderr, "DLERROR: %s is not found.\n", name);
  exit(178);
}

/* Resolution runs marked as inside an interception, so that whatever
 * dlsym and backtrace allocate for themselves bypasses the host. Exported
 * under the library's own prefix: a bare "init", preloaded into every
 * process, would take the place of a program's own function of that name. */
EXPORT int qv_trackhook_init(void) {
  int outer = in_interception;
  in_interception = 1;
  init_state = RESOLVING;
  int frames = 0;
  malloc_intercept_fn found = (malloc_intercept_fn)dlsym(RTLD_NEXT, "MallocIntercept");
  if (found) {
    void* realloc_entry = dlsym(RTLD_NEXT, "ReallocIntercept");
    validate_dlsym_result(realloc_entry, "ReallocIntercept");
    void* free_entry = dlsym(RTLD_NEXT, "FreeIntercept");
    validate_dlsym_result(free_entry, "FreeIntercept");
    atomic_store_explicit(&host_realloc, (realloc_intercept_fn)realloc_entry, memory_order_relaxed);
    atomic_store_explicit(&host_free, (free_intercept_fn)free_entry, memory_order_relaxed);
    atomic_store_explicit(&host_usable_size, (usable_size_intercept_fn)dlsym(RTLD_NEXT, "MallocUsableSizeIntercept"),
                          memory_order_relaxed);
    atomic_store_explicit(&host_malloc, found, memory_order_relaxed);
    void* frame;
    frames = backtrace(&frame, 1); /* its first-use allocations happen now */
  }
  init_state = found ? RESOLVED : HOST_MISSING;
  in_interception = outer;
  return frames;
}

static uint64_t tag_before(const void* pointer) { return ((const uint64_t*)pointer)[-1]; }

static void* bypass_block(size_t size) {
  if (size > SIZE_MAX - BLOCK_HEADER) return NULL;
  uint64_t* header = __libc_malloc(size + BLOCK_HEADER);
  if (!header) return NULL;
  header[1] = BYPASS_TAG;
  return header + 2;
}

static void* bypass_realloc(void* pointer, size_t size) {
  if (size > SIZE_MAX - BLOCK_HEADER) return NULL;
  uint64_t* header = __libc_realloc((char*)pointer - BLOCK_HEADER, size + BLOCK_HEADER);
  if (!header) return NULL;
  header[1] = BYPASS_TAG;
  return header + 2;
}

/* Marks this thread as inside an interception; returns the previous mark so
 * that a nested call leaves an outer interception marked. */
static int enter_interception(void) {
  int outer = in_interception;
  in_interception = 1;
  if (init_state != RESOLVED) qv_trackhook_init();
  return outer;
}

EXPORT void* malloc_with_nmt(size_t size) {
  if (in_interception) return bypass_block(size);
  enter_interception();
  malloc_intercept_fn intercept = LOAD_HOST(host_malloc);
  void* result = intercept ? intercept(size) : bypass_block(size);
  in_interception = 0;
  return result;
}

EXPORT void* calloc_with_nmt(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) return NULL;
  void* result = malloc_with_nmt(total);
  if (result) memset(result, 0, total);
  return result;
}

static void** aligned_words(const void* pointer) { return (void**)pointer - 3; /* requested size, host block, tag */ }

EXPORT void free_with_nmt(void* pointer) {
  if (!pointer) return;
  uint64_t tag = tag_before(pointer);
  free_intercept_fn intercept = LOAD_HOST(host_free);
  if (tag == BYPASS_TAG) {
    __libc_free((char*)pointer - BLOCK_HEADER);
  } else if (tag == ALIGNED_TAG) {
    free_with_nmt(aligned_words(pointer)[1]);
  } else if (intercept) {
    intercept(pointer);
  } else {
    __libc_free(pointer);
  }
}

static void* realloc_aligned(void* pointer, size_t size) {
  void* fresh = malloc_with_nmt(size);
  if (!fresh) return NULL;
  size_t old_size = (size_t)aligned_words(pointer)[0];
  memcpy(fresh, pointer, old_size < size ? old_size : size);
  free_with_nmt(pointer);
  return fresh;
}

EXPORT void* realloc_with_nmt(void* pointer, size_t size) {
  if (!pointer) return malloc_target(size);
  if (tag_before(pointer) == ALIGNED_TAG) return realloc_aligned(pointer, size);
  int outer = enter_interception();
  void* result;
  if (tag_before(pointer) == BYPASS_TAG) {
    result = bypass_realloc(pointer, size);
  } else {
    realloc_intercept_fn intercept = LOAD_HOST(host_realloc);
    result = intercept ? intercept(pointer, size) : __libc_realloc(pointer, size);
  }
  in_interception = outer;
  return result;
}

/* The host hands out blocks with the natural alignment only: larger
 * alignments over-allocate and offset, recorded in a header that free and
 * realloc recognise. */
static void* aligned_with_nmt(size_t alignment, size_t size) {
  if (alignment <= NATURAL_ALIGNMENT) return malloc_with_nmt(size);
  if (alignment & (alignment - 1)) {
    errno = EINVAL;
    return NULL;
  }
  if (size > SIZE_MAX - alignment - ALIGNED_HEADER) {
    errno = ENOMEM;
    return NULL;
  }
  char* base = malloc_with_nmt(size + alignment + ALIGNED_HEADER);
  if (!base) return NULL;
  uintptr_t user = ((uintptr_t)base + ALIGNED_HEADER + alignment - 1) & ~(uintptr_t)(alignment - 1);
  void** words = aligned_words((void*)user);
  words[0] = (void*)size;
  words[1] = base;
  words[2] = (void*)ALIGNED_TAG;
  return (void*)user;
}

/* memalign rounds an alignment that is not a power of two up to one. */
static size_t power_of_two_at_least(size_t alignment) {
  if (alignment <= 1) return 1;
  if (alignment > (SIZE_MAX >> 1) + 1) return 0;
  return (size_t)1 << (64 - __builtin_clzl(alignment - 1));
}

EXPORT void* memalign_with_nmt(size_t alignment, size_t size) {
  size_t rounded = power_of_two_at_least(alignment);
  if (!rounded) {
    errno = EINVAL;
    return NULL;
  }
  return aligned_with_nmt(rounded, size);
}

EXPORT void* __libc_memalign_with_nmt(size_t alignment, size_t size) { return memalign_with_nmt(alignment, size); }

EXPORT void* aligned_alloc_with_nmt(size_t alignment, size_t size) { return aligned_with_nmt(alignment, size); }

EXPORT int posix_memalign_with_nmt(void** result, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1))) return EINVAL;
  int saved = errno;
  void* block = aligned_with_nmt(alignment, size);
  errno = saved;
  if (!block) return ENOMEM;
  *result = block;
  return 0;
}

static void* valloc_with_nmt(size_t size) { return aligned_with_nmt((size_t)sysconf(_SC_PAGESIZE), size); }

static void* pvalloc_with_nmt(size_t size) {
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  size_t rounded = (size + page - 1) & ~(page - 1);
  if (rounded < size) {
    errno = ENOMEM;
    return NULL;
  }
  return aligned_with_nmt(page, rounded ? rounded : page);
}

static int tracking_requested(int argc, char** argv) {
  static const char option[] = "-XX:NativeMemoryTracking=";
  for (int i = 0; i < argc && argv && argv[i]; i++) {
    const char* found = strstr(argv[i], option);
    if (!found) continue;
    const char* level = found + sizeof(option) - 1;
    if (strncmp(level, "summary", 7) == 0 || strncmp(level, "detail", 6) == 0) return 1;
  }
  return 0;
}

/* The load-time constructor, under the library's own prefix for the same
 * reason as qv_trackhook_init. */
EXPORT __attribute__((constructor)) void qv_trackhook_on_load(int argc, char** argv) {
  if (!tracking_requested(argc, argv)) return;
  malloc_target = malloc_with_nmt;
  calloc_target = calloc_with_nmt;
  realloc_target = realloc_with_nmt;
  free_target = free_with_nmt;
  pvalloc_target = pvalloc_with_nmt;
  valloc_target = valloc_with_nmt;
  posix_memalign_target = posix_memalign_with_nmt;
  aligned_alloc_target = aligned_alloc_with_nmt;
  memalign_target = memalign_with_nmt;
  libc_memalign_target = __libc_memalign_with_nmt;
}

static void* resolve_next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  validate_dlsym_result(symbol, name);
  return symbol;
}

/* The aligned functions reach the C library through the next definition,
 * looked up on first use. */
#define RESOLVE_ONCE(target, name) \
  if (!target) target = (__typeof__(target))resolve_next(name)

/* The bytes a caller may use in a block made under tracking: what the C
 * library gives a bypass block past its header, the size asked for an
 * over-aligned block, and whatever the host says of its own blocks (nothing
 * when it cannot tell). Blocks from before the host was found, and all blocks
 * when it is missing, are the C library's. */
static size_t usable_size_with_nmt(void* pointer) {
  uint64_t tag = tag_before(pointer);
  if (tag == BYPASS_TAG) return libc_usable_size((char*)pointer - BLOCK_HEADER) - BLOCK_HEADER;
  if (tag == ALIGNED_TAG) return (size_t)aligned_words(pointer)[0];
  usable_size_intercept_fn intercept = LOAD_HOST(host_usable_size);
  if (intercept) return intercept(pointer);
  return LOAD_HOST(host_free) ? 0 : libc_usable_size(pointer);
}

EXPORT size_t malloc_usable_size(void* pointer) {
  RESOLVE_ONCE(libc_usable_size, "malloc_usable_size");
  if (!pointer || free_target != free_with_nmt) return libc_usable_size(pointer);
  return usable_size_with_nmt(pointer);
}

EXPORT void* malloc(size_t size) { return malloc_target(size); }
EXPORT void* calloc(size_t count, size_t size) { return calloc_target(count, size); }
EXPORT void* realloc(void* pointer, size_t size) { return realloc_target(pointer, size); }
EXPORT void free(void* pointer) { free_target(pointer); }

EXPORT void* aligned_alloc(size_t alignment, size_t size) {
  RESOLVE_ONCE(aligned_alloc_target, "aligned_alloc");
  return aligned_alloc_target(alignment, size);
}

EXPORT void* memalign(size_t alignment, size_t size) {
  RESOLVE_ONCE(memalign_target, "memalign");
  return memalign_target(alignment, size);
}

EXPORT void* __libc_memalign(size_t alignment, size_t size) {
  RESOLVE_ONCE(libc_memalign_target, "__libc_memalign");
  return libc_memalign_target(alignment, size);
}

EXPORT int posix_memalign(void** result, size_t alignment, size_t size) {
  RESOLVE_ONCE(posix_memalign_target, "posix_memalign");
  return posix_memalign_target(result, alignment, size);
}

EXPORT void* pvalloc(size_t size) {
  RESOLVE_ONCE(pvalloc_target, "pvalloc");
  return pvalloc_target(size);
}

EXPORT void* valloc(size_t size) {
  RESOLVE_ONCE(valloc_target, "valloc");
  return valloc_target(size);
}
