// malloc/free pairs as the interposers see them. The same program runs under
// each configuration (plain C library, libheaphook with and without a hook or
// the sanitizer, libtrackhook, the C library's own malloc checking); with
// BENCH_TRIVIAL_HOOKS=1 it registers counting hooks with libheaphook.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>

#include "qv_syshooks.h"

namespace {

size_t hook_calls;
void count_malloc(size_t, void*) { hook_calls++; }
void count_free(void*) { hook_calls++; }

void register_trivial_hooks() {
  const char* wanted = std::getenv("BENCH_TRIVIAL_HOOKS");
  if (!wanted || wanted[0] != '1') return;
  auto malloc_hook = QV_SYSHOOKS_LOOKUP(register_malloc_hook);
  auto free_hook = QV_SYSHOOKS_LOOKUP(register_free_hook);
  if (!malloc_hook || !free_hook) std::abort();
  malloc_hook(count_malloc);
  free_hook(count_free);
}

// Sizes a program's small objects typically have, visited in a fixed mix.
constexpr size_t kSmallSizes[] = {16, 24, 32, 48, 64, 40, 96, 128, 200, 256, 24, 384, 512, 72, 1000, 8};

void mixed_small(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    void* block = std::malloc(kSmallSizes[i++ % 16]);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}
BENCHMARK(mixed_small);

// Above the sanitizer's default threshold of one page: a guarded mapping each.
void large_block(benchmark::State& state) {
  for (auto _ : state) {
    auto* block = static_cast<char*>(std::malloc(20000));
    block[0] = 1;
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}
BENCHMARK(large_block);

// What the sanitizer's large blocks are made of: one anonymous mapping of
// the same span (block, two guards), touched once and unmapped.
void mapping_cycle(benchmark::State& state) {
  for (auto _ : state) {
    auto* span =
        static_cast<char*>(mmap(nullptr, 7 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    span[4096] = 1;
    munmap(span, 7 * 4096);
  }
}
BENCHMARK(mapping_cycle);

}  // namespace

int main(int argc, char** argv) {
  register_trivial_hooks();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
