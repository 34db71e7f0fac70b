/* libheaphook: an interposer for malloc, free, calloc, realloc,
 * malloc_usable_size, mmap (also named mmap64) and munmap that reports each
 * call to a registered hook, with an optional cheap sanitizer that brackets
 * heap blocks with header and trailer words and puts large blocks between
 * guard pages. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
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

/* The word right before a sanitized block: CHUNK_ID while it lives,
 * FREED_CHUNK_ID once freed. The C library keeps the size of its own block
 * there, and neither value can be such a size (both have the top bit set and
 * are not multiples of 16), so a block from the C library is never taken for
 * a sanitized one, and a damaged identifier is told from both. */
static const uint64_t CHUNK_ID = 0xa221965be5c87eadULL;
static const uint64_t FREED_CHUNK_ID = 0xf4eed0be5c87deadULL;
static const size_t HEADER_SIZE = 16;
static const size_t TRAILER_SIZE = 16;
/* A heap chunk starts this far into its C-library block: the C library's free
 * lists write the first 16 bytes of a freed block, and the header must
 * outlive the free so that a second free finds the freed mark. */
static const size_t HEAP_CHUNK_OFFSET = 16;

#define FREED_SLOTS 65536u
#define FREED_HIGH_WATER 43690u /* two thirds of the slots */
#define MAP_COUNT_LIMIT_FILE "/proc/sys/vm/max_map_count"
#define FREED_BYTE_LIMIT 0x400000000000ULL

static int init_state = INIT_PENDING;
static int setting_up;
static mmap_fn next_mmap;
static munmap_fn next_munmap;
static usable_size_fn next_usable_size;

/* Registered from any thread at any time; read once per call into a local. */
static _Atomic(malloc_hook_fn) malloc_hook;
static _Atomic(malloc_passing_hook_fn) malloc_passing_hook;
static _Atomic(free_hook_fn) free_hook;
static _Atomic(calloc_hook_fn) calloc_hook;
static _Atomic(realloc_hook_fn) realloc_hook;
static _Atomic(mmap_hook_fn) mmap_hook;
static _Atomic(munmap_hook_fn) munmap_hook;
static _Atomic(die_callback_fn) die_callback;

#define LOAD_HOOK(hook) atomic_load_explicit(&(hook), memory_order_relaxed)

static int sanitizer_on;

/* Where malloc and free go, from the sanitizer, the hooks and the sampling
 * filter together, so that the common calls read one word: straight to the
 * C library, through the sampling filter, or observed. Recomputed whenever
 * one of those changes. */
enum route { ROUTE_LIBC, ROUTE_SAMPLES, ROUTE_OBSERVED };
static _Atomic int malloc_route;
static _Atomic int free_route;
static void update_routes(void);

static size_t page_size;
static unsigned page_shift;
static size_t threshold;
static size_t guard_size;
static unsigned address_bits;
static uint64_t largest_trackable;
/* The sanitizer's share of the mappings the kernel allows a process: live
 * ring entries (one mapping each) stay below a quarter of them, and live
 * guarded blocks (up to three mappings each) below a sixth, so the program
 * keeps at least a quarter for itself. Past its share a large block comes
 * from the heap without guards. */
static uint64_t freed_high_water = FREED_HIGH_WATER;
static uint64_t guarded_block_cap = UINT64_MAX;
static _Atomic uint64_t live_guarded_blocks;

/* Freed guarded mappings stay reserved without access in this ring, oldest
 * released first, so late accesses fault instead of reaching reused memory.
 * The ring's mapping is twice its slots: the second half is where a release
 * of every range sorts them by address. */
static _Atomic uint64_t* freed_slots;
static uint64_t* release_scratch;
static _Atomic uint64_t freed_inserts;
static _Atomic uint64_t freed_removes;
static _Atomic uint64_t freed_bytes;
static atomic_flag releasing_all = ATOMIC_FLAG_INIT;

/* Large blocks served from the heap without guards, past the sanitizer's
 * share of mappings or refused by the kernel; the first one is announced on
 * standard error. */
static _Atomic uint64_t unguarded_blocks;

/* Fatal reports name the source file relative to the interposers' folder
 * (the build maps the folder out of __FILE__). */
