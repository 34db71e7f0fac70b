// Byte-counting native memory tracker. Each tracked block carries a 16-byte
// header (its size and a tag), so blocks the tracker never handed out, such as
// those the C library made before tracking began, go back to the C library.
// When the process was started with -XX:NativeMemoryTracking=summary (or
// detail) it prints its counts on standard error at exit.
#include "hostnmt.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "qv_syshooks.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
}

#define HOSTNMT_EXPORT __attribute__((visibility("default")))

namespace {

// libtrackhook finds the intercepts by name and calls them through these types.
static_assert(std::is_same_v<decltype(&MallocIntercept), malloc_intercept_fn>);
static_assert(std::is_same_v<decltype(&ReallocIntercept), realloc_intercept_fn>);
static_assert(std::is_same_v<decltype(&FreeIntercept), free_intercept_fn>);
static_assert(std::is_same_v<decltype(&MallocUsableSizeIntercept), usable_size_intercept_fn>);

constexpr uint64_t kTrackedTag = 0x4e4d54b10c4ed00dULL;
constexpr size_t kHeader = 16;

struct Counters {
  std::atomic<uint64_t> mallocs{0}, reallocs{0}, frees{0}, foreign_frees{0};
  std::atomic<uint64_t> live_blocks{0}, live_bytes{0}, self_allocations{0};
};

Counters counters;
std::atomic<bool> self_allocation{false};

struct Header {
  uint64_t size;
  uint64_t tag;
};

Header* header_of(void* pointer) { return static_cast<Header*>(pointer) - 1; }

bool is_tracked(void* pointer) { return header_of(pointer)->tag == kTrackedTag; }

void* stamp(void* raw, size_t size) {
  auto* header = static_cast<Header*>(raw);
  header->size = size;
  header->tag = kTrackedTag;
  counters.live_blocks++;
  counters.live_bytes += size;
  return header + 1;
}

void forget(Header* header) {
  counters.live_blocks--;
  counters.live_bytes -= header->size;
  header->tag = 0;
}

void allocate_for_self() {
  void* own = std::malloc(32);
  if (own) counters.self_allocations++;
  std::free(own);
}

}  // namespace

extern "C" {

HOSTNMT_EXPORT void* MallocIntercept(size_t size) {
  counters.mallocs++;
  if (self_allocation.load(std::memory_order_relaxed)) allocate_for_self();
  if (size > SIZE_MAX - kHeader) return nullptr;
  void* raw = __libc_malloc(size + kHeader);
  return raw ? stamp(raw, size) : nullptr;
}

HOSTNMT_EXPORT void* ReallocIntercept(void* pointer, size_t size) {
  counters.reallocs++;
  if (!pointer) return MallocIntercept(size);
  if (!is_tracked(pointer)) return __libc_realloc(pointer, size);
  if (size > SIZE_MAX - kHeader) return nullptr;
  Header* old = header_of(pointer);
  uint64_t old_size = old->size;
  forget(old);
  void* raw = __libc_realloc(old, size + kHeader);
  if (!raw) {  // the old block stays valid and tracked
    old->tag = kTrackedTag;
    counters.live_blocks++;
    counters.live_bytes += old_size;
    return nullptr;
  }
  return stamp(raw, size);
}

HOSTNMT_EXPORT void FreeIntercept(void* pointer) {
  if (!pointer) return;
  if (!is_tracked(pointer)) {
    counters.foreign_frees++;
    __libc_free(pointer);
    return;
  }
  counters.frees++;
  Header* header = header_of(pointer);
  forget(header);
  __libc_free(header);
}

// The bytes usable in a block: the size asked for one of ours, the C
// library's answer for any other.
HOSTNMT_EXPORT size_t MallocUsableSizeIntercept(void* pointer) {
  if (pointer && is_tracked(pointer)) return header_of(pointer)->size;
  static auto libc_usable = reinterpret_cast<size_t (*)(void*)>(dlsym(RTLD_NEXT, "malloc_usable_size"));
  return libc_usable ? libc_usable(pointer) : 0;
}

HOSTNMT_EXPORT void hostnmt_usage(HostNmtUsage* usage) {
  usage->mallocs = counters.mallocs;
  usage->reallocs = counters.reallocs;
  usage->frees = counters.frees;
  usage->foreign_frees = counters.foreign_frees;
  usage->live_blocks = counters.live_blocks;
  usage->live_bytes = counters.live_bytes;
  usage->self_allocations = counters.self_allocations;
}

HOSTNMT_EXPORT void hostnmt_set_self_allocation(int on) { self_allocation = on != 0; }
}

namespace {

bool summary_at_exit = false;

// Whether the arguments ask for tracking at level summary or detail, the
// levels whose counts the host reports when it ends.
bool summary_requested(int argc, char** argv) {
  static const char option[] = "-XX:NativeMemoryTracking=";
  for (int i = 0; i < argc && argv && argv[i]; i++) {
    const char* found = std::strstr(argv[i], option);
    if (!found) continue;
    const char* level = found + sizeof option - 1;
    if (std::strncmp(level, "summary", 7) == 0 || std::strncmp(level, "detail", 6) == 0) return true;
  }
  return false;
}

// Run by the loader with the process's arguments.
__attribute__((constructor)) void read_tracking_option(int argc, char** argv, char**) {
  summary_at_exit = summary_requested(argc, argv);
}

__attribute__((destructor)) void print_summary() {
  if (!summary_at_exit) return;
  HostNmtUsage u{};
  hostnmt_usage(&u);
  std::fprintf(stderr,
               "Native memory tracking: %llu mallocs, %llu reallocs, %llu frees (and %llu of blocks it never "
               "handed out); %llu blocks of %llu bytes live at exit.\n",
               (unsigned long long)u.mallocs, (unsigned long long)u.reallocs, (unsigned long long)u.frees,
               (unsigned long long)u.foreign_frees, (unsigned long long)u.live_blocks,
               (unsigned long long)u.live_bytes);
}

}  // namespace
