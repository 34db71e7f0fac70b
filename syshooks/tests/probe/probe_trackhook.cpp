// Probe commands for the native-memory-tracking interposer. The probe links
// the host's tracker (or a partial one, or none) depending on the build.
#include "probe.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "hostnmt.hpp"

// The program's own entry points (own_entry_points.c).
extern "C" int init(void);
extern "C" int on_load(void);

namespace probe {
namespace {

// track compares the 8 bytes just before a malloc block with this value to tell the bypass route
// from plain libc.
constexpr uint64_t kBypassTag = 0xdeadbeefabadbabeULL;

// Without a hostnmt_usage symbol the counts stay zero, so every before/after difference is zero.
HostNmtUsage usage_now() {
  HostNmtUsage usage{};
  auto read = reinterpret_cast<void (*)(HostNmtUsage*)>(dlsym(RTLD_DEFAULT, "hostnmt_usage"));
  if (read) read(&usage);
  return usage;
}

bool aligned_to(const void* block, size_t alignment) {
  return block && reinterpret_cast<uintptr_t>(block) % alignment == 0;
}

bool all_bytes(const void* block, unsigned char byte, size_t size) {
  auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; i++)
    if (bytes[i] != byte) return false;
  return true;
}

// Every aligned allocation honours its alignment; free and realloc take the
// blocks back whichever way they were made.
bool aligned_allocations() {
  // For each of six alignments, one block is made with each of memalign, aligned_alloc and
  // posix_memalign. Each block gets 200 bytes of 0x5a, is grown to 5000 bytes with realloc, and is
  // checked to still hold them. Then valloc and pvalloc are checked for page alignment.
  bool ok = true;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t alignment : {size_t{8}, size_t{16}, size_t{32}, size_t{64}, size_t{4096}, size_t{65536}}) {
    void* blocks[3] = {memalign(alignment, 200), aligned_alloc(alignment, 256), nullptr};
    // Once ok is false, the && skips this call, leaving blocks[2] null.
    ok = ok && posix_memalign(&blocks[2], alignment, 200) == 0;
    for (void*& block : blocks) {
      ok = ok && aligned_to(block, alignment);
      if (!block) continue;
      std::memset(block, 0x5a, 200);
      block = std::realloc(block, 5000);
      ok = ok && block && all_bytes(block, 0x5a, 200);
    }
    for (void* block : blocks) std::free(block);
  }
  void* page_blocks[2] = {valloc(100), pvalloc(100)};
  for (void* block : page_blocks) {
    ok = ok && aligned_to(block, page);
    std::free(block);
  }
  void* unused = reinterpret_cast<void*>(1);
  // 24 is not a power of two, so posix_memalign must fail with EINVAL and leave unused at its
  // preset value.
  ok = ok && posix_memalign(&unused, 24, 100) == EINVAL && unused == reinterpret_cast<void*>(1);
  return ok;
}

int track(int, char**) {
  HostNmtUsage before = usage_now();
  auto* block = static_cast<uint64_t*>(std::malloc(100));
  HostNmtUsage after = usage_now();
  // The host route is recognised by its malloc count growing by exactly one; otherwise the tag
  // before the block picks bypass over libc.
  bool host = after.mallocs == before.mallocs + 1;
  std::printf("malloc %s\n", host ? "host" : block[-1] == kBypassTag ? "bypass" : "libc");
  std::free(block);

  before = usage_now();
  auto* fresh = static_cast<char*>(std::realloc(nullptr, 50));
  // realloc of null must act as malloc and must not add to the realloc count.
  check("realloc-null-is-malloc", fresh && usage_now().reallocs == before.reallocs);
  std::memset(fresh, 'x', 50);
  fresh = static_cast<char*>(std::realloc(fresh, 4000));
  check("realloc-keeps-data", fresh && all_bytes(fresh, 'x', 50));
  std::free(fresh);
  void* zeroed = std::calloc(100, 10);
  check("calloc-zeroed", zeroed && all_bytes(zeroed, 0, 1000));
  std::free(zeroed);
  // volatile keeps the product from being worked out at compile time; SIZE_MAX / 2 times 3 exceeds
  // SIZE_MAX, so calloc must return null.
  volatile size_t huge = SIZE_MAX / 2;
  check("calloc-overflow", std::calloc(huge, 3) == nullptr);

  before = usage_now();
  check("aligned", aligned_allocations());
  after = usage_now();
  // The checks below need the host's counters, so other routes stop here.
  if (!host) return 0;
  // Unchanged live_blocks means every block made above came back; unchanged foreign_frees means
  // none was freed that the tracker never handed out.
  check("aligned-blocks-returned",
        after.live_blocks == before.live_blocks && after.foreign_frees == before.foreign_frees);
  check("realloc-through-host", after.reallocs > before.reallocs);

  auto self_allocation = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "hostnmt_set_self_allocation"));
  // While this is set, the check below expects a malloc to count both as a malloc and as a
  // self-allocation.
  self_allocation(1);
  before = usage_now();
  void* tracked = std::malloc(64);
  after = usage_now();
  self_allocation(0);
  check("tracker-allocation-bypassed",
        after.mallocs == before.mallocs + 1 && after.self_allocations == before.self_allocations + 1);
  std::free(tracked);
  // after.frees was read before this free, so the count must be exactly one higher.
  check("free-through-host", usage_now().frees == after.frees + 1);
  return 0;
}

// The program's own functions named init and on_load, from a library it
// links, answer for themselves whatever is preloaded.
int own_entry_points(int, char**) {
  std::printf("init %d on_load %d\n", init(), on_load());
  return 0;
}

}  // namespace

const CommandEntry trackhook_commands[] = {
    {"track", track},
    {"own-entry-points", own_entry_points},
    {nullptr, nullptr},
};

}  // namespace probe
