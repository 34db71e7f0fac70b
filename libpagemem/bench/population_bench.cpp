// Population end to end: what a host waits for from asking for pages until it
// has read each of them once through every alias it uses, by the kernel's
// population and by the touch loop. A page the kernel populated can still
// cost a fault-sized delay at its first user access (on virtual machines the
// hypervisor's own mapping is filled then), so timing only the library call
// would flatter the kernel. The two paths run in paired rounds (loop, kernel,
// loop, kernel, ...) on pages in the same state, and each row reports the
// kernel's time over the loop's per round: min, median and max.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pmem/pmem_backingStorage.hpp"
#include "qv_tall.h"
#include "space_bench_support.hpp"

namespace {

using space_bench::die;
using space_bench::PAGE;
using space_bench::reserve;
using space_bench::RW;

const uint64_t SMALL_PAGE = 4096;
const uint64_t MAX_PAGES = 256;
const uint64_t BLOCK_PAGES = 8;  // pages populated, pretouched or allocated populated per round
const int ROUNDS = 15;

// The host's first access: one read of every 4 KiB page.
void read_every_small_page(const char* start, uint64_t len) {
  for (uint64_t at = 0; at < len; at += SMALL_PAGE) benchmark::DoNotOptimize(*(volatile const char*)(start + at));
}

// Accumulates the timed phases of one run; untimed set-up and clean-up sit
// between them.
class PhaseClock {
 public:
  template <typename Work>
  void timed(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    _elapsed += std::chrono::steady_clock::now() - start;
  }
  double seconds() const { return std::chrono::duration<double>(_elapsed).count(); }

 private:
  std::chrono::steady_clock::duration _elapsed{};
};

// The module as a host sets it up: account 1, a zone whose pages are all on
// its free list and a zone that grows as the account commits memory.
void start_module() {
  qv_tall_configuration_t config{};
  config.initial_committed_bytes = 32 * PAGE;
  config.max_committed_bytes = MAX_PAGES * PAGE;
  if (qv_initialize_tall(&config) != 0) die("qv_initialize_tall");
  if (qv_pmem_fund_account_tall(0, 1, int64_t(32 * PAGE)) != 0) die("fund");
  if (qv_pmem_set_account_maximum_tall(0, 1, int64_t(MAX_PAGES * PAGE)) != 0) die("account maximum");
  const uint64_t half = MAX_PAGES / 2 * PAGE;
  if (qv_create_pzone_tall(0, half, half, 1) < 0) die("zone");
  if (qv_create_pzone_tall(half, 0, half, 1) < 0) die("growing zone");
}

// Committing BLOCK_PAGES pages for the account, pretouching them through both
// aliases of a mirrored space that premaps every page, then reading each of
// those pages through both aliases. Giving the pages back is untimed.
class PretouchCommitted {
 public:
  PretouchCommitted() {
    _space = qv_register_space_tall(MAX_PAGES * PAGE, MAX_PAGES * PAGE, 0, QV_TALL_SPACE_MIRRORED);
    if (_space < 0) die("space");
    for (int i = 0; i < 2; i++) {
      _alias[i] = reserve(MAX_PAGES * PAGE);
      if (qv_register_alias_for_space_tall(_space, _alias[i], RW, QV_TALL_ALIAS_MULTI_PAGE) != i) die("alias");
    }
    while (qv_pretouch_committed_pages_tall(1024, nullptr) > 0) {
    }
  }

  double run() {
    PhaseClock clock;
    const std::vector<bool> funded_before = funded_pages();
    clock.timed([] {
      if (qv_pmem_fund_account_tall(0, 1, int64_t(BLOCK_PAGES * PAGE)) != 0) die("commit");
      while (qv_pretouch_committed_pages_tall(2 * BLOCK_PAGES, nullptr) > 0) {
      }
    });
    const std::vector<uint64_t> committed = newly_funded(funded_before);
    if (committed.size() != BLOCK_PAGES) die("commit found other pages than it funded");
    clock.timed([&] {
      for (uint64_t page : committed)
        for (char* alias : _alias) read_every_small_page(alias + page * PAGE, PAGE);
    });
    if (qv_pmem_fund_account_tall(0, 1, -int64_t(BLOCK_PAGES * PAGE)) != 0) die("uncommit");
    return clock.seconds();
  }

