// vspace demo: the host's heap on libpagemem's virtual spaces, through the
// exported functions only. Two aliases of one mirrored, cached space show the
// same blocks; a block is viewed from a second space; then the figures.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "demo.hpp"
#include "qv_tall.h"

namespace {

// 2 MiB pages. With the counts below, each alias spans 64 MiB, 8 MiB of it premapped, and the
// cache holds 16 MiB.
const uint64_t PAGE = uint64_t(2) << 20;
const int RW = PROT_READ | PROT_WRITE;
const uint64_t SPACE_PAGES = 32;
const uint64_t PREMAPPED_PAGES = 4;
const uint64_t CACHE_PAGES = 8;

int failed(const char* what) {
  std::fprintf(stderr, "vspace: %s failed: %s\n", what, std::strerror(errno));
  return 1;
}

// Each demo runs in a process of its own, so the module starts here.
bool start_module() {
  qv_tall_configuration_t config{};
  config.initial_committed_bytes = 16 * PAGE;
  config.max_committed_bytes = 128 * PAGE;
  return qv_initialize_tall(&config) == 0;
}

// Creates the account unless it exists, with room for every page.
bool ensure_account(int account, uint64_t pages) {
  qv_tall_account_usage_buffer_t usage{};
  uint64_t size = sizeof usage;
  if (qv_pmem_get_account_usage_tall(0, &usage, &size) != 0) return false;
  // A non-zero fund marks an account that already exists, so it is left as it is. Otherwise it is
  // funded with `pages` pages (account 1 gets 64 MiB, account 2 gets 32 MiB) and capped at 256
  // MiB.
  if (usage.accounts[account].fund != 0) return true;
  return qv_pmem_fund_account_tall(0, account, int64_t(pages * PAGE)) == 0 &&
         qv_pmem_set_account_maximum_tall(0, account, int64_t(128 * PAGE)) == 0;
}

char* reserve(uint64_t len) {
  // One page of slack lets the start be rounded up to a 2 MiB boundary and still hold len bytes
  // inside the probed range. The probe is unmapped and the rounded address is reserved with the
  // module as an untracked range; the result is null when either step fails.
  void* probe = mmap(nullptr, len + PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return nullptr;
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<uint64_t>(probe) + PAGE - 1) & ~(PAGE - 1));
  munmap(probe, len + PAGE);
  return qv_mreserve_tall(aligned, len, QV_TALL_RESERVE_UNTRACKED) == 0 ? aligned : nullptr;
}

void fill(char* block, uint64_t len, unsigned seed) {
  // Only the first 4 bytes of each 4 KiB stretch are written, which is 512 words per 2 MiB page.
  // With seed 1 they run 1, 38, 1185, each the previous one times 31 plus 7, wrapping as unsigned.
  for (uint64_t i = 0; i < len; i += 4096) {
    std::memcpy(block + i, &seed, sizeof seed);
    seed = seed * 31 + 7;
  }
}
bool same_bytes(const char* a, const char* b, uint64_t len) {
  // Compares only the words fill wrote, so a page counts as the same when its 512 sampled words
  // match.
  for (uint64_t i = 0; i < len; i += 4096) {
    if (std::memcmp(a + i, b + i, sizeof(unsigned)) != 0) return false;
  }
  return true;
}

void print_space(const char* name, long space, bool cached) {
  qv_tall_space_stats_t s{};
  if (qv_get_stats_for_space_tall(space, &s) != 0) return;
  // Sizes are shifted right by 20 to print MiB.
  std::printf("  space %-8s maps %lu (stomps %lu), premap reuse %lu, premap fail %ld, watermark %lu MiB\n", name,
              (unsigned long)s.map_count, (unsigned long)s.map_stomp_count, (unsigned long)s.premap_reuse_count,
              (long)s.premap_fail_count, (unsigned long)(s.watermark_bytes >> 20));
  if (!cached) return;
  // The empty 14-wide column matches the 16 characters of "  space " plus the 8-wide name, so this
  // line sits under the first. Lookups are hits plus misses, and flushes count both kinds, with
  // full ones also shown apart.
  std::printf("  %-14s cached %lu MiB [min %lu, max %lu], lookups %lu (hits %lu), flushes %lu (full %lu)\n", "",
              (unsigned long)(s.cached_bytes >> 20), (unsigned long)(s.cached_min_bytes >> 20),
              (unsigned long)(s.cached_max_bytes >> 20), (unsigned long)(s.cache_hits + s.cache_misses),
              (unsigned long)s.cache_hits, (unsigned long)(s.cache_flushes + s.cache_full_flushes),
              (unsigned long)s.cache_full_flushes);
}

