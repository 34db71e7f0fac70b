/*
 * Sets up the memory module for the host and drives it. set_up_memory initializes the module with
 * committed-byte limits, creates two zones, funds and caps both accounts, registers a mirrored,
 * cached space with two aliases, and links zone 0 to it, recording the ids in MemorySetup.
 * MemoryWorkload keeps its own copy of that setup; its thread maps and unmaps blocks in the space
 * every 100 ms, funding accounts as it goes, and unmaps whatever is still live when stop() ends
 * it.
 */
#include "console/memory_workload.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "qv_tall.h"

namespace vmhost {
namespace {

// Every size below is a multiple of this 2 MiB page: the space is 128 MiB, its premapped part 8
// MiB, its cache 16 MiB and each account's cap 80 MiB.
const uint64_t PAGE = uint64_t(2) << 20;
const uint64_t SPACE_PAGES = 64;
const uint64_t PREMAPPED_PAGES = 4;
const uint64_t CACHE_PAGES = 8;
const uint64_t ACCOUNT_MAX_PAGES = 40;
// The live set swings between these many pages over one period.
const double LIVE_LOW = 6, LIVE_HIGH = 30, PERIOD_SECONDS = 180;
const auto STEP = std::chrono::milliseconds(100);

// Always false, so a caller can write return failed(...).
bool failed(const char* what) {
  std::fprintf(stderr, "vmhost: %s failed: %s\n", what, std::strerror(errno));
  return false;
}

// A 2 MiB aligned range nobody uses, reserved for the module.
void* reserve_alias(uint64_t len) {
  // Probes with one extra page, so an aligned start inside the probe still leaves len bytes: a
  // probe at 3 MiB aligns to 4 MiB, and 4 MiB + len ends before 3 MiB + len + 2 MiB.
  void* probe = mmap(nullptr, len + PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return nullptr;
  munmap(probe, len + PAGE);
  void* aligned = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(probe) + PAGE - 1) & ~(PAGE - 1));
  // Rounds up to the next 2 MiB boundary and hands the range to the module.
  return qv_mreserve_tall(aligned, len, QV_TALL_RESERVE_UNTRACKED) == 0 ? aligned : nullptr;
}

account_usage_t account_usage(int account) {
  qv_tall_account_usage_buffer_t usage{};
  uint64_t size = sizeof usage;
  qv_pmem_get_account_usage_tall(0, &usage, &size);
  return usage.accounts[account];
}

struct Block {
  int account;
  uint64_t pages;
  long addr;
};

}  // namespace

bool set_up_memory(MemorySetup* setup) {
  qv_tall_configuration_t config{};
  // 16 MiB committed at start, 256 MiB at most.
  config.initial_committed_bytes = 8 * PAGE;
  config.max_committed_bytes = 128 * PAGE;
  if (qv_initialize_tall(&config) != 0) return failed("starting the memory module");
  setup->zones[0] = long(qv_create_pzone_tall(0, 16 * PAGE, 64 * PAGE, 1));
  setup->zones[1] = long(qv_create_pzone_tall(64 * PAGE, 4 * PAGE, 32 * PAGE, 0));
  // A negative id marks a failed creation.
  if (setup->zones[0] < 0 || setup->zones[1] < 0) return failed("creating the zones");
  for (int account : MemorySetup::ACCOUNTS) {
    // Each account starts with 8 MiB and may never exceed 80 MiB.
    if (qv_pmem_fund_account_tall(0, account, int64_t(4 * PAGE)) != 0 ||
        qv_pmem_set_account_maximum_tall(0, account, int64_t(ACCOUNT_MAX_PAGES * PAGE)) != 0)
      return failed("creating the accounts");
  }
  setup->space = qv_register_space_tall(SPACE_PAGES * PAGE, PREMAPPED_PAGES * PAGE, CACHE_PAGES * PAGE,
                                        QV_TALL_SPACE_MIRRORED | QV_TALL_SPACE_CACHED);
  if (setup->space < 0) return failed("registering the space");
  // Each alias gets its own aligned 128 MiB reservation, the size of the space.
  for (int alias = 0; alias < 2; alias++) {
    void* base = reserve_alias(SPACE_PAGES * PAGE);
    if (base == nullptr ||
        qv_register_alias_for_space_tall(setup->space, base, PROT_READ | PROT_WRITE, QV_TALL_ALIAS_MULTI_PAGE) < 0)
      return failed("registering an alias");
  }
  // Only zones[0] serves the space.
  if (qv_register_pzone_for_space_tall(setup->space, setup->zones[0]) != 0) return failed("registering the zone");
  return true;
}

void MemoryWorkload::start() {
  _thread = std::thread([this] { run(); });
}

void MemoryWorkload::stop() {
  _stop = true;
  if (_thread.joinable()) _thread.join();
}

// Each step moves the live set one block towards a target that follows a
// slow sine; accounts commit more when their balance runs short and give
// memory back when much of it lies unused.
void MemoryWorkload::run() {
  // A fixed seed repeats the same sequence of random choices on every run.
  std::mt19937 random(42);
  std::vector<Block> live;
  uint64_t live_pages = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (unsigned step = 0; !_stop; step++) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Moves from 6 pages at t = 0 up to 30 at 90 s and back to 6 at 180 s, since (0.5 - 0.5 cos)
    // climbs from 0 to 1 and falls back.
    const double target =
        LIVE_LOW + (LIVE_HIGH - LIVE_LOW) * (0.5 - 0.5 * std::cos(2 * M_PI * seconds / PERIOD_SECONDS));
    // Below target it grows three steps in four, above it one in four; an empty set always grows,
    // so the modulo by live.size() below never sees zero.
    const bool grow = live.empty() || (double(live_pages) < target ? random() % 4 != 0 : random() % 4 == 0);
    if (grow) {
      Block b{MemorySetup::ACCOUNTS[random() % 2], 1 + random() % 3, -1};
      // Funds 4 more pages when the balance cannot cover the block.
      if (account_usage(b.account).balance < b.pages * PAGE) qv_pmem_fund_account_tall(0, b.account, int64_t(4 * PAGE));
      b.addr = qv_mmap_within_space_tall(_setup.space, long(random() % 2), b.pages * PAGE, b.account, 0);
      // A failed mapping is dropped; the step just moves on.
      if (b.addr != -1) {
        // Touches the first 64 bytes so the mapping is really written.
        std::memset(reinterpret_cast<void*>(b.addr), int(step), 64);
        live.push_back(b);
        live_pages += b.pages;
      }
    } else {
      // Swap-with-last removal: O(1), and the order of live does not matter.
      const size_t victim = random() % live.size();
      const Block b = live[victim];
      live[victim] = live.back();
      live.pop_back();
      qv_munmap_from_space_tall(_setup.space, reinterpret_cast<void*>(b.addr), b.pages * PAGE, b.account, 0);
      live_pages -= b.pages;
    }
    // Every 50 steps, about 5 s, an account holding more than 24 MiB of balance gives 8 MiB back.
    if (step % 50 == 0) {
      for (int account : MemorySetup::ACCOUNTS)
        if (account_usage(account).balance > 12 * PAGE) qv_pmem_fund_account_tall(0, account, -int64_t(4 * PAGE));
    }
    std::this_thread::sleep_for(STEP);
  }
  // Unmaps every block still live, so nothing stays mapped after stop().
  for (const Block& b : live)
    qv_munmap_from_space_tall(_setup.space, reinterpret_cast<void*>(b.addr), b.pages * PAGE, b.account, 0);
}

}  // namespace vmhost
