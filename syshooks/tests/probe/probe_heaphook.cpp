// Probe commands for the heap hooks and the cheap sanitizer.
#include "probe.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace probe {
namespace {

constexpr uint64_t kChunkId = 0xa221965be5c87eadULL;

uint64_t word_at(const void* address) {
  uint64_t word;
  std::memcpy(&word, address, sizeof word);
  return word;
}

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Allocates size bytes and tells how the block is laid out: "plain" (straight
// from the C library), "heap t=..." or "mapped t=..." with the permissions of
// the front guard, the body and the rear guard.
int layout(int argc, char** argv) {
  if (argc < 1) return 2;
  size_t size = std::strtoull(argv[0], nullptr, 0);
  auto* block = static_cast<char*>(std::malloc(size));
  if (!block) return std::puts("null"), 0;
  if (word_at(block - 8) != kChunkId) {
    std::puts("plain");
    std::free(block);
    return 0;
  }
  char* chunk = block - 16;
  uint64_t header = word_at(chunk);
  uint64_t total = header >> 4, kind = header & 15;
  bool words = word_at(chunk + total - 16) == kChunkId && word_at(chunk + total - 8) == (total | (kind << 60));
  if (kind == 8) {
    std::printf("heap t=%llu words=%s\n", (unsigned long long)total, words ? "ok" : "bad");
  } else {
    size_t page = page_size();
    size_t body = (total + page - 1) / page * page;
    std::printf("mapped kind=%llu t=%llu words=%s front=%s body=%s rear=%s aligned=%s\n", (unsigned long long)kind,
                (unsigned long long)total, words ? "ok" : "bad", permissions_at(chunk - page).c_str(),
                permissions_at(chunk).c_str(), permissions_at(chunk + body).c_str(),
                reinterpret_cast<uintptr_t>(chunk) % page == 0 ? "yes" : "no");
  }
  std::free(block);
  return 0;
}

void print_die_callback(const char* file, int line, const char* message) {
  std::fprintf(stderr, "callback: %s:%d %s", file, line, message);
}

// Misuses a block the way a faulty program would, then frees it (or
// reallocates it); the sanitizer must stop the process.
struct Misuse {
  const char* how;
  size_t size;
  void (*harm)(volatile char* block);
  bool realloc_last;  // ends with realloc instead of free
};

void free_block(volatile char* block) { std::free(const_cast<char*>(block)); }

const Misuse kMisuses[] = {
    {"overflow", 104, [](volatile char* b) { b[104] = 1; }, false},    // first byte past the block
    {"past-slack", 100, [](volatile char* b) { b[104] = 1; }, false},  // past the 4 padding bytes
    {"header", 104, [](volatile char* b) { reinterpret_cast<volatile uint64_t*>(b)[-2] &= ~uint64_t{8}; }, false},
    {"rear-value", 104,
     [](volatile char* b) { reinterpret_cast<volatile uint64_t*>(b)[(136 - 16 - 8) / 8] &= ~(uint64_t{1} << 63); },
     false},
    {"underrun", 24, [](volatile char* b) { b[-1] = 0x55; }, false},
    {"underrun-word", 24, [](volatile char* b) { reinterpret_cast<volatile uint64_t*>(b)[-1] = 0; }, false},
    {"double-free", 24, free_block, false},
    {"double-free-large", 3 * 4096, free_block, false},
    {"realloc-freed", 24, free_block, true},
};

int corrupt(int argc, char** argv) {
  if (argc < 1) return 2;
  if (argc > 1) EXPORTED(set_error_report_and_die_callback)(print_die_callback);
  for (const Misuse& misuse : kMisuses) {
    if (std::strcmp(misuse.how, argv[0]) != 0) continue;
    auto* block = static_cast<volatile char*>(std::malloc(misuse.size));
    misuse.harm(block);
    if (misuse.realloc_last)
      block = static_cast<volatile char*>(std::realloc(const_cast<char*>(block), 200));
    else
      std::free(const_cast<char*>(block));
    std::puts("survived");
    return 0;
  }
  return 2;
}

// Touches memory that must fault: a freed large block or one of the guards.
int fault(int argc, char** argv) {
  if (argc < 1) return 2;
  std::string how = argv[0];
  size_t page = page_size();
  auto* block = static_cast<volatile char*>(std::malloc(2 * page));
  size_t body = (2 * page + 32 + page - 1) / page * page;
  volatile char sink = 0;
  if (how == "after-free") {
    std::free(const_cast<char*>(block));
    sink = block[0];
  } else if (how == "front-guard") {
    sink = block[-17];
  } else if (how == "rear-guard") {
    sink = block[body - 16];
  } else {
    return 2;
  }
  (void)sink;
  std::puts("survived");
  return 0;
}

bool filled(const void* block, int byte, size_t size) {
  auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; i++)
    if (bytes[i] != byte) return false;
  return true;
}

bool pattern_intact(const void* block, size_t size) {
  auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; i++)
    if (bytes[i] != static_cast<unsigned char>(i * 7)) return false;
  return true;
}

