// Cost of one stack walk as the leak hooks will make it (from a frame ten
// calls deep, up to 20 frames), against the C library's backtrace().
#include <benchmark/benchmark.h>
#include <execinfo.h>

#include "host.hpp"

namespace {

constexpr int FRAMES = 20;

template <typename Walk>
__attribute__((noinline)) int nested(int depth, Walk& walk) {
  if (depth == 0) return walk();
  int result = nested(depth - 1, walk);
  benchmark::DoNotOptimize(result);
  return result;
}

void BM_LibcBacktrace(benchmark::State& state) {
  void* frames[FRAMES];
  auto walk = [&] { return backtrace(frames, FRAMES); };
  for (auto _ : state) benchmark::DoNotOptimize(nested(10, walk));
}
BENCHMARK(BM_LibcBacktrace);

void BM_HostWalker(benchmark::State& state) {
  void* frames[FRAMES];
  auto walk = [&] {
    long fp = reinterpret_cast<long>(__builtin_frame_address(0));
    long pc = reinterpret_cast<long>(__builtin_return_address(0));
    return get_backtrace_callback()(pc, fp + 2, fp, FRAMES, frames);
  };
  for (auto _ : state) benchmark::DoNotOptimize(nested(10, walk));
  state.SetLabel("vs:BM_LibcBacktrace");
}
BENCHMARK(BM_HostWalker);

}  // namespace

BENCHMARK_MAIN();