void print_figures(long mirrored, long viewer, long zone) {
  std::printf("statistics:\n");
  print_space("mirrored", mirrored, true);
  print_space("viewer", viewer, false);
  qv_tall_pzone_stats_t z{};
  // A zone of -1 was never created, so no line is printed for it.
  if (zone >= 0 && qv_get_stats_for_pzone_tall(zone, &z) == 0) {
    std::printf("  zone %ld: free %lu MiB, allocated %lu MiB [low %lu, high %lu], defunded %lu MiB\n", zone,
                (unsigned long)(z.free_bytes >> 20), (unsigned long)(z.allocated_bytes >> 20),
                (unsigned long)(z.allocated_low_bytes >> 20), (unsigned long)(z.allocated_high_bytes >> 20),
                (unsigned long)(z.defunded_bytes >> 20));
  }
  qv_tall_account_usage_buffer_t usage{};
  uint64_t size = sizeof usage;
  // The result is not checked: on failure the buffer stays zeroed and the accounts print as zeros.
  qv_pmem_get_account_usage_tall(0, &usage, &size);
  // Accounts 1 and 2 are the ones run funds.
  for (int account : {1, 2}) {
    const account_usage_t& a = usage.accounts[account];
    std::printf("  account %d: fund %lu MiB, allocated %lu MiB (max %lu), balance %lu MiB (min %lu)\n", account,
                (unsigned long)(a.fund >> 20), (unsigned long)(a.allocated >> 20),
                (unsigned long)(a.allocated_max >> 20), (unsigned long)(a.balance >> 20),
                (unsigned long)(a.balance_min >> 20));
  }
  qv_tall_pmem_stats_t p{};
  qv_get_stats_for_pmem_tall(&p);
  std::printf("  PMEM: %lu mapping calls, %lu MiB mapped now, %lu MiB unmapped so far\n", (unsigned long)p.map_count,
              (unsigned long)(p.mapped_bytes >> 20), (unsigned long)(p.unmapped_bytes >> 20));
}

struct Block {
  int account;
  uint64_t pages;
  char* addr;
};

