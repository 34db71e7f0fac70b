// pagemem demo: the host brings libpagemem up on an anonymous memfd, creates
// two zones and an account, sizes and commits the account, takes pages
// through fixed-address mappings and gives them back, then prints the zone
// and account figures it reads back. Only the exported functions are used.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "demo.hpp"
#include "qv_tall.h"

namespace {

// 2 MiB pages: 16 * PAGE below is 32 MiB and 64 * PAGE is 128 MiB.
const uint64_t PAGE = uint64_t(2) << 20;
const uint64_t MIB = uint64_t(1) << 20;
const int ACCOUNT = 0;

int failed(const char* what) {
  std::fprintf(stderr, "pagemem: %s failed: %s\n", what, std::strerror(errno));
  return 1;
}

void show_log(qv_tall_log_level_t level, const char* text) { std::printf("  [log %d] %s\n", int(level), text); }

// A free, 2 MiB aligned address range of pages pages.
void* aligned_free_range(uint64_t pages) {
  // Probing one page more than needed leaves room to round up: if the kernel returns an address 1
  // MiB past a 2 MiB boundary, rounding skips that 1 MiB and `pages` whole pages still fit in the
  // probe. The probe is released at once, and the caller reserves the rounded address with
  // qv_mreserve_tall.
  void* probe = mmap(nullptr, (pages + 1) * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return nullptr;
  munmap(probe, (pages + 1) * PAGE);
  return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(probe) + PAGE - 1) & ~(PAGE - 1));
}

void print_zone(long zone) {
  qv_tall_pzone_stats_t z{};
  if (qv_get_stats_for_pzone_tall(zone, &z) != 0) return;
  std::printf("  zone %ld: free %lu MiB, allocated %lu MiB [low %lu, high %lu], defunded %lu MiB\n", zone,
              z.free_bytes / MIB, z.allocated_bytes / MIB, z.allocated_low_bytes / MIB, z.allocated_high_bytes / MIB,
              z.defunded_bytes / MIB);
}

void print_account() {
  qv_tall_account_usage_buffer_t usage{};
  // size goes in as the buffer's capacity and is passed by address, so the call can report a size
  // back through it.
  uint64_t size = sizeof usage;
  if (qv_pmem_get_account_usage_tall(0, &usage, &size) != 0) return;
  const account_usage_t& a = usage.accounts[ACCOUNT];
  std::printf("  account %d: fund %lu MiB, allocated %lu MiB (max %lu), balance %lu MiB [min %lu, max %lu]\n", ACCOUNT,
              a.fund / MIB, a.allocated / MIB, a.allocated_max / MIB, a.balance / MIB, a.balance_min / MIB,
              a.balance_max / MIB);
}

int run() {
  // The INFO threshold covers the module's start-up messages; once it has started, the threshold
  // moves to QV_TALL_LOG_GROWTH for the rest of the run.
  qv_set_log_callback_tall(show_log, QV_TALL_LOG_INFO);
  qv_tall_configuration_t config{};
  config.initial_committed_bytes = 16 * PAGE;  // up to 32 pages are committed as zones are created
  config.max_committed_bytes = 128 * PAGE;
  if (qv_initialize_tall(&config) != 0) return failed("starting the module");
  qv_set_log_callback_tall(show_log, QV_TALL_LOG_GROWTH);

  // As the message below states, the first argument is the backing offset and the third the
  // length: 0 with 32 pages gives pages 0..31, and 32 * PAGE with 16 pages gives 32..47. The last
  // argument picks multi-page blocks (1) or single pages (0).
  const long blocks = long(qv_create_pzone_tall(0, 8 * PAGE, 32 * PAGE, 1));
  const long singles = long(qv_create_pzone_tall(32 * PAGE, 4 * PAGE, 16 * PAGE, 0));
  if (blocks < 0 || singles < 0) return failed("creating the zones");
  std::printf("zones %ld (multi-page blocks, pages 0..31) and %ld (single pages, pages 32..47)\n", blocks, singles);

  // The account is funded twice around setting its maximum. The first call creates it with 16 MiB
  // and the second commits another 16 MiB; a negative amount later takes memory back.
  if (qv_pmem_fund_account_tall(0, ACCOUNT, int64_t(8 * PAGE)) != 0) return failed("creating the account");
  if (qv_pmem_set_account_maximum_tall(0, ACCOUNT, int64_t(64 * PAGE)) != 0) return failed("setting the maximum");
  if (qv_pmem_fund_account_tall(0, ACCOUNT, int64_t(8 * PAGE)) != 0) return failed("committing memory");
  std::printf("account %d created with 16 MiB, maximum 128 MiB, 16 MiB more committed\n", ACCOUNT);

  void* range = aligned_free_range(8);
  // The 8-page range must be reserved before qv_mmap_tall can place pages inside it at fixed
  // addresses.
  if (range == nullptr || qv_mreserve_tall(range, 8 * PAGE, 0) != 0) return failed("reserving a range");
  char* base = static_cast<char*>(range);
  // Four pages at the start and one at page 6 leave pages 4, 5 and 7 of the reservation unmapped.
  // The string below goes into page 3, the block's last.
  if (qv_mmap_tall(base, 4 * PAGE, PROT_READ | PROT_WRITE, ACCOUNT, 0) != 0) return failed("mapping 4 pages");
  if (qv_mmap_tall(base + 6 * PAGE, PAGE, PROT_READ | PROT_WRITE, ACCOUNT, 0) != 0) return failed("mapping a page");
  std::strcpy(base + 3 * PAGE, "written into the fourth page");
  std::printf("mapped 5 pages: block at backing offset %ld MiB, single page at %ld MiB; read back \"%s\"\n",
              qv_get_backing_storage_offset_tall(-1, base) / long(MIB),
              qv_get_backing_storage_offset_tall(-1, base + 6 * PAGE) / long(MIB), base + 3 * PAGE);
  std::printf("while the pages are held:\n");
  print_zone(blocks);
  print_zone(singles);
  print_account();

  // Pages are unmapped, with the lengths and account they were mapped with, before the reservation
  // is dropped.
  if (qv_munmap_tall(base, 4 * PAGE, ACCOUNT, 0) != 0 || qv_munmap_tall(base + 6 * PAGE, PAGE, ACCOUNT, 0) != 0)
    return failed("freeing the pages");
  // Minus 4 pages uncommits 8 MiB, half of what the second funding call added.
  if (qv_pmem_fund_account_tall(0, ACCOUNT, -int64_t(4 * PAGE)) != 0) return failed("uncommitting memory");
  qv_munreserve_tall(range, 8 * PAGE, 0);
  std::printf("after freeing the pages and uncommitting 8 MiB:\n");
  print_zone(blocks);
  print_zone(singles);
  print_account();
  qv_tall_pmem_stats_t pmem{};
  qv_get_stats_for_pmem_tall(&pmem);
  std::printf("  mappings made %lu, mapped %lu MiB, unmapped %lu MiB; bookkeeping %ld bytes\n", pmem.map_count,
              pmem.mapped_bytes / MIB, pmem.unmapped_bytes / MIB, long(qv_get_internal_usage_tall()));
  return 0;
}

// Order 20 runs this after the scryvo demo (10) and before vspace (30).
vmhost::DemoRegistrar registrar({20, "pagemem", "memory module: backing storage, zones, an account and its pages",
                                 run});

}  // namespace