void fill_pattern(void* block, size_t size) {
  auto* bytes = static_cast<unsigned char*>(block);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<unsigned char>(i * 7);
}

// realloc and calloc over heap and mapped chunks, blocks from elsewhere and
// sizes that overflow; the output is the same with and without the sanitizer.
int reallocs(int, char**) {
  void* block = std::malloc(100);
  fill_pattern(block, 100);
  void* grown = std::realloc(block, 200);
  check("grow-heap", grown && pattern_intact(grown, 100));
  fill_pattern(grown, 200);
  void* mapped = std::realloc(grown, 3 * page_size());
  check("grow-to-large", mapped && pattern_intact(mapped, 200));
  fill_pattern(mapped, 3 * page_size());
  void* shrunk = std::realloc(mapped, 50);
  check("shrink", shrunk && pattern_intact(shrunk, 50));
  void* same = std::realloc(shrunk, 50);
  check("same-size", same && pattern_intact(same, 50));

  void* foreign = nullptr;
  check("posix-memalign", posix_memalign(&foreign, 64, 100) == 0);
  fill_pattern(foreign, 100);
  void* moved = std::realloc(foreign, 300);
  check("grow-foreign", moved && pattern_intact(moved, 100));
  std::free(moved);

  void* fresh = std::realloc(nullptr, 77);
  fill_pattern(fresh, 77);
  check("realloc-null", fresh != nullptr);
  void* zero = std::realloc(fresh, 0);
  std::free(zero);
  std::free(same);

  for (size_t size : {size_t{3000}, 5 * page_size()}) {
    void* dirty = std::malloc(size);
    std::memset(dirty, 0xff, size);
    std::free(dirty);
    void* clean = std::calloc(size / 4, 4);
    check(size < page_size() ? "calloc-small-zeroed" : "calloc-large-zeroed", clean && filled(clean, 0, size));
    std::free(clean);
  }

  void* kept = std::malloc(64);
  fill_pattern(kept, 64);
  volatile size_t huge = SIZE_MAX - 10;
  check("malloc-overflow", std::malloc(huge) == nullptr);
  check("calloc-overflow", std::calloc(SIZE_MAX / 2, 3) == nullptr);
  check("calloc-too-large", std::calloc(size_t{1} << 40, size_t{1} << 30) == nullptr);
  check("realloc-overflow", std::realloc(kept, huge + 5) == nullptr && pattern_intact(kept, 64));
  std::free(kept);
  return 0;
}

// The usable size of a block covers what was asked for and no more than a
// page beyond it; all of it can be written without harm to the block.
bool usable_as_reported(void* block, size_t size) {
  size_t usable = malloc_usable_size(block);
  if (!block || usable < size || usable > size + 2 * page_size()) return false;
  std::memset(block, 0x5a, usable);
  return true;
}

// malloc_usable_size over every kind of block an interposer hands out:
// heap and mapped chunks, blocks from the host or past it, aligned blocks.
int usable(int, char**) {
  check("usable-null", malloc_usable_size(nullptr) == 0);
  bool ok = true;
  for (size_t size : {size_t{1}, size_t{100}, size_t{104}, size_t{5000}, 3 * page_size(), size_t{300000}}) {
    void* block = std::malloc(size);
    ok = usable_as_reported(block, size) && ok;
    block = std::realloc(block, 2 * size);
    ok = block && filled(block, 0x5a, size) && usable_as_reported(block, 2 * size) && ok;
    std::free(block);
  }
  check("usable-malloc-realloc", ok);
  void* zeroed = std::calloc(25, 4);
  check("usable-calloc", usable_as_reported(zeroed, 100));
  std::free(zeroed);
  ok = true;
  for (size_t alignment : {size_t{64}, page_size()}) {
    void* blocks[3] = {memalign(alignment, 100), aligned_alloc(alignment, 128), nullptr};
    ok = posix_memalign(&blocks[2], alignment, 100) == 0 && ok;
    for (void* block : blocks) {
      ok = usable_as_reported(block, 100) && ok;
      std::free(block);
    }
  }
  check("usable-aligned", ok);
  return 0;
}