int run() {
  if (!start_module()) return failed("starting the memory module");
  if (!ensure_account(1, 32) || !ensure_account(2, 16)) return failed("creating accounts");
  // A zone of the space's own; without it (-1) the module's zones serve it.
  const long zone = long(qv_create_pzone_tall(64 * PAGE, 64 * PAGE, 64 * PAGE, 1));

  // Two 64 MiB reservations become the aliases of one space. The loop below writes through alias 0
  // and reads the same offset through alias 1.
  char* alias[2] = {reserve(SPACE_PAGES * PAGE), reserve(SPACE_PAGES * PAGE)};
  if (alias[0] == nullptr || alias[1] == nullptr) return failed("reserving the aliases");
  // The arguments are the space length, then the premapped and cache bytes from the constants
  // above, then the flags.
  const long mirrored = qv_register_space_tall(SPACE_PAGES * PAGE, PREMAPPED_PAGES * PAGE, CACHE_PAGES * PAGE,
                                               QV_TALL_SPACE_MIRRORED | QV_TALL_SPACE_CACHED);
  if (mirrored < 0) return failed("registering the mirrored space");
  for (char* base : alias) {
    if (qv_register_alias_for_space_tall(mirrored, base, RW, QV_TALL_ALIAS_MULTI_PAGE) < 0) {
      return failed("registering an alias");
    }
  }
  if (zone >= 0 && qv_register_pzone_for_space_tall(mirrored, zone) != 0) return failed("registering the zone");
  std::printf("mirrored cached space %ld: aliases at %p and %p, %lu MiB premapped\n", mirrored,
              static_cast<void*>(alias[0]), static_cast<void*>(alias[1]),
              (unsigned long)(PREMAPPED_PAGES * PAGE >> 20));

  // Each entry holds an account, a page count and the alias 0 address filled in below. Seeds 1, 2
  // and 3 give each block its own pattern.
  Block blocks[] = {{1, 1, nullptr}, {1, 3, nullptr}, {2, 2, nullptr}};
  unsigned seed = 1;
  for (Block& b : blocks) {
    // The second argument selects the alias the address comes back in: 0 here and 1 in the cache
    // test below. A result of -1 means failure.
    const long addr = qv_mmap_within_space_tall(mirrored, 0, b.pages * PAGE, b.account, 0);
    if (addr == -1) return failed("allocating a block");
    b.addr = reinterpret_cast<char*>(addr);
    char* other = alias[1] + (b.addr - alias[0]);
    fill(b.addr, b.pages * PAGE, seed++);
    const bool same = same_bytes(b.addr, other, b.pages * PAGE);
    std::printf("  account %d, %lu page(s) at alias offset %lu MiB: written through alias 0, alias 1 reads %s\n",
                b.account, (unsigned long)b.pages, (unsigned long)((b.addr - alias[0]) >> 20),
                same ? "the same bytes" : "OTHER BYTES");
    // A mismatch ends the demo with status 1 before anything further is allocated.
    if (!same) return 1;
  }

  // Account 2's freed block waits in the cache and comes back unchanged.
  Block& cached = blocks[2];
  if (qv_munmap_from_space_tall(mirrored, cached.addr, cached.pages * PAGE, cached.account, 0) != 0) {
    return failed("freeing into the cache");
  }
  // Same size and account as before, asked through alias 1. The printout compares the answer with
  // the old block's offset in alias 1.
  const long again = qv_mmap_within_space_tall(mirrored, 1, cached.pages * PAGE, cached.account, 0);
  std::printf("  account 2's block freed and allocated again through alias 1: %s\n",
              again == reinterpret_cast<long>(alias[1] + (cached.addr - alias[0])) ? "same block, from the cache"
                                                                                   : "a new block");
  // Converts the answer back to an alias 0 address, as the other blocks are held, so the teardown
  // loop frees it the same way.
  cached.addr = alias[0] + (reinterpret_cast<char*>(again) - alias[1]);

  // A second, plain space sees the 3-page block through its own alias.
  char* viewer_alias = reserve(SPACE_PAGES * PAGE);
  // A plain space with no premapped bytes, no cache and no flags; its alias is registered with
  // flags 0 too.
  const long viewer = qv_register_space_tall(SPACE_PAGES * PAGE, 0, 0, 0);
  if (viewer_alias == nullptr || viewer < 0 || qv_register_alias_for_space_tall(viewer, viewer_alias, RW, 0) != 0) {
    return failed("registering the second space");
  }
  Block& shared = blocks[1];
  // Maps the 3-page block of the mirrored space into the viewer and returns its address in the
  // viewer's alias, or -1 on failure.
  const long view = qv_multimap_between_spaces_tall(mirrored, shared.addr, shared.pages * PAGE, viewer, 0, 0);
  if (view == -1) return failed("multi-mapping into the second space");
  const bool same = same_bytes(shared.addr, reinterpret_cast<char*>(view), shared.pages * PAGE);
  std::printf("space %ld views the 3-page block at %p: %s\n", viewer, reinterpret_cast<void*>(view),
              same ? "the same bytes" : "OTHER BYTES");
  if (!same) return 1;

  print_figures(mirrored, viewer, zone);

  // The view is unmapped before the block it shows. Each space is unregistered only after its
  // mappings are gone, the viewer first.
  qv_munmap_from_space_tall(viewer, reinterpret_cast<void*>(view), shared.pages * PAGE, shared.account, 0);
  for (Block& b : blocks) qv_munmap_from_space_tall(mirrored, b.addr, b.pages * PAGE, b.account, 0);
  qv_unregister_space_tall(viewer);
  qv_unregister_space_tall(mirrored);
  return 0;
}

// Order 30 runs this after the other two demos.
const vmhost::DemoRegistrar registrar({30, "vspace",
                                       "libpagemem spaces: two mirrored aliases, a page cache and a second space",
                                       run});

}  // namespace
