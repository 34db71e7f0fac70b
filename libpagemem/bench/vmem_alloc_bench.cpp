// Cost of block allocation in spaces against the raw system calls the host
// would otherwise make in the same run (population end to end is in
// population_bench.cpp).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include "qv_tall.h"
#include "space_bench_support.hpp"

namespace {

using space_bench::die;
using space_bench::PAGE;
using space_bench::reserve;
using space_bench::RW;

const uint64_t MAX_PAGES = 256;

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

}  // namespace

int main(int argc, char** argv) {
  module();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