// Hook calls recorded without allocating, printed once the hooks are gone.
struct HookCall {
  char kind;  // m alloc, f free, c calloc, r realloc, M mmap, U munmap
  size_t first, second;
  const void* pointer;
  const void* result;
};
HookCall hook_calls[64];
int hook_count;

void record(char kind, size_t first, size_t second, const void* pointer, const void* result) {
  if (hook_count < 64) hook_calls[hook_count] = {kind, first, second, pointer, result};
  hook_count++;
}

void on_malloc(size_t size, void* result) { record('m', size, 0, nullptr, result); }
// A block the C library would write its free-list links into once it is
// really freed: the free hook must see it still as the program left it.
const uint64_t WATCHED_PATTERN = 0x5eed5eed5eed5eedull;
const void* watched_block;
bool watched_intact_in_hook;

void on_free(void* pointer) {
  record('f', 0, 0, pointer, nullptr);
  if (pointer != nullptr && pointer == watched_block) {
    const volatile uint64_t* words = static_cast<const volatile uint64_t*>(pointer);
    watched_intact_in_hook = words[0] == WATCHED_PATTERN && words[1] == WATCHED_PATTERN;
  }
}
void on_calloc(size_t count, size_t size, void* result) { record('c', count, size, nullptr, result); }
// Late-free marks, registered as a tracker does: while the realloc hook
// runs, the old block's group is marked (and only then).
unsigned int late_marks[16];
bool marked_in_realloc_hook;
unsigned int* late_mark(const void* pointer) { return &late_marks[(reinterpret_cast<uintptr_t>(pointer) >> 4) & 15]; }
bool no_late_marks() {
  for (unsigned int mark : late_marks)
    if (mark != 0) return false;
  return true;
}
void on_realloc(void* old, size_t size, void* result) {
  record('r', size, 0, old, result);
  marked_in_realloc_hook = old != nullptr && *late_mark(old) == 1;
}
void on_mmap(size_t length, void* const* address) { record('M', length, 0, nullptr, *address); }
void on_munmap(size_t length, void* address) { record('U', length, 0, address, nullptr); }

void register_all(bool on) {
  if (on) EXPORTED(qv_heaphook_late_free_marks)(late_marks, 4, 15);
  EXPORTED(register_malloc_hook)(on ? on_malloc : nullptr);
  EXPORTED(register_free_hook)(on ? on_free : nullptr);
  EXPORTED(register_calloc_hook)(on ? on_calloc : nullptr);
  EXPORTED(register_realloc_hook)(on ? on_realloc : nullptr);
  EXPORTED(register_mmap_hook)(on ? on_mmap : nullptr);
  EXPORTED(register_munmap_hook)(on ? on_munmap : nullptr);
  EXPORTED(register_mremap_hook)(nullptr);
}

