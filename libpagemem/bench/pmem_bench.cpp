// Costs of the physical memory manager against the raw system calls it
// wraps: page bookkeeping against one shared fixed mapping of a 2 MiB memfd
// page, zone commits against fallocate, and populating pages by the kernel
// against the touch loop doing the same work on pages in the same state.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "pmem/pmem.hpp"
#include "pmem/pmem_backingStorage.hpp"
#include "pmem/pmem_pageManager.hpp"
#include "utils/os.hpp"
#include "utils/page_geometry.hpp"

namespace {

constexpr uint64_t PAGE = page_size;
constexpr uint64_t total_pages = 4096;  // 8 GiB of address in the file, committed only as used
constexpr uint64_t commit_run = 16;

void die(const char* what) {
  perror(what);
  exit(1);
}

// The module's physical side: one block zone with 64 funded pages and an
// account that may hold them all, set up once for every benchmark.
void start_pmem() {
  static bool started = false;
  if (started) return;
  started = true;
  os::initialize();
  qv_tall_configuration_t config{};
  config.initial_committed_bytes = 64 * PAGE;
  config.max_committed_bytes = total_pages * PAGE;
  config.prefund = true;
  if (PMEM::initialize(&config) != 0) die("PMEM::initialize");
  if (PMEM::create_zone(0, 64, 64, true) != 0) die("create_zone");
  if (PMEM::initialize_or_modify_account(0, 64 * PAGE, false) != 0) die("account");
  if (PMEM::set_account_max(0, total_pages * PAGE) != 0) die("set_account_max");
}

char* reserve(uint64_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) die("reserve");
  return static_cast<char*>(p);
}

int committed_memfd(uint64_t bytes) {
  int fd = memfd_create("bench", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0 || fallocate(fd, 0, 0, static_cast<off_t>(bytes)) != 0)
    die("memfd");
  return fd;
}

// Baseline: one shared fixed mapping of a committed 2 MiB page and its unmap.
void BM_RawMapUnmap(benchmark::State& state) {
  int fd = committed_memfd(PAGE);
  char* at = reserve(PAGE);
  for (auto _ : state) {
    if (mmap(at, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != at) die("mmap");
    munmap(at, PAGE);
  }
  close(fd);
}
BENCHMARK(BM_RawMapUnmap);

// Allocate and free one funded page through the facade.
void BM_PmemAllocateFree(benchmark::State& state) {
  if (state.thread_index() == 0) start_pmem();
  for (auto _ : state) {
    int64_t page = PMEM::allocate_single_page(0);
    if (page < 0) {
      state.SkipWithError("allocation failed");
      break;
    }
    benchmark::DoNotOptimize(page);
    PMEM::free_pages(page, 1, 0);
  }
  state.SetLabel("vs:BM_RawMapUnmap");
}
BENCHMARK(BM_PmemAllocateFree)->Threads(1)->Threads(2)->UseRealTime();

// Baseline: fallocate of commit_run fresh 2 MiB blocks, each run further
// into the file as the zones below are (punched out again untimed).
void BM_RawFallocate(benchmark::State& state) {
  int fd = memfd_create("bench", MFD_CLOEXEC);
  off_t start = 0;
  for (auto _ : state) {
    for (uint64_t block = 0; block < commit_run; block++)
      if (fallocate(fd, 0, start + static_cast<off_t>(block * PAGE), static_cast<off_t>(PAGE)) != 0) die("fallocate");
    state.PauseTiming();
    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, static_cast<off_t>(commit_run * PAGE));
    start += static_cast<off_t>(commit_run * PAGE);
    state.ResumeTiming();
  }
  close(fd);
}
BENCHMARK(BM_RawFallocate)->Iterations(150);

// Committing commit_run pages by growing a fresh zone each time.
void BM_ZoneCommit(benchmark::State& state) {
  start_pmem();
  int64_t next_start = 64;
  for (auto _ : state) {
    state.PauseTiming();
    if (next_start + static_cast<int64_t>(commit_run) > static_cast<int64_t>(total_pages)) die("out of pages");
    int64_t zone = PMEM::create_zone(next_start, 0, commit_run, true);
    if (zone < 0) die("create_zone");
    state.ResumeTiming();
    uint64_t committed = 0;
    if (PMEM_PageManager::zone(static_cast<uint64_t>(zone))->commit_pages(commit_run, committed) != 0) die("commit");
    state.PauseTiming();
    PMEM_BackingStorage::uncommit_memory(static_cast<uint64_t>(next_start) * PAGE, commit_run * PAGE);
    while (PMEM::get_page_from_needs_pretouch_list() != -1) {
    }
    next_start += static_cast<int64_t>(commit_run);
    state.ResumeTiming();
  }
  state.SetLabel("vs:BM_RawFallocate/iterations:150");
}
BENCHMARK(BM_ZoneCommit)->Iterations(150);

// Populating pages of the backing file through a fresh mapping, by the
// kernel's population and by the touch loop, with the pages in the states the
// module meets: committed but never touched (fallocate gave them memory; the
// first touch clears them) or resident (touched through another mapping
// before; only page-table entries are missing). The "touch" rows fault an
// existing mapping in (pretouch, populating premapped ranges); the "map" rows
// time the mapping with it (map_region with populate, MAP_POPULATE). These
// rows time the call alone: the first access that follows can still cost
// more after the kernel's population (population_bench.cpp times the whole
// job, reads included).
enum class PageState { committed, resident };
enum class Population { touch, map };

