// Cost of block allocation in spaces and of populating pages, each against
// the raw system calls the host would otherwise make in the same run.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv_tall.h"

namespace {

const uint64_t PAGE = uint64_t(2) << 20;
const uint64_t SMALL_PAGE = 4096;
const int RW = PROT_READ | PROT_WRITE;
const uint64_t MAX_PAGES = 256;
const uint64_t TOUCH_PAGES = 16;  // pages populated or pretouched per iteration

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

void touch_pages(char* base, uint64_t pages) {
  for (uint64_t off = 0; off < pages * PAGE; off += SMALL_PAGE) {
    benchmark::DoNotOptimize(*reinterpret_cast<volatile char*>(base + off));
  }
}

// Every iteration registers a fresh alias, whose premapped range is mapped
// but not yet in the page tables, and populates it.
void BM_PopulatePremapped(benchmark::State& state) {
  static long space = qv_register_space_tall(TOUCH_PAGES * PAGE, TOUCH_PAGES * PAGE, 0, QV_TALL_SPACE_MIRRORED);
  int aliases = 0;
  for (auto _ : state) {
    state.PauseTiming();
    char* base = reserve(TOUCH_PAGES * PAGE);
    if (aliases++ == 32 || qv_register_alias_for_space_tall(space, base, RW, 1) < 0) die("alias");
    state.ResumeTiming();
    while (qv_populate_page_table_chunk_tall(space, TOUCH_PAGES) > 0) {
    }
    state.PauseTiming();
    qv_munmap_aliases_tall(space, uint64_t(1) << (aliases - 1), 0);
    state.ResumeTiming();
  }
  qv_unregister_space_tall(space);  // its aliases are gone; later pretouches must not count them
  state.SetLabel("vs:BM_TouchLoop/iterations:32");
}

void BM_TouchLoop(benchmark::State& state) {
  const int fd = static_cast<int>(qv_pmem_backing_storage_fd_tall());
  for (auto _ : state) {
    state.PauseTiming();
    char* base = static_cast<char*>(mmap(nullptr, TOUCH_PAGES * PAGE, RW, MAP_SHARED, fd, 0));
    if (base == MAP_FAILED) die("mmap");
    state.ResumeTiming();
    touch_pages(base, TOUCH_PAGES);
    state.PauseTiming();
    munmap(base, TOUCH_PAGES * PAGE);
    state.ResumeTiming();
  }
}

// Pages committed for an account wait on the pretouch list; pretouch faults
// them in through both aliases of a mirrored space. Each iteration commits
// 16 pages (growing a zone or taking back the pages given back before) and
// gives them back once touched.
void BM_PretouchCommitted(benchmark::State& state) {
  static char* alias[2];
  static const long space = module().space(MAX_PAGES, MAX_PAGES, QV_TALL_SPACE_MIRRORED, 2, alias);
  (void)space;
  // Pages committed by the allocations of earlier benchmarks wait too.
  while (qv_pretouch_committed_pages_tall(1024, nullptr) > 0) {
  }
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
  state.SetLabel("vs:BM_TouchLoopTwoAliases/iterations:32");
}

void BM_TouchLoopTwoAliases(benchmark::State& state) {
  const int fd = static_cast<int>(qv_pmem_backing_storage_fd_tall());
  for (auto _ : state) {
    state.PauseTiming();
    char* a = static_cast<char*>(mmap(nullptr, TOUCH_PAGES * PAGE, RW, MAP_SHARED, fd, 0));
    char* b = static_cast<char*>(mmap(nullptr, TOUCH_PAGES * PAGE, RW, MAP_SHARED, fd, 0));
    if (a == MAP_FAILED || b == MAP_FAILED) die("mmap");
    state.ResumeTiming();
    touch_pages(a, TOUCH_PAGES);
    touch_pages(b, TOUCH_PAGES);
    state.PauseTiming();
    munmap(a, TOUCH_PAGES * PAGE);
    munmap(b, TOUCH_PAGES * PAGE);
    state.ResumeTiming();
  }
}

} // namespace

int main(int argc, char** argv) {
  module();
  benchmark::RegisterBenchmark("BM_TouchLoop", BM_TouchLoop)->Iterations(32);
  benchmark::RegisterBenchmark("BM_PopulatePremapped", BM_PopulatePremapped)->Iterations(32);
  benchmark::RegisterBenchmark("BM_TouchLoopTwoAliases", BM_TouchLoopTwoAliases)->Iterations(32);
  benchmark::RegisterBenchmark("BM_PretouchCommitted", BM_PretouchCommitted)->Iterations(32);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
