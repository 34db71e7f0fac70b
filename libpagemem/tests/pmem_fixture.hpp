// Shared set-up of the physical memory tests: the module's physical side on
// real backing storage, with the harness's log recorder installed, and small
// probes of what the kernel really did (blocks of the file, resident bytes).
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "harness/pagemem_harness.hpp"
#include "pmem/pmem.hpp"
#include "pmem/pmem_backingStorage.hpp"
#include "pmem/pmem_pageManager.hpp"
#include "utils/log.hpp"
#include "utils/os.hpp"
#include "utils/page_geometry.hpp"

namespace pagemem_test {

constexpr uint64_t PAGE = page_size;

struct PmemSetup {
  uint64_t max_pages = 64;
  uint64_t initial_pages = 0;
  bool prefund = false;
  const char* path = nullptr;
  bool explicit_huge_pages = false;
  bool transparent_huge_pages = false;
};

inline qv_tall_configuration_t configuration_of(const PmemSetup& setup) {
  qv_tall_configuration_t config{};
  config.backing_storage_path = setup.path;
  config.initial_committed_bytes = setup.initial_pages * PAGE;
  config.max_committed_bytes = setup.max_pages * PAGE;
  config.use_explicit_huge_pages = setup.explicit_huge_pages;
  config.use_transparent_huge_pages = setup.transparent_huge_pages;
  config.prefund = setup.prefund;
  return config;
}

// Bytes of memory the backing-storage file really holds.
inline uint64_t committed_file_bytes() {
  struct stat info;
  if (fstat(PMEM::backing_storage_fd(), &info) != 0) return ~uint64_t{0};
  return static_cast<uint64_t>(info.st_blocks) * 512;
}

// Resident bytes of the mapping that starts at address (from /proc/self/smaps).
inline uint64_t resident_bytes_of_mapping(const void* address) {
  FILE* smaps = fopen("/proc/self/smaps", "r");
  if (smaps == nullptr) return ~uint64_t{0};
  char line[512];
  bool inside = false;
  uint64_t rss = ~uint64_t{0};
  unsigned long start = 0, end = 0;
  while (fgets(line, sizeof(line), smaps) != nullptr) {
    if (sscanf(line, "%lx-%lx ", &start, &end) == 2 && strchr(line, '-') < strchr(line, ' ')) {
      inside = start == reinterpret_cast<uintptr_t>(address);
      continue;
    }
    unsigned long kb = 0;
    if (inside && sscanf(line, "Rss: %lu kB", &kb) == 1) {
      rss = kb * 1024;
      break;
    }
  }
  fclose(smaps);
  return rss;
}

// A private reservation of pages that backing storage can be mapped over.
inline char* reserve_pages(uint64_t pages) {
  void* p = mmap(nullptr, pages * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// Limits the size any file of this process may reach, so commits past it
// fail in the kernel with EFBIG (SIGXFSZ ignored).
inline void limit_file_size(uint64_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
}

class PmemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_callback(record_log, QV_TALL_LOG_TRACE);
    ASSERT_EQ(0, os::initialize());
  }

  int64_t start(const PmemSetup& setup = PmemSetup{}) {
    qv_tall_configuration_t config = configuration_of(setup);
    return PMEM::initialize(&config);
  }

  // Account with a fund of fund_pages, allowed to grow to max_pages.
  void make_account(int account, uint64_t fund_pages, uint64_t max_pages) {
    ASSERT_EQ(0, PMEM::initialize_or_modify_account(account, static_cast<int64_t>(fund_pages * PAGE), false));
    ASSERT_EQ(0, PMEM::set_account_max(account, max_pages * PAGE)) << strerror(errno);
  }

  static PMEM_Account* account(int id) { return PMEM::accounts(id); }
  static PMEM_PageInfo* record(int64_t page) { return PMEM_PageInfo::page_info(page); }
};

}  // namespace pagemem_test
