/* libheaphook: an interposer for malloc, free, calloc, realloc,
 * malloc_usable_size, mmap (also named mmap64) and munmap that reports each
 * call to a registered hook, with an optional cheap sanitizer that brackets
 * heap blocks with header and trailer words and puts large blocks between
 * guard pages. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qv_syshooks.h"

#define EXPORT __attribute__((visibility("default")))

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void __libc_free(void* pointer);

typedef void* (*mmap_fn)(void*, size_t, int, int, int, off_t);
typedef int (*munmap_fn)(void*, size_t);
typedef size_t (*usable_size_fn)(void*);

enum { INIT_PENDING = -1, INIT_DONE = 99 };

/* Chunk kind bits: in the header's low nibble and the trailer's top nibble. */
enum { KIND_OWN_MAPPING = 1, KIND_GUARDED = 2, KIND_SANITIZED = 8 };
enum { KIND_HEAP = KIND_SANITIZED, KIND_MAPPED = KIND_SANITIZED | KIND_OWN_MAPPING | KIND_GUARDED };

static const uint64_t CHUNK_ID = 0xa221965be5c87eadULL;
static const size_t HEADER_SIZE = 16;
static const size_t TRAILER_SIZE = 16;

#define FREED_SLOTS 65536u
#define FREED_HIGH_WATER 43690u /* two thirds of the slots */
#define MAP_COUNT_LIMIT_FILE "/proc/sys/vm/max_map_count"
#define FREED_BYTE_LIMIT 0x400000000000ULL

static int init_state = INIT_PENDING;
static int setting_up;
static mmap_fn next_mmap;
static munmap_fn next_munmap;
static usable_size_fn next_usable_size;

static malloc_hook_fn malloc_hook;
static free_hook_fn free_hook;
static calloc_hook_fn calloc_hook;
static realloc_hook_fn realloc_hook;
static mmap_hook_fn mmap_hook;
static munmap_hook_fn munmap_hook;
static die_callback_fn die_callback;

static int sanitizer_on;
static size_t page_size;
static unsigned page_shift;
static size_t threshold;
static size_t guard_size;
static unsigned address_bits;
static uint64_t largest_trackable;
/* Live ring entries at most: the high water, or half the mappings the kernel
 * allows a process when that is less, so the program keeps room of its own. */
static uint64_t freed_high_water = FREED_HIGH_WATER;

/* Freed guarded mappings stay reserved without access in this ring, oldest
 * released first, so late accesses fault instead of reaching reused memory. */
static _Atomic uint64_t* freed_slots;
static _Atomic uint64_t freed_inserts;
static _Atomic uint64_t freed_removes;
static _Atomic uint64_t freed_bytes;

#define FATAL(message) fatal(__LINE__, message)

static __attribute__((noreturn)) void fatal(int line, const char* message) {
  if (die_callback) die_callback(QV_HEAPHOOK_SOURCE, line, message);
  fprintf(stderr, "Fatal Error at %s:%d\n%s", QV_HEAPHOOK_SOURCE, line, message);
  abort();
}

static void* resolve_next(const char* name) {
  dlerror();
  void* symbol = dlsym(RTLD_NEXT, name);
  const char* error = dlerror();
  if (error) {
    fprintf(stderr, "DLERROR: %s\n", error);
    exit(178);
  }
  return symbol;
}

static int sanitizer_requested(void) {
  const char* value = getenv("QV_CHEAP_MEMORY_SANITIZER");
  return value && (strcmp(value, "1") == 0 || strcmp(value, "true") == 0);
}

/* A decimal byte count, optionally followed by one of K, M, G, T (either case);
 * anything else gives one small page. */
static size_t parse_threshold(const char* value) {
  unsigned long number;
  if (!value || value[0] < '0' || value[0] > '9' || sscanf(value, "%lu", &number) != 1) return page_size;
  const char* suffix = value;
  while (*suffix >= '0' && *suffix <= '9') suffix++;
  if (suffix[0] == '\0') return number;
  if (suffix[1] != '\0') return page_size;
  unsigned shift;
  switch (suffix[0]) {
    case 'K':
    case 'k':
      shift = 10;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
    case 'T':
    case 't':
      shift = 40;
      break;
    default:
      return page_size;
  }
  return number > (SIZE_MAX >> shift) ? SIZE_MAX : number << shift;
}

