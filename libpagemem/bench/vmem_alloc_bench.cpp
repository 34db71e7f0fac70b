// Cost of block allocation in spaces against the raw system calls the host
// would otherwise make in the same run, and of populating pages by the
// kernel against the touch loop doing the same work.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pmem/pmem_backingStorage.hpp"
#include "qv_tall.h"

namespace {

const uint64_t PAGE = uint64_t(2) << 20;
const int RW = PROT_READ | PROT_WRITE;
const uint64_t MAX_PAGES = 256;
const uint64_t TOUCH_PAGES = 8;  // pages populated, pretouched or allocated populated per iteration

void die(const char* what) {
  std::fprintf(stderr, "vmem_alloc_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

char* reserve(uint64_t len) {
  void* probe = mmap(nullptr, len + PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) die("mmap");
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<uint64_t>(probe) + PAGE - 1) & ~(PAGE - 1));
  munmap(probe, len + PAGE);
  if (qv_mreserve_tall(aligned, len, QV_TALL_RESERVE_UNTRACKED) != 0) die("qv_mreserve_tall");
  return aligned;
}

// The module as a host sets it up: accounts 1 and 2, a zone whose pages are
// all on its free list, and a zone that grows as accounts commit memory.
struct Module {
  Module() {
    qv_tall_configuration_t config{};
    config.initial_committed_bytes = 32 * PAGE;
    config.max_committed_bytes = MAX_PAGES * PAGE;
    if (qv_initialize_tall(&config) != 0) die("qv_initialize_tall");
    for (int account : {1, 2}) {
      if (qv_pmem_fund_account_tall(0, account, int64_t(96 * PAGE)) != 0) die("fund");
      if (qv_pmem_set_account_maximum_tall(0, account, int64_t(MAX_PAGES * PAGE)) != 0) die("account maximum");
    }
    const uint64_t half = MAX_PAGES / 2 * PAGE;
    if (qv_create_pzone_tall(0, half, half, 1) < 0) die("zone");
    if (qv_create_pzone_tall(half, 0, half, 1) < 0) die("growing zone");
  }