constexpr uint64_t population_pages = 4;
constexpr uint64_t population_offset = (total_pages - 1 - population_pages) * PAGE;
constexpr uint64_t population_bytes = population_pages * PAGE;

// Untimed: gives the pages fresh memory and, for resident pages, touches them
// through a mapping of their own.
void prepare_pages(PageState pages) {
  uint64_t committed = 0;
  if (PMEM_BackingStorage::uncommit_memory(population_offset, population_bytes) != 0 ||
      PMEM_BackingStorage::commit_memory(population_offset, population_bytes, committed) != 0)
    die("commit");
  if (pages == PageState::committed) return;
  char* scratch = reserve(population_bytes);
  if (PMEM_BackingStorage::map_region(scratch, population_offset, population_bytes, PROT_READ, false) != 0 ||
      madvise(scratch, population_bytes, MADV_POPULATE_READ) != 0)
    die("scratch touch");
  munmap(scratch, population_bytes);
}

// The touch loop, or the kernel's population with the advice the module gives
// pages it takes for resident (read) or for untouched since their commit
// (write; populated mappings are made with MAP_POPULATE either way).
enum class Path { loop, kernel_read, kernel_write };

void populate(benchmark::State& state, PageState pages, Population how, Path path) {
  start_pmem();
  PMEM_BackingStorage::set_kernel_population_enabled(path != Path::loop);
  char* at = reserve(population_bytes);
  const bool map_timed = how == Population::map;
  for (auto _ : state) {
    state.PauseTiming();
    prepare_pages(pages);
    if (!map_timed &&
        PMEM_BackingStorage::map_region(at, population_offset, population_bytes, PROT_READ | PROT_WRITE, false) != 0)
      die("map_region");
    state.ResumeTiming();
    if (map_timed &&
        PMEM_BackingStorage::map_region(at, population_offset, population_bytes, PROT_READ | PROT_WRITE, true) != 0)
      die("map_region");
    if (!map_timed && PMEM_BackingStorage::touch_region_unsafe(at, population_bytes, path == Path::kernel_write) != 0)
      die("touch");
  }
  munmap(at, population_bytes);
  PMEM_BackingStorage::set_kernel_population_enabled(true);
}

struct PopulationCase {
  const char* name;
  PageState pages;
  Population how;
};

constexpr PopulationCase population_cases[] = {
    {"touch_committed", PageState::committed, Population::touch},
    {"touch_resident", PageState::resident, Population::touch},
    {"map_committed", PageState::committed, Population::map},
    {"map_resident", PageState::resident, Population::map},
};

void register_population(const std::string& name, const PopulationCase& c, Path path, const std::string& label) {
  benchmark::RegisterBenchmark(name.c_str(), [c, path, label](benchmark::State& state) {
    populate(state, c.pages, c.how, path);
    if (!label.empty()) state.SetLabel(label);
  })->Iterations(16);
}

// Each case as BM_PopulateByLoop/<case> and, labelled against it,
// BM_PopulateByKernel/<case> (mapping) or BM_PopulateByKernelRead/<case> and
// BM_PopulateByKernelWrite/<case> (faulting a mapping in).
const bool population_cases_registered = [] {
  for (const PopulationCase& c : population_cases) {
    const std::string loop = std::string("BM_PopulateByLoop/") + c.name;
    const std::string label = "vs:" + loop + "/iterations:16";
    register_population(loop, c, Path::loop, "");
    if (c.how == Population::map) {
      register_population(std::string("BM_PopulateByKernel/") + c.name, c, Path::kernel_read, label);
      continue;
    }
    register_population(std::string("BM_PopulateByKernelRead/") + c.name, c, Path::kernel_read, label);
    register_population(std::string("BM_PopulateByKernelWrite/") + c.name, c, Path::kernel_write, label);
  }
  return true;
}();

// Committing one block by a temporary mapping and a touch (explicit huge
// pages, aggressive transparent huge pages), by loop and by the kernel.
void commit_by_mapping(benchmark::State& state, bool kernel) {
  start_pmem();
  PMEM_BackingStorage::set_kernel_population_enabled(kernel);
  const uint64_t offset = (total_pages - 1) * PAGE;
  for (auto _ : state) {
    if (PMEM_BackingStorage::commit_memory_block_mmap(offset) != 0) die("commit_memory_block_mmap");
    state.PauseTiming();
    PMEM_BackingStorage::uncommit_memory(offset, PAGE);
    state.ResumeTiming();
  }
  PMEM_BackingStorage::set_kernel_population_enabled(true);
}

void BM_CommitByMappingLoop(benchmark::State& state) { commit_by_mapping(state, false); }
BENCHMARK(BM_CommitByMappingLoop);

void BM_CommitByMappingKernel(benchmark::State& state) {
  commit_by_mapping(state, true);
  state.SetLabel("vs:BM_CommitByMappingLoop");
}
BENCHMARK(BM_CommitByMappingKernel);

}  // namespace

BENCHMARK_MAIN();