// Each call once, with its arguments and result, failures included. Printed
// as "<call> <arguments>" with results compared to what the call returned.
int hooks(int, char**) {
  int fd = open("/proc/self/exe", O_RDONLY);
  volatile size_t huge = SIZE_MAX - 10;
  register_all(true);
  void* m = std::malloc(10);
  void* c = std::calloc(3, 4);
  bool unmarked_before = no_late_marks();
  void* r = std::realloc(m, 100);
  bool late_free_marked = unmarked_before && marked_in_realloc_hook && no_late_marks();
  static_cast<uint64_t*>(r)[0] = static_cast<uint64_t*>(r)[1] = WATCHED_PATTERN;
  watched_block = r;
  std::free(r);
  std::free(c);
  void* failed_malloc = std::malloc(huge);
  void* failed_calloc = std::calloc(SIZE_MAX / 2, 3);
  void* anon = mmap64(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* file = mmap64(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  void* failed_mmap = mmap64(nullptr, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  int unmapped_anon = munmap(anon, 8192);
  int unmapped_file = munmap(file, 4096);
  int failed_munmap = munmap(reinterpret_cast<void*>(1), 4096);
  // Programs call mmap, not mmap64; and a block big enough for a guarded
  // mapping of its own reports only the allocation, never the sanitizer's
  // own mapping calls.
  void* plain = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  int unmapped_plain = munmap(plain, 4096);
  void* big = std::malloc(3 * page_size());
  std::free(big);
  register_all(false);
  std::free(std::malloc(10));
  close(fd);

  const HookCall expected[] = {
      {'m', 10, 0, nullptr, m},
      {'c', 3, 4, nullptr, c},
      {'r', 100, 0, m, r},
      {'f', 0, 0, r, nullptr},
      {'f', 0, 0, c, nullptr},
      {'m', huge, 0, nullptr, nullptr},
      {'c', SIZE_MAX / 2, 3, nullptr, nullptr},
      {'M', 8192, 0, nullptr, anon},
      {'M', 0, 0, nullptr, MAP_FAILED},
      {'U', 8192, 0, anon, nullptr},
      {'U', 4096, 0, file, nullptr},
      {'U', 4096, 0, reinterpret_cast<void*>(1), nullptr},
      {'M', 4096, 0, nullptr, plain},
      {'U', 4096, 0, plain, nullptr},
      {'m', 3 * page_size(), 0, nullptr, big},
      {'f', 0, 0, big, nullptr},
  };
  constexpr int kExpected = sizeof expected / sizeof expected[0];
  std::printf("calls %d of %d\n", hook_count, kExpected);
  for (int i = 0; i < hook_count && i < 64; i++) {
    const HookCall& seen = hook_calls[i];
    const HookCall& want = expected[i < kExpected ? i : kExpected - 1];
    bool same = seen.kind == want.kind && seen.first == want.first && seen.second == want.second &&
                seen.pointer == want.pointer && seen.result == want.result;
    std::printf("%c %s\n", seen.kind, same ? "ok" : "FAILED");
  }
  check("results", m && c && r && !failed_malloc && !failed_calloc && anon != MAP_FAILED && file != MAP_FAILED &&
                       failed_mmap == MAP_FAILED && unmapped_anon == 0 && unmapped_file == 0 && failed_munmap == -1 &&
                       plain != MAP_FAILED && unmapped_plain == 0 && big);
  check("free-hook-before-free", watched_intact_in_hook);
  check("late-free-marked", late_free_marked);
  return 0;
}

// A passing hook: malloc jumps to it as its last step and returns what it
// returns, so the hook's own caller is the program, not the interposer.
// The malloc hook hears of no malloc meanwhile, only of the aligned
// allocators, and of every malloc again once the passing hook is gone.
struct PassingCall {
  size_t size;
  void* result;
  const void* caller;
};
PassingCall passing_calls[4];
int passing_count;
int plain_malloc_count;

void* on_passing(size_t size, void* result) {
  if (passing_count < 4) passing_calls[passing_count] = {size, result, __builtin_return_address(0)};
  passing_count++;
  return result;
}
void count_malloc(size_t, void*) { plain_malloc_count++; }

bool in_this_program(const void* address) {
  Dl_info code, program;
  return dladdr(address, &code) != 0 && dladdr(reinterpret_cast<const void*>(&in_this_program), &program) != 0 &&
         code.dli_fbase == program.dli_fbase;
}

int passing(int, char**) {
  EXPORTED(register_malloc_hook)(count_malloc);
  EXPORTED(qv_heaphook_malloc_passing_hook)(on_passing);
  void* small = std::malloc(24);
  void* large = std::malloc(3 * page_size());  // guarded under the sanitizer
  void* aligned = nullptr;
  int aligned_error = posix_memalign(&aligned, 64, 100);
  int plain_during = plain_malloc_count;
  EXPORTED(qv_heaphook_malloc_passing_hook)(nullptr);
  void* after = std::malloc(24);
  EXPORTED(register_malloc_hook)(nullptr);
  check("passing-results", passing_count == 2 && passing_calls[0].size == 24 && passing_calls[0].result == small &&
                               passing_calls[1].size == 3 * page_size() && passing_calls[1].result == large &&
                               small != nullptr && large != nullptr);
  check("passing-returns-to-caller",
        passing_count == 2 && in_this_program(passing_calls[0].caller) && in_this_program(passing_calls[1].caller));
  check("aligned-to-malloc-hook", aligned_error == 0 && plain_during == 1);
  check("malloc-hook-after", plain_malloc_count == 2 && passing_count == 2);
  std::free(small);
  std::free(large);
  std::free(aligned);
  std::free(after);
  return 0;
}

struct StressArgs {
  size_t size;
  int iterations;
  unsigned seed;
  bool ok;
};

// Keeps a few large blocks alive at once, writes and checks each before
// freeing it: a range released twice or too early would fault or corrupt.
void* stress_thread(void* raw) {
  auto* args = static_cast<StressArgs*>(raw);
  constexpr int kLive = 4;
  unsigned char* live[kLive] = {};
  unsigned seed = args->seed;
  for (int i = 0; i < args->iterations; i++) {
    int slot = static_cast<int>(rand_r(&seed) % kLive);
    if (live[slot]) {
      if (live[slot][0] != slot + 1 || live[slot][args->size - 1] != slot + 1) args->ok = false;
      std::free(live[slot]);
    }
    live[slot] = static_cast<unsigned char*>(std::malloc(args->size));
    if (!live[slot]) {
      args->ok = false;
      break;
    }
    live[slot][0] = live[slot][args->size - 1] = static_cast<unsigned char>(slot + 1);
  }
  for (auto* block : live) std::free(block);
  return nullptr;
}

// Bytes of inaccessible private anonymous mappings (the freed-range ring).
size_t reserved_bytes() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  char line[512];
  size_t total = 0;
  while (maps && std::fgets(line, sizeof line, maps)) {
    unsigned long start, end, inode;
    char perms[8];
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %lu", &start, &end, perms, &inode) == 4 &&
        std::strcmp(perms, "---p") == 0 && inode == 0)
      total += end - start;
  }
  if (maps) std::fclose(maps);
  return total;
}

// The mappings the kernel allows a process, or 0 when unknown.
size_t map_count_limit() {
  size_t limit = 0;
  if (FILE* file = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    if (std::fscanf(file, "%zu", &limit) != 1) limit = 0;
    std::fclose(file);
  }
  return limit;
}

// The freed-range ring's high water: two thirds of its slots, or a quarter of
// the mappings the kernel allows a process when that is less.
size_t ring_high_water() {
  size_t limit = map_count_limit();
  return limit && limit / 4 < 43690 ? limit / 4 : 43690;
}

// Filling a larger limit would take too long and too much kernel memory.
constexpr size_t kMostMappingsToFill = 1 << 18;

bool run_stress_threads(int threads, int iterations, size_t size) {
  std::vector<pthread_t> ids(threads);
  std::vector<StressArgs> args(threads);
  for (int t = 0; t < threads; t++) {
    args[t] = {size, iterations, static_cast<unsigned>(t + 1), true};
    pthread_create(&ids[t], nullptr, stress_thread, &args[t]);
  }
  bool ok = true;
  for (int t = 0; t < threads; t++) {
    pthread_join(ids[t], nullptr);
    ok = ok && args[t].ok;
  }
  return ok;
}

// Threads freeing large blocks at once, more than the freed-range ring holds:
// the oldest ranges must be released as new ones come in. Run with one malloc
// arena, so that the only inaccessible anonymous mappings are the ring's
// ranges and the threads' stack guards.
int stress(int argc, char** argv) {
  if (argc < 3) return 2;
  int threads = std::atoi(argv[0]);
  int iterations = std::atoi(argv[1]);
  size_t size = std::strtoull(argv[2], nullptr, 0);
  size_t page = page_size();
  size_t range = (size + 32 + page - 1) / page * page + 2 * page;
  size_t high_water = ring_high_water();
  bool ok = run_stress_threads(threads, iterations, size);
  size_t reserved = reserved_bytes();
  check("blocks-intact", ok);
  check("ring-filled", reserved >= (high_water - 700) * range);
  check("reservation-bounded", reserved <= (high_water + threads) * range + threads * page);
  return 0;
}

// Whether the mappings the kernel allows are few enough to fill in a test.
// Standard output is then buffered in static memory: once they are all taken
// nothing may need a mapping of its own.
bool can_fill_mappings() {
  size_t limit = map_count_limit();
  if (limit == 0 || limit > kMostMappingsToFill) return false;
  static char out[4096];
  std::setvbuf(stdout, out, _IOFBF, sizeof out);
  return true;
}

// Takes every mapping the kernel still allows, with the system call so that
// the interposer never sees them; alternate protections keep neighbours from
// merging. Returns the mappings made.
std::vector<void*> exhaust_mappings(size_t page) {
  std::vector<void*> fillers;
  fillers.reserve(kMostMappingsToFill + 16);
  for (int prot = PROT_READ; fillers.size() < fillers.capacity(); prot ^= PROT_READ) {
    long mapping = syscall(SYS_mmap, nullptr, page, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == -1) break;
    fillers.push_back(reinterpret_cast<void*>(mapping));
  }
  return fillers;
}

// A program that holds as many mappings as the kernel allows while the
// freed-range ring holds ranges: guarded blocks still come and go, and the
// program's own mappings still succeed, because the ring gives its oldest
// ranges back.
int map_exhaustion(int, char**) {
  if (!can_fill_mappings()) return std::puts("limit-too-high"), 0;
  size_t page = page_size();
  std::vector<void*> kept;
  kept.reserve(600);
  for (int i = 0; i < 600; i++) {  // freed between live ones, so no two ring ranges merge
    void* freed = std::malloc(2 * page);
    kept.push_back(std::malloc(2 * page));
    std::free(freed);
  }
  std::vector<void*> fillers = exhaust_mappings(page);
  bool at_limit = errno == ENOMEM && !fillers.empty();
  bool ok = true;
  // One spare mapping lets the block's mapping through but not its guards;
  // with none even the mapping fails.
  for (int spare : {1, 2, 0}) {
    for (int i = 0; i < spare && !fillers.empty(); i++) {
      syscall(SYS_munmap, fillers.back(), page);
      fillers.pop_back();
    }
    auto* block = static_cast<char*>(std::malloc(5000));
    ok = block != nullptr;
    if (!ok) break;
    std::memset(block, spare, 5000);
    std::free(block);
    for (int i = 0; i < spare; i++) {  // back to the limit
      long mapping = syscall(SYS_mmap, nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapping != -1) fillers.push_back(reinterpret_cast<void*>(mapping));
    }
  }
  void* own = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  for (void* filler : fillers) syscall(SYS_munmap, filler, page);
  check("at-limit", at_limit);
  check("guarded-blocks", ok);
  check("own-mapping", own != MAP_FAILED);
  for (void* block : kept) std::free(block);
  return 0;
}

// Whether a block of the given size is a heap chunk (kind 8) rather than one
// with guarded pages of its own.
bool served_from_heap(const void* block) {
  return block && word_at(static_cast<const char*>(block) - 8) == kChunkId &&
         (word_at(static_cast<const char*>(block) - 16) & 15) == 8;
}

// At the mapping limit with nothing in the freed-range ring, large blocks
// come from the heap, unguarded and counted; once mappings are free again
// they are guarded again.
int unguarded(int, char**) {
  if (!can_fill_mappings()) return std::puts("limit-too-high"), 0;
  size_t page = page_size();
  std::vector<void*> fillers = exhaust_mappings(page);
  bool ok = true;
  for (int i = 0; i < 3; i++) {
    auto* block = static_cast<char*>(std::malloc(5000));
    ok = ok && served_from_heap(block);
    if (block) std::memset(block, i, 5000);
    std::free(block);
  }
  for (void* filler : fillers) syscall(SYS_munmap, filler, page);
  void* guarded = std::malloc(5000);
  check("unguarded-at-limit", ok);
  check("guarded-again", guarded && !served_from_heap(guarded));
  std::free(guarded);
  check("counted", EXPORTED(qv_heaphook_unguarded_blocks)() == 3);
  return 0;
}

// Bytes of address space the process has mapped.
size_t mapped_bytes() {
  size_t pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * page_size();
}

// Under an address-space limit far below what the freed-range ring would
// hold, large blocks keep coming and going: the ring gives its ranges back
// when a mapping fails for want of address space.
int address_limit(int, char**) {
  rlimit limit = {mapped_bytes() + (64 << 20), RLIM_INFINITY};
  limit.rlim_max = limit.rlim_cur;
  if (setrlimit(RLIMIT_AS, &limit) != 0) return std::puts("no-limit"), 0;
  bool ok = true;
  for (int i = 0; i < 20000 && ok; i++) {
    auto* block = static_cast<char*>(std::malloc(5000));
    ok = block && !served_from_heap(block);
    if (block) block[4999] = 1;
    std::free(block);
  }
  check("churn-under-limit", ok);
  return 0;
}

}  // namespace

const CommandEntry heaphook_commands[] = {
    {"layout", layout},
    {"corrupt", corrupt},
    {"fault", fault},
    {"reallocs", reallocs},
    {"hooks", hooks},
    {"stress", stress},
    {"passing", passing},
    {"usable", usable},
    {"map-exhaustion", map_exhaustion},
    {"unguarded", unguarded},
    {"address-limit", address_limit},
    {nullptr, nullptr},
};

}  // namespace probe