  long space(uint64_t pages, uint64_t premapped, int flags, int aliases, char** bases, uint64_t cache = 0) {
    const long id = qv_register_space_tall(pages * PAGE, premapped * PAGE, cache * PAGE, flags);
    if (id < 0) die("qv_register_space_tall");
    for (int i = 0; i < aliases; i++) {
      bases[i] = reserve(pages * PAGE);
      if (qv_register_alias_for_space_tall(id, bases[i], RW, QV_TALL_ALIAS_MULTI_PAGE) != i) die("alias");
    }
    return id;
  }
};

Module& module() {
  static Module m;
  return m;
}

// A 2 MiB page of its own memfd, as raw mappings would use.
struct RawPage {
  RawPage() {
    fd = memfd_create("raw_page", 0);
    if (fd < 0 || ftruncate(fd, PAGE) != 0) die("memfd");
    addr = reserve(2 * PAGE);
  }
  void map(char* at) {
    if (mmap(at, PAGE, RW, MAP_SHARED | MAP_FIXED, fd, 0) != at) die("mmap");
  }
  int fd;
  char* addr;
};

void BM_RawMapUnmap(benchmark::State& state) {
  static RawPage raw;
  for (auto _ : state) {
    raw.map(raw.addr);
    munmap(raw.addr, PAGE);
  }
}
BENCHMARK(BM_RawMapUnmap);

void BM_RawMapUnmapTwice(benchmark::State& state) {
  static RawPage raw;
  for (auto _ : state) {
    raw.map(raw.addr);
    raw.map(raw.addr + PAGE);
    munmap(raw.addr, 2 * PAGE);
  }
}
BENCHMARK(BM_RawMapUnmapTwice);

void alloc_free_loop(benchmark::State& state, long space, int account) {
  for (auto _ : state) {
    const long addr = qv_mmap_within_space_tall(space, 0, PAGE, account, 0);
    if (addr == -1) {
      state.SkipWithError("allocation failed");
      break;
    }
    qv_munmap_from_space_tall(space, reinterpret_cast<void*>(addr), PAGE, account, 0);
  }
}

void BM_PlainSpaceAllocFree(benchmark::State& state) {
  static char* alias[1];
  static const long space = module().space(64, 0, 0, 1, alias);
  alloc_free_loop(state, space, 1);
  state.SetLabel("vs:BM_RawMapUnmap");
}
BENCHMARK(BM_PlainSpaceAllocFree);

void BM_CachedSpaceAllocFree(benchmark::State& state) {
  static char* alias[1];
  static const long space = module().space(64, 0, QV_TALL_SPACE_CACHED, 1, alias, 8);
  alloc_free_loop(state, space, 2);
  state.SetLabel("vs:BM_RawMapUnmap");
}
BENCHMARK(BM_CachedSpaceAllocFree);

void BM_MirroredAllocFree(benchmark::State& state) {
  static char* alias[2];
  static const long space = module().space(64, 0, QV_TALL_SPACE_MIRRORED, 2, alias);
  alloc_free_loop(state, space, 1);
  state.SetLabel("vs:BM_RawMapUnmapTwice");
}
BENCHMARK(BM_MirroredAllocFree);

// Threads allocating in one space: a ratio near 1 to the one-thread run
// means the second thread costs nothing extra per allocation.
void BM_SharedSpaceAllocFree(benchmark::State& state) {
  static char* alias[1];
  static const long space = module().space(128, 0, 0, 1, alias);
  alloc_free_loop(state, space, 1);
  if (state.threads() > 1) state.SetLabel("vs:BM_SharedSpaceAllocFree/real_time/threads:1");
}
BENCHMARK(BM_SharedSpaceAllocFree)->UseRealTime()->Threads(1)->Threads(2);

// The module's population, once by the kernel's population and once by the
// touch loop (the backing storage's switch), on the same pages in the same
// state; each kernel row is labelled against its loop row.
class PopulationRun {
 public:
  PopulationRun(benchmark::State& state, bool kernel, const char* loop_name)
      : _state(state), _kernel(kernel), _loop_name(loop_name) {
    PMEM_BackingStorage::set_kernel_population_enabled(kernel);
  }
  ~PopulationRun() {
    PMEM_BackingStorage::set_kernel_population_enabled(true);
    if (_kernel) _state.SetLabel(std::string("vs:") + _loop_name);
  }