static void setup_page_geometry(void) {
  long size = sysconf(_SC_PAGESIZE);
  if (size < 4096) FATAL("Sanitizer mode: Unsupported BytesPerSmallPage\n");
  page_shift = (unsigned)__builtin_ctzl((unsigned long)size);
  if ((1L << page_shift) != size) FATAL("Sanitizer mode: BytesPerSmallPage calculation is wrong\n");
  page_size = (size_t)size;
  address_bits = 47 - page_shift;
  largest_trackable = 1ULL << (2 * page_shift + 17);
}

/* The kernel's limit on mappings per process, or 0 when it cannot be read. */
static uint64_t read_map_count_limit(void) {
  char text[32];
  int fd = open(MAP_COUNT_LIMIT_FILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return 0;
  text[length] = '\0';
  return strtoull(text, NULL, 10);
}

static void setup_sanitizer(void) {
  setup_page_geometry();
  uint64_t map_count_limit = read_map_count_limit();
  if (map_count_limit && map_count_limit / 2 < freed_high_water) freed_high_water = map_count_limit / 2;
  threshold = parse_threshold(getenv("QV_CHEAP_SANITIZER_THRESHOLD"));
  guard_size = page_size;
  void* table =
      next_mmap(NULL, FREED_SLOTS * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (table == MAP_FAILED) {
    fprintf(stderr, "Disabling memory sanitizer mode. Failed to allocate page for tracking free'd mmaps.\n");
    return;
  }
  freed_slots = table;
  atomic_store(&freed_inserts, 0);
  atomic_store(&freed_removes, 0);
  atomic_store(&freed_bytes, 0);
  sanitizer_on = 1; /* published last: allocations made during set-up stay plain */
}

__attribute__((constructor)) static void setup(void) {
  if (init_state == INIT_DONE || setting_up) return;
  setting_up = 1;
  next_mmap = (mmap_fn)resolve_next("mmap");
  next_munmap = (munmap_fn)resolve_next("munmap");
  resolve_next("mremap");
  next_usable_size = (usable_size_fn)resolve_next("malloc_usable_size");
  if (sanitizer_requested()) setup_sanitizer();
  init_state = INIT_DONE;
  setting_up = 0;
}

static size_t round_to_pages(size_t bytes) { return (bytes + page_size - 1) & ~(page_size - 1); }

static void write_chunk_words(char* chunk, size_t total, uint64_t kind) {
  uint64_t* words = (uint64_t*)chunk;
  words[0] = ((uint64_t)total << 4) | kind;
  words[1] = CHUNK_ID;
  *(uint64_t*)(chunk + total - 16) = CHUNK_ID;
  *(uint64_t*)(chunk + total - 8) = (uint64_t)total | (kind << 60);
}

static int release_oldest_freed(void);

/* Releasing a ring range can itself run out of mappings (when neighbouring
 * ranges merged, unmapping one splits them) and release the next one: this
 * bounds that nesting on each thread. */
#define MAX_NESTED_RELEASES 64u
static __thread unsigned nested_releases __attribute__((tls_model("initial-exec")));

/* Whether a mapping call that failed may run again: the process ran out of
 * mappings and the freed-range ring gave its oldest range back. */
static int may_retry(int failed) {
  return failed && errno == ENOMEM && sanitizer_on && nested_releases < MAX_NESTED_RELEASES && release_oldest_freed();
}

static void* mmap_retrying(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
  void* mapping;
  do mapping = next_mmap(address, length, prot, flags, fd, offset);
  while (may_retry(mapping == MAP_FAILED));
  return mapping;
}

static int munmap_retrying(void* address, size_t length) {
  int result;
  do result = next_munmap(address, length);
  while (may_retry(result != 0));
  return result;
}

static int protect_retrying(void* address, size_t length) {
  int result;
  do result = mprotect(address, length, PROT_NONE);
  while (may_retry(result != 0));
  return result;
}

static char* map_guarded_chunk(size_t total) {
  size_t body = round_to_pages(total);
  if (body < total || body > SIZE_MAX - 2 * guard_size) return NULL;
  char* mapping =
      mmap_retrying(NULL, guard_size + body + guard_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return NULL;
  if (protect_retrying(mapping, guard_size) != 0) FATAL("Sanitizer mode: mprotect-1 failed.\n");
  if (protect_retrying(mapping + guard_size + body, guard_size) != 0) FATAL("Sanitizer mode: mprotect-2 failed.\n");
  return mapping + guard_size;
}

/* Allocates n bytes, bracketed when the sanitizer is on; *mapped tells whether
 * the block got a fresh mapping of its own (and so is already zero). */
static void* sanitized_alloc(size_t n, int* mapped) {
  *mapped = 0;
  if (!sanitizer_on || n == 0) return __libc_malloc(n);
  if (n > SIZE_MAX - (HEADER_SIZE + TRAILER_SIZE + 7)) return NULL;
  size_t total = (n + HEADER_SIZE + TRAILER_SIZE + 7) & ~(size_t)7;
  char* chunk;
  uint64_t kind;
  if (total < threshold) {
    chunk = __libc_malloc(total);
    kind = KIND_HEAP;
  } else {
    chunk = map_guarded_chunk(total);
    kind = KIND_MAPPED;
    *mapped = 1;
  }
  if (!chunk) return NULL;
  write_chunk_words(chunk, total, kind);
  return chunk + HEADER_SIZE;
}

static int is_sanitized(const void* pointer) { return ((const uint64_t*)pointer)[-1] == CHUNK_ID; }

struct chunk_info {
  char* chunk;
  size_t total;
  int own_mapping;
  int guarded;
};

static struct chunk_info validate_chunk(void* pointer) {
  struct chunk_info info;
  info.chunk = (char*)pointer - HEADER_SIZE;
  uint64_t header = *(uint64_t*)info.chunk;
  if (!(header & KIND_SANITIZED)) FATAL("Sanitizer mode: validation failed-SanitizerModeValue.\n");
  info.total = header >> 4;
  if (*(uint64_t*)(info.chunk + info.total - 16) != CHUNK_ID) FATAL("Sanitizer mode: Incorrect rear identifier.\n");
  int64_t rear = *(int64_t*)(info.chunk + info.total - 8);
  if (rear >= 0) FATAL("Sanitizer mode: Incorrect rear value-1.\n");
  info.own_mapping = (header & KIND_OWN_MAPPING) != 0;
  info.guarded = (header & KIND_GUARDED) != 0;
  if (info.own_mapping && !((uint64_t)rear & (1ULL << 60))) FATAL("Sanitizer mode: Incorrect rear value-2.\n");
  if (info.guarded && !((uint64_t)rear & (1ULL << 61))) FATAL("Sanitizer mode: Incorrect rear value-3.\n");
  return info;
}

static uint64_t release_freed_entry(uint64_t entry) {
  if (entry == 0) return 0;
  uint64_t length = (entry >> address_bits) << page_shift;
  uint64_t address = (entry & ((1ULL << address_bits) - 1)) << page_shift;
  if (munmap_retrying((void*)address, length) != 0) FATAL("Sanitizer mode: Munmap failed when unmapping a element.\n");
  return length;
}

/* Releases the oldest range in the ring; 0 when the ring is empty. */
static int release_oldest_freed(void) {
  uint64_t removes = atomic_load(&freed_removes);
  do {
    if (removes >= atomic_load(&freed_inserts)) return 0;
  } while (!atomic_compare_exchange_weak(&freed_removes, &removes, removes + 1));
  nested_releases++;
  uint64_t released = release_freed_entry(atomic_exchange(&freed_slots[removes % FREED_SLOTS], 0));
  nested_releases--;
  atomic_fetch_sub(&freed_bytes, released);
  return 1;
}

static void trim_freed_ring(void) {
  while ((atomic_load(&freed_inserts) - atomic_load(&freed_removes) >= freed_high_water ||
          atomic_load(&freed_bytes) > FREED_BYTE_LIMIT) &&
         release_oldest_freed()) {
  }
}

static void remember_freed_range(char* start, size_t length) {
  uint64_t entry = ((uint64_t)(length >> page_shift) << address_bits) | ((uint64_t)start >> page_shift);
  trim_freed_ring();
  uint64_t slot = atomic_fetch_add(&freed_inserts, 1) % FREED_SLOTS;
  uint64_t released = release_freed_entry(atomic_exchange(&freed_slots[slot], entry));
  atomic_fetch_add(&freed_bytes, length - released);
  trim_freed_ring();
}

/* Unmaps a guarded chunk and keeps its range reserved without access. */
static void release_mapped_chunk(const struct chunk_info* info) {
  char* start = info->chunk;
  size_t length = round_to_pages(info->total);
  if (info->guarded) {
    start -= guard_size;
    length += 2 * guard_size;
  }
  if (munmap_retrying(start, length) != 0) FATAL("Sanitizer mode: munmap failed.\n");
  /* The length field of an entry holds fewer than 2 * page shift + 18 bits. */
  if (length >= largest_trackable) return;
  char* reserved = mmap_retrying(start, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) FATAL("Sanitizer mode: Mmaping freed-mmap failed. Out of virtual space ?\n");
  if (reserved != start) {
    if (next_munmap(reserved, length) != 0) FATAL("Sanitizer mode: Munmapping a unnecessary mmap failed.\n");
    return;
  }
  remember_freed_range(start, length);
}

static void release_chunk(void* pointer) {
  struct chunk_info info = validate_chunk(pointer);
  if (!info.own_mapping) {
    if (info.guarded) FATAL("Sanitizer mode: malloc'ed chunks shouldn't be guarded.\n");
    __libc_free(info.chunk);
    return;
  }
  release_mapped_chunk(&info);
}

static void sanitized_free(void* pointer) {
  if (!sanitizer_on || !pointer || !is_sanitized(pointer)) {
    __libc_free(pointer);
    return;
  }
  release_chunk(pointer);
}

static void* sanitized_realloc(void* old, size_t size) {
  int mapped;
  if (!sanitizer_on || (!old && size == 0)) return __libc_realloc(old, size);
  if (!old) return sanitized_alloc(size, &mapped);
  if (size == 0) {
    sanitized_free(old);
    return sanitized_alloc(0, &mapped);
  }
  if (!is_sanitized(old)) return __libc_realloc(old, size);
  void* fresh = sanitized_alloc(size, &mapped);
  if (!fresh) return NULL;
  struct chunk_info info = validate_chunk(old);
  if (info.total == 0) FATAL("Sanitizer mode: realloc of old memory chunk size <= 0.\n");
  size_t old_size = info.total - HEADER_SIZE - TRAILER_SIZE;
  memcpy(fresh, old, old_size < size ? old_size : size);
  release_chunk(old);
  return fresh;
}

/* The hooked or sanitized paths keep a frame of their own, so that a hook
 * walking frame pointers finds the interposed function's caller. */
static __attribute__((noinline)) void* observed_malloc(size_t size) {
  int mapped;
  void* result = sanitized_alloc(size, &mapped);
  if (malloc_hook) malloc_hook(size, result);
  return result;
}

static __attribute__((noinline)) void observed_free(void* pointer) {
  sanitized_free(pointer);
  if (free_hook) free_hook(pointer);
}

/* With nothing registered and the sanitizer off, a bare tail call. */
EXPORT void* malloc(size_t size) {
  if (__builtin_expect(!sanitizer_on && !malloc_hook, 1)) return __libc_malloc(size);
  return observed_malloc(size);
}

EXPORT void free(void* pointer) {
  if (__builtin_expect(!sanitizer_on && !free_hook, 1)) return __libc_free(pointer);
  observed_free(pointer);
}

/* A sanitized block's caller may use every byte up to its rear identifier. */
EXPORT size_t malloc_usable_size(void* pointer) {
  if (init_state != INIT_DONE) setup();
  if (!sanitizer_on || !pointer || !is_sanitized(pointer)) return next_usable_size(pointer);
  struct chunk_info info = validate_chunk(pointer);
  return info.total - HEADER_SIZE - TRAILER_SIZE;
}

EXPORT void* calloc(size_t count, size_t size) {
  void* result;
  if (sanitizer_on && count != 0 && size != 0) {
    size_t total;
    int mapped = 0;
    result = __builtin_mul_overflow(count, size, &total) ? NULL : sanitized_alloc(total, &mapped);
    if (result && !mapped) memset(result, 0, total);
  } else {
    result = __libc_calloc(count, size);
  }
  if (calloc_hook) calloc_hook(count, size, result);
  return result;
}

EXPORT void* realloc(void* old, size_t size) {
  void* result = sanitized_realloc(old, size);
  if (realloc_hook) realloc_hook(old, size, result);
  return result;
}

/* A mapping call reached while set-up is still resolving the next
 * definitions goes straight to the system call instead of back into set-up.
 * The program's own calls, like the sanitizer's, may take back mappings the
 * freed-range ring holds when the process has run out of them. */
static void* forward_mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
  if (!next_mmap) return (void*)syscall(SYS_mmap, address, length, prot, flags, fd, offset);
  return mmap_retrying(address, length, prot, flags, fd, offset);
}

static int forward_munmap(void* address, size_t length) {
  if (!next_munmap) return (int)syscall(SYS_munmap, address, length);
  return munmap_retrying(address, length);
}

/* Programs call mmap: the C library gives mmap64 the same function on 64-bit
 * targets and its headers never redirect to it, so both names lead here. The
 * sanitizer's own mappings use the next definition directly and are never
 * reported. */
EXPORT void* mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
  if (init_state != INIT_DONE) setup();
  void* result = forward_mmap(address, length, prot, flags, fd, offset);
  if ((flags & MAP_ANONYMOUS) && mmap_hook) mmap_hook(length, &result);
  return result;
}

EXPORT void* mmap64(void* address, size_t length, int prot, int flags, int fd, off_t offset)
    __attribute__((alias("mmap")));

EXPORT int munmap(void* address, size_t length) {
  if (init_state != INIT_DONE) setup();
  int result = forward_munmap(address, length);
  if (munmap_hook) munmap_hook(length, address);
  return result;
}

EXPORT void register_malloc_hook(malloc_hook_fn hook) { malloc_hook = hook; }
EXPORT void register_free_hook(free_hook_fn hook) { free_hook = hook; }
EXPORT void register_calloc_hook(calloc_hook_fn hook) { calloc_hook = hook; }
EXPORT void register_realloc_hook(realloc_hook_fn hook) { realloc_hook = hook; }
EXPORT void register_mmap_hook(mmap_hook_fn hook) { mmap_hook = hook; }
EXPORT void register_munmap_hook(munmap_hook_fn hook) { munmap_hook = hook; }
EXPORT void register_mremap_hook(mremap_hook_fn hook) { (void)hook; }
EXPORT void set_error_report_and_die_callback(die_callback_fn callback) { die_callback = callback; }

/* ---- Aligned allocations ----
 * The C library's aligned allocators, reached through the same lookup as the
 * other next definitions, then reported to the malloc hook like a malloc of
 * the size asked for, so that their frees are matched. With no hook they
 * behave exactly like the C library's (the sanitizer does not bracket
 * them: free recognises them as not sanitized). */
typedef int (*posix_memalign_fn)(void**, size_t, size_t);
typedef void* (*aligned_fn)(size_t, size_t);
typedef void* (*page_aligned_fn)(size_t);

static void* next_aligned(void** cache, const char* name) {
  void* function = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
  if (!function) {
    function = resolve_next(name);
    __atomic_store_n(cache, function, __ATOMIC_RELEASE);
  }
  return function;
}

static void *next_posix_memalign_fn, *next_aligned_alloc_fn, *next_memalign_fn, *next_valloc_fn, *next_pvalloc_fn;

static inline __attribute__((always_inline)) void report_aligned(size_t size, void* result) {
  malloc_hook_fn hook = malloc_hook;
  if (hook && result) hook(size, result);
}

EXPORT __attribute__((noinline)) int posix_memalign(void** result, size_t alignment, size_t size) {
  int error = ((posix_memalign_fn)next_aligned(&next_posix_memalign_fn, "posix_memalign"))(result, alignment, size);
  if (error == 0) report_aligned(size, *result);
  return error;
}

EXPORT __attribute__((noinline)) void* aligned_alloc(size_t alignment, size_t size) {
  void* result = ((aligned_fn)next_aligned(&next_aligned_alloc_fn, "aligned_alloc"))(alignment, size);
  report_aligned(size, result);
  return result;
}

EXPORT __attribute__((noinline)) void* memalign(size_t alignment, size_t size) {
  void* result = ((aligned_fn)next_aligned(&next_memalign_fn, "memalign"))(alignment, size);
  report_aligned(size, result);
  return result;
}

EXPORT __attribute__((noinline)) void* valloc(size_t size) {
  void* result = ((page_aligned_fn)next_aligned(&next_valloc_fn, "valloc"))(size);
  report_aligned(size, result);
  return result;
}

EXPORT __attribute__((noinline)) void* pvalloc(size_t size) {
  void* result = ((page_aligned_fn)next_aligned(&next_pvalloc_fn, "pvalloc"))(size);
  report_aligned(size, result);
  return result;
}