#define FATAL(message) fatal(__LINE__, message)

/* Straight to standard error: no stdio buffer, no allocation. */
static void write_text(const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written <= 0 && errno != EINTR) return;
    if (written > 0) text += written, length -= (size_t)written;
  }
}

static __attribute__((noreturn)) void fatal(int line, const char* message) {
  die_callback_fn callback = LOAD_HOOK(die_callback);
  if (callback) callback(__FILE__, line, message);
  char report[512];
  snprintf(report, sizeof report, "Fatal Error at %s:%d\n%s", __FILE__, line, message);
  write_text(report);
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

/* "1" and "true" switch the sanitizer on; unset, empty, "0" and "false" leave
 * it off; any other value leaves it off too, and says so. */
static int sanitizer_requested(void) {
  const char* value = getenv("QV_CHEAP_MEMORY_SANITIZER");
  if (!value) return 0;
  if (strcmp(value, "1") == 0 || strcmp(value, "true") == 0) return 1;
  if (value[0] != '\0' && strcmp(value, "0") != 0 && strcmp(value, "false") != 0) {
    char notice[256];
    snprintf(notice, sizeof notice,
             "Sanitizer mode: QV_CHEAP_MEMORY_SANITIZER=%.64s is not 1, true, 0 or false; the sanitizer stays off.\n",
             value);
    write_text(notice);
  }
  return 0;
}

/* The shift of a threshold suffix (K, M, G, T in either case), or -1. */
static int suffix_shift(char suffix) {
  switch (suffix) {
    case 'K':
    case 'k':
      return 10;
    case 'M':
    case 'm':
      return 20;
    case 'G':
    case 'g':
      return 30;
    case 'T':
    case 't':
      return 40;
    default:
      return -1;
  }
}

/* A decimal byte count, optionally followed by one of K, M, G, T (either
 * case). Anything else gives one small page and is reported. */
static size_t parse_threshold(const char* value) {
  if (!value) return page_size;
  unsigned long number;
  if (value[0] >= '0' && value[0] <= '9' && sscanf(value, "%lu", &number) == 1) {
    const char* suffix = value;
    while (*suffix >= '0' && *suffix <= '9') suffix++;
    if (suffix[0] == '\0') return number;
    int shift = suffix_shift(suffix[0]);
    if (shift >= 0 && suffix[1] == '\0') return number > (SIZE_MAX >> shift) ? SIZE_MAX : number << shift;
  }
  char notice[256];
  snprintf(notice, sizeof notice,
           "Sanitizer mode: QV_CHEAP_SANITIZER_THRESHOLD=%.64s is not a byte count (digits and an optional K, M, G or "
           "T); using %zu bytes.\n",
           value, page_size);
  write_text(notice);
  return page_size;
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
  if (map_count_limit && map_count_limit / 4 < freed_high_water) freed_high_water = map_count_limit / 4;
  if (map_count_limit) guarded_block_cap = map_count_limit / 6;
  threshold = parse_threshold(getenv("QV_CHEAP_SANITIZER_THRESHOLD"));
  guard_size = page_size;
  void* table =
      next_mmap(NULL, 2 * FREED_SLOTS * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (table == MAP_FAILED) {
    write_text("Disabling memory sanitizer mode. Failed to allocate page for tracking free'd mmaps.\n");
    return;
  }
  freed_slots = table;
  release_scratch = (uint64_t*)table + FREED_SLOTS;
  atomic_store(&freed_inserts, 0);
  atomic_store(&freed_removes, 0);
  atomic_store(&freed_bytes, 0);
  sanitizer_on = 1; /* published last: allocations made during set-up stay plain */
  update_routes();
  char notice[160];
  snprintf(notice, sizeof notice, "Sanitizer mode: on; blocks of %zu bytes and more get guard pages.\n", threshold);
  write_text(notice);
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

/* How many blocks went without guard pages, said once at exit when any did. */
__attribute__((destructor)) static void report_unguarded(void) {
  uint64_t count = atomic_load(&unguarded_blocks);
  if (count == 0) return;
  char notice[160];
  snprintf(notice, sizeof notice, "Sanitizer mode: %llu large blocks were served from the heap without guard pages.\n",
           (unsigned long long)count);
  write_text(notice);
}

EXPORT uint64_t qv_heaphook_unguarded_blocks(void) { return atomic_load(&unguarded_blocks); }

static size_t round_to_pages(size_t bytes) { return (bytes + page_size - 1) & ~(page_size - 1); }

static void write_chunk_words(char* chunk, size_t total, uint64_t kind) {
  uint64_t* words = (uint64_t*)chunk;
  words[0] = ((uint64_t)total << 4) | kind;
  words[1] = CHUNK_ID;
  *(uint64_t*)(chunk + total - 16) = CHUNK_ID;
  *(uint64_t*)(chunk + total - 8) = (uint64_t)total | (kind << 60);
}

static uint64_t entry_address(uint64_t entry) { return (entry & ((1ULL << address_bits) - 1)) << page_shift; }
static uint64_t entry_length(uint64_t entry) { return (entry >> address_bits) << page_shift; }

/* Orders ring entries by address, in place and without allocating. */
static void sift_down(uint64_t* entries, size_t root, size_t count) {
  for (size_t child; (child = 2 * root + 1) < count; root = child) {
    if (child + 1 < count && entry_address(entries[child + 1]) > entry_address(entries[child])) child++;
    if (entry_address(entries[root]) >= entry_address(entries[child])) return;
    uint64_t swap = entries[root];
    entries[root] = entries[child];
    entries[child] = swap;
  }
}

static void sort_by_address(uint64_t* entries, size_t count) {
  for (size_t root = count / 2; root-- > 0;) sift_down(entries, root, count);
  for (size_t end = count; end-- > 1;) {
    uint64_t swap = entries[0];
    entries[0] = entries[end];
    entries[end] = swap;
    sift_down(entries, 0, end);
  }
}

/* Unmaps [address, address + length) that the ring held. At the mapping
 * limit the kernel refuses to split a mapping, which releasing a range from
 * the middle of merged ones would do: such a range stays reserved. */
static void unmap_reserved(uint64_t address, uint64_t length) {
  if (next_munmap((void*)address, length) != 0 && errno != ENOMEM)
    FATAL("Sanitizer mode: Munmap failed when unmapping a element.\n");
}

/* Takes every entry out of the ring into the scratch area; returns how many. */
static size_t take_all_freed(void) {
  uint64_t removes = atomic_load(&freed_removes), inserts;
  do {
    inserts = atomic_load(&freed_inserts);
    if (removes >= inserts) return 0;
  } while (!atomic_compare_exchange_weak(&freed_removes, &removes, inserts));
  size_t count = 0;
  for (uint64_t k = removes; k < inserts; k++) {
    uint64_t entry = atomic_exchange(&freed_slots[k % FREED_SLOTS], 0);
    if (entry) release_scratch[count++] = entry;
  }
  return count;
}

/* Gives every range in the ring back, in address order and with neighbouring
 * ranges as one run, so that no release splits a mapping. Returns whether
 * anything may have been released (by this thread or one it waited for). */
static int release_all_freed(void) {
  static __thread int releasing __attribute__((tls_model("initial-exec")));
  if (releasing) return 0;
  int waited = 0;
  while (atomic_flag_test_and_set(&releasing_all)) {
    waited = 1;
    sched_yield();
  }
  releasing = 1;
  size_t count = take_all_freed();
  sort_by_address(release_scratch, count);
  uint64_t released = 0;
  for (size_t i = 0; i < count;) {
    uint64_t start = entry_address(release_scratch[i]), end = start;
    for (; i < count && entry_address(release_scratch[i]) == end; i++) end += entry_length(release_scratch[i]);
    unmap_reserved(start, end - start);
    released += end - start;
  }
  atomic_fetch_sub(&freed_bytes, released);
  releasing = 0;
  atomic_flag_clear(&releasing_all);
  return waited || count > 0;
}

/* Whether a mapping call that failed may run once more: the process ran out
 * of mappings or address space, and the ring gave its ranges back. */
static int may_retry(int failed) { return failed && errno == ENOMEM && sanitizer_on && release_all_freed(); }

static void* mmap_retrying(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
  void* mapping = next_mmap(address, length, prot, flags, fd, offset);
  if (may_retry(mapping == MAP_FAILED)) mapping = next_mmap(address, length, prot, flags, fd, offset);
  return mapping;
}

static int munmap_retrying(void* address, size_t length) {
  int result = next_munmap(address, length);
  if (may_retry(result != 0)) result = next_munmap(address, length);
  return result;
}

static int protect_retrying(void* address, size_t length, int prot) {
  int result = mprotect(address, length, prot);
  if (may_retry(result != 0)) result = mprotect(address, length, prot);
  return result;
}

static void remember_freed_range(char* start, size_t length);

/* Unmaps a range of the sanitizer's own; when the kernel refuses (the range
 * merged with neighbours and the process is at its mapping limit) the range
 * joins the ring, reserved without access, to be released in order later. */
static void give_back_range(char* start, size_t length, const char* failure) {
  if (munmap_retrying(start, length) == 0) return;
  if (errno != ENOMEM) FATAL(failure);
  if (length < largest_trackable) remember_freed_range(start, length);
}

/* A guarded chunk's mapping is made inaccessible and its middle opened: one
 * system call fewer than closing two guards, and when the kernel refuses, one
 * inaccessible range to give back. Null when the kernel refuses. */
static char* map_guarded_chunk(size_t total) {
  size_t body = round_to_pages(total);
  if (body < total || body > SIZE_MAX - 2 * guard_size) return NULL;
  size_t length = guard_size + body + guard_size;
  char* mapping = mmap_retrying(NULL, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return NULL;
  if (protect_retrying(mapping + guard_size, body, PROT_READ | PROT_WRITE) == 0) return mapping + guard_size;
  give_back_range(mapping, length, "Sanitizer mode: munmap failed.\n");
  return NULL;
}

static char* heap_chunk(size_t total) {
  char* block = __libc_malloc(total + HEAP_CHUNK_OFFSET);
  return block ? block + HEAP_CHUNK_OFFSET : NULL;
}

static void note_unguarded(void) {
  if (atomic_fetch_add(&unguarded_blocks, 1) != 0) return;
  write_text(
      "Sanitizer mode: the process is short of mappings (vm.max_map_count) or address space; large blocks are "
      "served from the heap without guard pages until it is not.\n");
}

/* A guarded chunk within the sanitizer's share of mappings, or null. */
static char* guarded_chunk(size_t total) {
  char* chunk = NULL;
  if (atomic_fetch_add(&live_guarded_blocks, 1) < guarded_block_cap) chunk = map_guarded_chunk(total);
  if (!chunk) atomic_fetch_sub(&live_guarded_blocks, 1);
  return chunk;
}

/* Allocates n bytes, bracketed when the sanitizer is on; *mapped tells whether
 * the block got a fresh mapping of its own (and so is already zero). A large
 * block whose mapping the kernel refuses comes from the heap, unguarded. */
static void* sanitized_alloc(size_t n, int* mapped) {
  *mapped = 0;
  if (!sanitizer_on || n == 0) return __libc_malloc(n);
  if (n > SIZE_MAX - (HEADER_SIZE + TRAILER_SIZE + HEAP_CHUNK_OFFSET + 7)) return NULL;
  size_t total = (n + HEADER_SIZE + TRAILER_SIZE + 7) & ~(size_t)7;
  char* chunk = total >= threshold ? guarded_chunk(total) : NULL;
  uint64_t kind = KIND_MAPPED;
  if (chunk) {
    *mapped = 1;
  } else {
    chunk = heap_chunk(total);
    kind = KIND_HEAP;
    if (!chunk) return NULL;
    if (total >= threshold) note_unguarded();
  }
  write_chunk_words(chunk, total, kind);
  return chunk + HEADER_SIZE;
}

/* What the words before a pointer say it is. */
enum block_kind { BLOCK_FOREIGN, BLOCK_LIVE, BLOCK_FREED, BLOCK_DAMAGED };

/* The size word of a C-library block: a multiple of 16 of at least 32 bytes
 * below the top of the address space, with flags in its three low bits. */
static int is_libc_size_word(uint64_t word) {
  uint64_t size = word & ~(uint64_t)7;
  return size >= 32 && (size & 15) == 0 && size < (1ULL << 47);
}

/* Whether the 16 bytes before pointer can be read. Only a pointer 16 bytes
 * past a page start may sit in a freed guarded range, which faults. */
static int header_readable(const void* pointer) {
  if (((uintptr_t)pointer & (page_size - 1)) != HEADER_SIZE) return 1;
  uint64_t words[2];
  struct iovec local = {words, sizeof words};
  struct iovec remote = {(char*)pointer - HEADER_SIZE, sizeof words};
  ssize_t got = syscall(SYS_process_vm_readv, getpid(), &local, 1UL, &remote, 1UL, 0UL);
  return got == (ssize_t)sizeof words || (got < 0 && errno != EFAULT);
}

static enum block_kind block_kind(const void* pointer) {
  if (!header_readable(pointer)) return BLOCK_FREED;
  uint64_t id = ((const uint64_t*)pointer)[-1];
  if (id == CHUNK_ID) return BLOCK_LIVE;
  if (id == FREED_CHUNK_ID) return BLOCK_FREED;
  return is_libc_size_word(id) ? BLOCK_FOREIGN : BLOCK_DAMAGED;
}

/* Sanitized (true) or from the C library (false); a freed or damaged block
 * stops the process. */
static int is_sanitized(const void* pointer, const char* when_freed) {
  switch (block_kind(pointer)) {
    case BLOCK_LIVE:
      return 1;
    case BLOCK_FREED:
      FATAL(when_freed);
    case BLOCK_DAMAGED:
      FATAL("Sanitizer mode: Incorrect front identifier.\n");
    default:
      return 0;
  }
}

#define DOUBLE_FREE "Sanitizer mode: Double free.\n"
#define USE_AFTER_FREE "Sanitizer mode: Use of a freed block.\n"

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

/* Releases a range the ring held; its length. */
static uint64_t release_freed_entry(uint64_t entry) {
  if (entry == 0) return 0;
  uint64_t address = entry_address(entry), length = entry_length(entry);
  if (next_munmap((void*)address, length) != 0) {
    if (errno != ENOMEM) FATAL("Sanitizer mode: Munmap failed when unmapping a element.\n");
    release_all_freed(); /* its neighbours go first, then it needs no split */
    unmap_reserved(address, length);
  }
  return length;
}

/* Releases the oldest range in the ring; 0 when the ring is empty. */
static int release_oldest_freed(void) {
  uint64_t removes = atomic_load(&freed_removes);
  do {
    if (removes >= atomic_load(&freed_inserts)) return 0;
  } while (!atomic_compare_exchange_weak(&freed_removes, &removes, removes + 1));
  uint64_t released = release_freed_entry(atomic_exchange(&freed_slots[removes % FREED_SLOTS], 0));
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

/* Unmaps a guarded chunk and keeps its range reserved without access. When
 * the kernel refuses the reservation the range is simply free: only the
 * trap for late accesses is lost. */
static void release_mapped_chunk(const struct chunk_info* info) {
  char* start = info->chunk;
  size_t length = round_to_pages(info->total);
  if (info->guarded) {
    start -= guard_size;
    length += 2 * guard_size;
  }
  if (munmap_retrying(start, length) != 0) FATAL("Sanitizer mode: munmap failed.\n");
  atomic_fetch_sub(&live_guarded_blocks, 1);
  /* The length field of an entry holds fewer than 2 * page shift + 18 bits. */
  if (length >= largest_trackable) return;
  char* reserved = mmap_retrying(start, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) return;
  if (reserved != start) {
    give_back_range(reserved, length, "Sanitizer mode: Munmapping a unnecessary mmap failed.\n");
    return;
  }
  remember_freed_range(start, length);
}

/* Frees a validated chunk; its identifier is marked freed first, so that a
 * second free of the same pointer is reported. */
static void release_chunk(void* pointer) {
  struct chunk_info info = validate_chunk(pointer);
  ((uint64_t*)pointer)[-1] = FREED_CHUNK_ID;
  if (!info.own_mapping) {
    if (info.guarded) FATAL("Sanitizer mode: malloc'ed chunks shouldn't be guarded.\n");
    __libc_free(info.chunk - HEAP_CHUNK_OFFSET);
    return;
  }
  release_mapped_chunk(&info);
}

static void sanitized_free(void* pointer) {
  if (!sanitizer_on || !pointer || !is_sanitized(pointer, DOUBLE_FREE)) {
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
  if (!is_sanitized(old, USE_AFTER_FREE)) return __libc_realloc(old, size);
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
 * walking frame pointers finds the interposed function's caller. A passing
 * hook is jumped to with the frame gone: its caller is malloc's. */
static __attribute__((noinline)) void* observed_malloc(size_t size) {
  int mapped;
  void* result = __builtin_expect(sanitizer_on, 0) ? sanitized_alloc(size, &mapped) : __libc_malloc(size);
  malloc_passing_hook_fn passing = LOAD_HOOK(malloc_passing_hook);
  if (passing) return passing(size, result);
  malloc_hook_fn hook = LOAD_HOOK(malloc_hook);
  if (hook) hook(size, result);
  return result;
}

/* The hook hears of a free before the block goes back: until the real free
 * returns no other call can be handed the same address, so a hook never sees
 * an address allocated again before its earlier block's free. */
static __attribute__((noinline)) void observed_free(void* pointer) {
  free_hook_fn hook = LOAD_HOOK(free_hook);
  if (hook) hook(pointer);
  sanitized_free(pointer);
}

/* ---- Sampling ----
 * A hook that records only some allocations registers a filter: then a
 * malloc is reported only once the calling thread's countdown of bytes (which
 * the hook sets) has run out, and a free only when its address's group in the
 * hook's table of live samples is not empty. Everything else goes straight to
 * the C library, without a call into the hook. */
static __thread long sample_countdown __attribute__((tls_model("initial-exec")));
static const unsigned int* _Atomic sample_groups;
static unsigned sample_shift;
static uintptr_t sample_mask;

EXPORT long* qv_heaphook_sample_countdown(void) { return &sample_countdown; }

EXPORT void qv_heaphook_sample_filter(const unsigned int* groups, unsigned shift, size_t mask) {
  atomic_store(&sample_groups, NULL);
  update_routes();
  sample_shift = shift;
  sample_mask = mask;
  atomic_store(&sample_groups, groups);
  update_routes();
}

static enum route route_of(int hooked) {
  if (sanitizer_on) return ROUTE_OBSERVED;
  if (!hooked) return ROUTE_LIBC;
  return atomic_load(&sample_groups) ? ROUTE_SAMPLES : ROUTE_OBSERVED;
}

/* Registrations may come from several threads; the last to compute stores. */
static void update_routes(void) {
  static atomic_flag updating = ATOMIC_FLAG_INIT;
  while (atomic_flag_test_and_set_explicit(&updating, memory_order_acquire)) __builtin_ia32_pause();
  atomic_store(&malloc_route, route_of(LOAD_HOOK(malloc_hook) != NULL || LOAD_HOOK(malloc_passing_hook) != NULL));
  atomic_store(&free_route, route_of(LOAD_HOOK(free_hook) != NULL));
  atomic_flag_clear_explicit(&updating, memory_order_release);
}

/* Counts a malloc down; true when it is certainly not a sample. The hook
 * keeps the countdown at 0 (sample the next one) or above. */
static inline int skips_sample(size_t size) {
  if ((size_t)sample_countdown <= size) return 0;
  sample_countdown -= (long)size;
  return 1;
}

/* True when no sampled block can start at this address. */
static inline int not_sampled(const void* pointer) {
  const unsigned int* groups = atomic_load_explicit(&sample_groups, memory_order_relaxed);
  if (__builtin_expect(!groups, 0)) return 0;
  return __atomic_load_n(&groups[((uintptr_t)pointer >> sample_shift) & sample_mask], __ATOMIC_RELAXED) == 0;
}

/* Each way out of malloc and free keeps a jump of its own: merged, a call
 * that skips a sample jumps once more to reach the C library. */
#if defined(__GNUC__) && !defined(__clang__)
#define SEPARATE_TAILS __attribute__((optimize("no-crossjumping", "no-tree-tail-merge")))
#else
#define SEPARATE_TAILS
#endif

/* With nothing registered and the sanitizer off, a bare tail call; so is a
 * malloc or free that a sampling hook would not record. Observed calls are
 * told apart first: that costs the others a comparison, and spares every
 * tracked call a jump. */
EXPORT SEPARATE_TAILS void* malloc(size_t size) {
  int route = atomic_load_explicit(&malloc_route, memory_order_relaxed);
  if (route == ROUTE_OBSERVED) return observed_malloc(size);
  if (__builtin_expect(route == ROUTE_LIBC, 1)) return __libc_malloc(size);
  if (__builtin_expect(skips_sample(size), 1)) return __libc_malloc(size);
  return observed_malloc(size);
}

EXPORT SEPARATE_TAILS void free(void* pointer) {
  int route = atomic_load_explicit(&free_route, memory_order_relaxed);
  if (route == ROUTE_OBSERVED) return observed_free(pointer);
  if (__builtin_expect(route == ROUTE_LIBC, 1)) return __libc_free(pointer);
  if (__builtin_expect(not_sampled(pointer), 1)) return __libc_free(pointer);
  observed_free(pointer);
}

/* A sanitized block's caller may use every byte up to its rear identifier. */
EXPORT size_t malloc_usable_size(void* pointer) {
  if (init_state != INIT_DONE) setup();
  if (!sanitizer_on || !pointer || !is_sanitized(pointer, USE_AFTER_FREE)) return next_usable_size(pointer);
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
  calloc_hook_fn hook = LOAD_HOOK(calloc_hook);
  if (hook) hook(count, size, result);
  return result;
}

/* ---- Late frees ----
 * The realloc hook hears of the old block's free after the block went back,
 * so while it runs another thread may be handed the same address. A hook
 * that needs to know registers marks: the old block's group is marked from
 * before the real call until the hook returned. */
static unsigned int* _Atomic late_free_marks;
static unsigned late_free_shift;
static uintptr_t late_free_mask;

/* Registering the same marks again changes nothing: a realloc running then
 * must not find them missing. */
EXPORT void qv_heaphook_late_free_marks(unsigned int* marks, unsigned shift, size_t mask) {
  if (atomic_load(&late_free_marks) == marks && late_free_shift == shift && late_free_mask == mask) return;
  atomic_store(&late_free_marks, NULL);
  late_free_shift = shift;
  late_free_mask = mask;
  atomic_store(&late_free_marks, marks);
}

/* The hook is read before the real call, so that one registered after its
 * marks is seen together with them. */
EXPORT void* realloc(void* old, size_t size) {
  realloc_hook_fn hook = atomic_load_explicit(&realloc_hook, memory_order_acquire);
  unsigned int* marks = hook && old ? atomic_load_explicit(&late_free_marks, memory_order_acquire) : NULL;
  unsigned int* mark = marks ? &marks[((uintptr_t)old >> late_free_shift) & late_free_mask] : NULL;
  if (mark) __atomic_fetch_add(mark, 1, __ATOMIC_SEQ_CST);
  void* result = sanitized_realloc(old, size);
  if (hook) hook(old, size, result);
  if (mark) __atomic_fetch_sub(mark, 1, __ATOMIC_RELEASE);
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
  mmap_hook_fn hook = LOAD_HOOK(mmap_hook);
  if ((flags & MAP_ANONYMOUS) && hook) hook(length, &result);
  return result;
}

EXPORT void* mmap64(void* address, size_t length, int prot, int flags, int fd, off_t offset)
    __attribute__((alias("mmap")));

EXPORT int munmap(void* address, size_t length) {
  if (init_state != INIT_DONE) setup();
  int result = forward_munmap(address, length);
  munmap_hook_fn hook = LOAD_HOOK(munmap_hook);
  if (hook) hook(length, address);
  return result;
}

EXPORT void register_malloc_hook(malloc_hook_fn hook) {
  malloc_hook = hook;
  update_routes();
}
EXPORT void qv_heaphook_malloc_passing_hook(malloc_passing_hook_fn hook) {
  malloc_passing_hook = hook;
  update_routes();
}
EXPORT void register_free_hook(free_hook_fn hook) {
  free_hook = hook;
  update_routes();
}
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