 private:
  benchmark::State& _state;
  bool _kernel;
  const char* _loop_name;
};

// A fresh alias of the space: its premapped range is mapped but not yet in
// its page tables.
void register_fresh_alias(long space, int alias) {
  char* base = reserve(TOUCH_PAGES * PAGE);
  if (qv_register_alias_for_space_tall(space, base, RW, QV_TALL_ALIAS_MULTI_PAGE) != alias) die("alias");
}

void populate_pending_aliases(long space) {
  while (qv_populate_page_table_chunk_tall(space, TOUCH_PAGES) > 0) {
  }
}

// Populating the premapped range of a fresh alias, chunk by chunk. The pages
// are resident: a first alias populated untimed touched them, as the first
// registration does for every later one.
void populate_premapped(benchmark::State& state, bool kernel) {
  const long space = qv_register_space_tall(TOUCH_PAGES * PAGE, TOUCH_PAGES * PAGE, 0, QV_TALL_SPACE_MIRRORED);
  if (space < 0) die("space");
  int aliases = 0;
  register_fresh_alias(space, aliases++);
  populate_pending_aliases(space);
  PopulationRun run(state, kernel, "BM_PopulatePremappedByLoop/iterations:16");
  const int64_t populated_before = qv_get_total_populated_size_tall();
  for (auto _ : state) {
    state.PauseTiming();
    qv_munmap_aliases_tall(space, uint64_t(1) << (aliases - 1), 0);
    register_fresh_alias(space, aliases++);
    state.ResumeTiming();
    populate_pending_aliases(space);
  }
  const double populated = double(qv_get_total_populated_size_tall() - populated_before) / double(PAGE);
  state.counters["pages_populated"] = benchmark::Counter(populated, benchmark::Counter::kAvgIterations);
  qv_unregister_space_tall(space);  // its aliases are gone; later pretouches must not count them
}

// Pages committed for an account wait on the pretouch list; pretouch faults
// them in through both aliases of a mirrored space: the first alias finds
// them committed but never touched, the second resident. Each iteration
// commits TOUCH_PAGES pages (growing a zone or taking back the pages given
// back before) and gives them back once touched.
void pretouch_committed(benchmark::State& state, bool kernel) {
  static char* alias[2];
  static const long space = module().space(MAX_PAGES, MAX_PAGES, QV_TALL_SPACE_MIRRORED, 2, alias);
  (void)space;
  // Pages committed by the allocations of earlier benchmarks wait too.
  while (qv_pretouch_committed_pages_tall(1024, nullptr) > 0) {
  }
  PopulationRun run(state, kernel, "BM_PretouchCommittedByLoop/iterations:16");
  unsigned long total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (qv_pmem_fund_account_tall(0, 1, int64_t(TOUCH_PAGES * PAGE)) != 0) die("commit");
    state.ResumeTiming();
    unsigned long touched = 0;
    do {
      touched = 0;
      qv_pretouch_committed_pages_tall(2 * TOUCH_PAGES, &touched);
      total += touched;
    } while (touched > 0);
    state.PauseTiming();
    if (qv_pmem_fund_account_tall(0, 1, -int64_t(TOUCH_PAGES * PAGE)) != 0) die("uncommit");
    state.ResumeTiming();
  }
  state.counters["alias_pages_touched"] = benchmark::Counter(double(total), benchmark::Counter::kAvgIterations);
}

void allocate_and_free(long space) {
  const long addr = qv_mmap_within_space_tall(space, 0, TOUCH_PAGES * PAGE, 1, 0);
  if (addr == -1) die("allocation");
  qv_munmap_from_space_tall(space, reinterpret_cast<void*>(addr), TOUCH_PAGES * PAGE, 1, 0);
}

// Allocating a block in an alias whose mappings are populated, and freeing
// it: the block's pages are resident (an untimed first allocation touched
// them), only this mapping of them is new.
void allocate_populated(benchmark::State& state, bool kernel) {
  static char* base = reserve(64 * PAGE);
  static const long space = [] {
    const long id = qv_register_space_tall(64 * PAGE, 0, 0, 0);
    const int flags = QV_TALL_ALIAS_MULTI_PAGE | QV_TALL_ALIAS_POPULATE;
    if (id < 0 || qv_register_alias_for_space_tall(id, base, RW, flags) != 0) die("populated space");
    return id;
  }();
  allocate_and_free(space);
  PopulationRun run(state, kernel, "BM_AllocatePopulatedByLoop/iterations:16");
  for (auto _ : state) allocate_and_free(space);
}

}  // namespace

int main(int argc, char** argv) {
  module();
  struct Population {
    const char* name;
    void (*run)(benchmark::State&, bool);
  };
  for (Population p :
       {Population{"BM_PopulatePremapped", populate_premapped}, Population{"BM_PretouchCommitted", pretouch_committed},
        Population{"BM_AllocatePopulated", allocate_populated}}) {
    for (bool kernel : {false, true}) {
      const std::string name = std::string(p.name) + (kernel ? "ByKernel" : "ByLoop");
      benchmark::RegisterBenchmark(name.c_str(), [p, kernel](benchmark::State& state) {
        p.run(state, kernel);
      })->Iterations(16);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
