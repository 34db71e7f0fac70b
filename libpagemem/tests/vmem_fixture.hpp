// Host-side set-up shared by the virtual-memory tests: starts the module
// through its exports with a memfd backing store and the harness's callbacks,
// creates zones and accounts, reserves alias ranges and reads figures of the
// process.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "harness/pagemem_harness.hpp"
#include "qv_tall.h"
#include "utils/page_geometry.hpp"

namespace vmem_test {

constexpr uint64_t PAGE = page_size;

// A free, 2 MiB aligned address range of len bytes (found by mapping and
// unmapping a slightly larger range).
inline char* free_aligned_range(uint64_t len) {
  void* probe = mmap(nullptr, len + PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return nullptr;
  char* aligned = reinterpret_cast<char*>(round_up_to_page(reinterpret_cast<uint64_t>(probe)));
  munmap(probe, len + PAGE);
  return aligned;
}

// Reserves an alias range that is not tracked for fixed-address mappings.
inline char* reserve_alias(uint64_t len) {
  for (int attempt = 0; attempt < 8; attempt++) {
    char* addr = free_aligned_range(len);
    if (addr != nullptr && qv_mreserve_tall(addr, len, QV_TALL_RESERVE_UNTRACKED) == 0) return addr;
  }
  ADD_FAILURE() << "cannot reserve " << len << " bytes";
  return nullptr;
}

// Bytes of shared memory mapped into this process's page tables.
inline long rss_shmem_bytes() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "RssShmem: %ld kB", &kb) == 1) break;
  }
  std::fclose(status);
  return kb * 1024;
}

struct ModuleConfig {
  uint64_t max_pages = 64;
  uint64_t initial_pages = 8;
};

// Starts the module and creates one zone over all pages plus accounts 0..3,
// each allowed to hold every page.
class PagememTest : public ::testing::Test {
 protected:
  void SetUp() override { start(ModuleConfig{}); }

  void start(const ModuleConfig& config) {
    max_pages = config.max_pages;
    qv_set_log_callback_tall(pagemem_test::record_log, QV_TALL_LOG_TRACE);
    qv_set_report_and_die_callback_tall(pagemem_test::note_fatal);
    qv_tall_configuration_t c{};
    c.safe_fetch32 = pagemem_test::safe_fetch32;
    c.initial_committed_bytes = config.initial_pages * PAGE;
    c.max_committed_bytes = config.max_pages * PAGE;
    ASSERT_EQ(0, qv_initialize_tall(&c)) << std::strerror(errno);
  }

  // Creates the account with a fund of pages pages and room for all pages.
  void make_account(int account, uint64_t pages) {
    ASSERT_EQ(0, qv_pmem_fund_account_tall(0, account, static_cast<int64_t>(pages * PAGE))) << std::strerror(errno);
    ASSERT_EQ(0, qv_pmem_set_account_maximum_tall(0, account, static_cast<int64_t>(max_pages * PAGE)))
        << std::strerror(errno);
  }

  // The initial range (all pages unless said) is handed to the zone's free
  // list at once and committed page by page as it is allocated.
  static constexpr uint64_t ALL = ~uint64_t(0);
  long make_zone(uint64_t start_page, uint64_t pages, bool blocks = true, uint64_t initial = ALL) {
    if (initial == ALL) initial = pages;
    const int64_t zone = qv_create_pzone_tall(start_page * PAGE, initial * PAGE, pages * PAGE, blocks ? 1 : 0);
    EXPECT_GE(zone, 0) << std::strerror(errno);
    return zone;
  }

  // The usual host set-up: accounts 0..3 with pages each, one block zone.
  void standard_setup(uint64_t account_pages = 32) {
    for (int account = 0; account < 4; account++) make_account(account, account_pages);
    make_zone(0, max_pages);
  }

  qv_tall_space_stats_t space_stats(long space) {
    qv_tall_space_stats_t stats{};
    EXPECT_EQ(0, qv_get_stats_for_space_tall(space, &stats));
    return stats;
  }

  account_usage_t usage(int account) {
    qv_tall_account_usage_buffer_t buffer{};
    uint64_t size = sizeof buffer;
    EXPECT_EQ(0, qv_pmem_get_account_usage_tall(0, &buffer, &size));
    return buffer.accounts[account];
  }

  // A space with aliases at fresh reservations; returns the space id.
  long make_space(uint64_t pages, uint64_t premapped, int flags, int aliases, char** bases, int alias_flags = 1,
                  uint64_t cache_pages = 0) {
    const long space = qv_register_space_tall(pages * PAGE, premapped * PAGE, cache_pages * PAGE, flags);
    EXPECT_GE(space, 0) << std::strerror(errno);
    for (int i = 0; i < aliases; i++) {
      bases[i] = reserve_alias(pages * PAGE);
      EXPECT_EQ(i, qv_register_alias_for_space_tall(space, bases[i], PROT_READ | PROT_WRITE, alias_flags))
          << std::strerror(errno);
    }
    return space;
  }

  uint64_t max_pages = 0;
};

}  // namespace vmem_test