 private:
  static std::vector<bool> funded_pages() {
    std::vector<bool> funded(MAX_PAGES);
    for (uint64_t page = 0; page < MAX_PAGES; page++) funded[page] = qv_pmem_is_funded_tall(int64_t(page * PAGE)) == 1;
    return funded;
  }
  static std::vector<uint64_t> newly_funded(const std::vector<bool>& before) {
    const std::vector<bool> after = funded_pages();
    std::vector<uint64_t> pages;
    for (uint64_t page = 0; page < MAX_PAGES; page++)
      if (after[page] && !before[page]) pages.push_back(page);
    return pages;
  }

  long _space;
  char* _alias[2];
};

// Registering a fresh alias of a mirrored space whose BLOCK_PAGES premapped
// pages are resident (untimed, as the host's registration), populating its
// page tables chunk by chunk, then reading the range through it. The
// previous alias goes first, untimed, so one alias is live.
class PopulatePremapped {
 public:
  PopulatePremapped() {
    _space = qv_register_space_tall(BLOCK_PAGES * PAGE, BLOCK_PAGES * PAGE, 0, QV_TALL_SPACE_MIRRORED);
    if (_space < 0) die("space");
    _base = register_alias();
    populate();
  }

  double run() {
    if (qv_munmap_aliases_tall(_space, uint64_t(1) << (_aliases - 1), 0) != 0) die("qv_munmap_aliases_tall");
    _base = register_alias();
    PhaseClock clock;
    clock.timed([&] {
      populate();
      read_every_small_page(_base, BLOCK_PAGES * PAGE);
    });
    return clock.seconds();
  }

 private:
  char* register_alias() {
    char* base = reserve(BLOCK_PAGES * PAGE);
    if (qv_register_alias_for_space_tall(_space, base, RW, QV_TALL_ALIAS_MULTI_PAGE) != _aliases) die("alias");
    _aliases++;
    return base;
  }
  void populate() {
    while (qv_populate_page_table_chunk_tall(_space, BLOCK_PAGES) > 0) {
    }
  }

  long _space;
  int _aliases = 0;
  char* _base = nullptr;
};

// Allocating a block of BLOCK_PAGES resident pages in a populating alias,
// reading it and freeing it.
class AllocatePopulated {
 public:
  AllocatePopulated() {
    char* base = reserve(64 * PAGE);
    _space = qv_register_space_tall(64 * PAGE, 0, 0, 0);
    const int flags = QV_TALL_ALIAS_MULTI_PAGE | QV_TALL_ALIAS_POPULATE;
    if (_space < 0 || qv_register_alias_for_space_tall(_space, base, RW, flags) != 0) die("populated space");
    run();  // the pages are resident from here on
  }

  double run() {
    PhaseClock clock;
    clock.timed([&] {
      const long addr = qv_mmap_within_space_tall(_space, 0, BLOCK_PAGES * PAGE, 1, 0);
      if (addr == -1) die("allocation");
      read_every_small_page(reinterpret_cast<char*>(addr), BLOCK_PAGES * PAGE);
      qv_munmap_from_space_tall(_space, reinterpret_cast<void*>(addr), BLOCK_PAGES * PAGE, 1, 0);
    });
    return clock.seconds();
  }

 private:
  long _space;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// ROUNDS paired rounds of `run`, the touch loop first in each; the row's time
// is the kernel's median, its counters the medians of both paths and the
// kernel-over-loop ratio of each round.
void paired_rounds(benchmark::State& state, const std::function<double()>& run) {
  std::vector<double> loop, kernel, ratio;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; round++) {
      PMEM_BackingStorage::set_kernel_population_enabled(false);
      loop.push_back(run());
      PMEM_BackingStorage::set_kernel_population_enabled(true);
      kernel.push_back(run());
      ratio.push_back(kernel.back() / loop.back());
    }
    state.SetIterationTime(median(kernel));
  }
  state.counters["loop_us_median"] = median(loop) * 1e6;
  state.counters["kernel_us_median"] = median(kernel) * 1e6;
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_median"] = median(ratio);
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["rounds"] = double(ratio.size());
  state.SetLabel("kernel vs loop, paired rounds");
}

template <typename Scenario>
void register_scenario(const char* name) {
  benchmark::RegisterBenchmark(name,
                               [](benchmark::State& state) {
                                 static Scenario scenario;
                                 paired_rounds(state, [] { return scenario.run(); });
                               })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  start_module();
  register_scenario<PretouchCommitted>("BM_PretouchCommittedThenRead");
  register_scenario<PopulatePremapped>("BM_PopulatePremappedThenRead");
  register_scenario<AllocatePopulated>("BM_AllocatePopulatedThenRead");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
