// The allocation workloads the leak tracker is measured with, run by
// bench/leak.bench.sh. "window": each thread allocates and frees mixed small
// blocks from call stacks about eight frames deep, keeping a window of live
// blocks. "pairs": each thread does malloc/free pairs of 16-256 bytes at a
// depth of eight frames. It prints one JSON object with the workload's wall
// and CPU time and, when it tracks, the tracker's switch times, the first
// report's time and the resident sizes.
// Usage: leak_workload plain|track|sample=N [operations per thread] [threads] [window|pairs]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <thread>
#include <vector>

#ifndef LEAK_WORKLOAD_UNTRACKED
#include "leak/leak.hpp"
#define LEAK_TEST_OWN_WALKER  // the host's walker
#include "leak_test_support.hpp"
#endif

namespace {

const int WINDOW = 4096;
const unsigned long SIZES[] = {16, 24, 32, 48, 64, 96, 128, 200, 256, 384, 512};

double now_ns(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

long resident_kib() {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, status) != nullptr)
    if (strncmp(line, "VmRSS:", 6) == 0) kib = atol(line + 6);
  fclose(status);
  return kib;
}

struct Worker {
  void* window[WINDOW] = {};
  unsigned long state;
  long operations;
  bool pairs;
};

#define KEEP_FRAME() asm volatile("" ::: "memory")

// The innermost frame: replace one block of the window, or allocate and
// free one block.
__attribute__((noinline)) void churn(Worker* w, long i) {
  w->state = w->state * 6364136223846793005ul + 1442695040888963407ul;
  if (w->pairs) {
    void* volatile block = malloc(16 + (w->state >> 33) % 241);
    free(block);
  } else {
    unsigned long slot = (w->state >> 33) % WINDOW;
    free(w->window[slot]);
    w->window[slot] = malloc(SIZES[(w->state >> 20) % (sizeof SIZES / sizeof SIZES[0])] + (i & 7));
  }
  KEEP_FRAME();
}

// Several call paths of depth five above churn, chosen by the loop index.
__attribute__((noinline)) void depth(Worker* w, long i, int level) {
  if (level == 0)
    churn(w, i);
  else if ((i >> level) & 1)
    depth(w, i, level - 1);
  else
    depth(w, i + 1, level - 1);  // a second call site, not merged with the first
  KEEP_FRAME();
}

__attribute__((noinline)) void run_worker(Worker* w) {
  for (long i = 0; i < w->operations; i++) depth(w, i, 5);
  for (void*& block : w->window) {
    free(block);
    block = nullptr;
  }
  KEEP_FRAME();
}

struct Times {
  double wall, cpu;
};

Times run_workload(long operations, int threads, bool pairs) {
  std::vector<Worker> workers(threads);
  for (int t = 0; t < threads; t++) {
    workers[t].state = 12345 + t;
    workers[t].operations = operations;
    workers[t].pairs = pairs;
  }
  Times start = {now_ns(CLOCK_MONOTONIC), now_ns(CLOCK_PROCESS_CPUTIME_ID)};
  std::vector<std::thread> others;
  for (int t = 1; t < threads; t++) others.emplace_back([&, t] { run_worker(&workers[t]); });
  run_worker(&workers[0]);
  for (std::thread& other : others) other.join();
  return {now_ns(CLOCK_MONOTONIC) - start.wall, now_ns(CLOCK_PROCESS_CPUTIME_ID) - start.cpu};
}

template <class F>
double timed(F f) {
  double start = now_ns(CLOCK_MONOTONIC);
  f();
  return now_ns(CLOCK_MONOTONIC) - start;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "plain";
  long operations = argc > 2 ? atol(argv[2]) : 1000000;
  int threads = argc > 3 ? atoi(argv[3]) : 2;
  bool pairs = argc > 4 && strcmp(argv[4], "pairs") == 0;
  if (threads < 1 || threads > 64 || operations < 0) return 2;
  if (strcmp(mode, "plain") == 0) {
    Times times = run_workload(operations, threads, pairs);
    printf("{\"workload_ns\": %.0f, \"cpu_ns\": %.0f}\n", times.wall, times.cpu);
    return 0;
  }
#ifdef LEAK_WORKLOAD_UNTRACKED
  return 2;
#else
  using qvprof::Leak;
  if (strncmp(mode, "sample=", 7) == 0)
    Leak::set_sample_bytes(strtoul(mode + 7, nullptr, 10));
  else if (strcmp(mode, "track") != 0)
    return 2;
  double first_enable = timed([] { Leak::set_enabled(true); });
  if (!Leak::_enabled) {
    fprintf(stderr, "leak_workload: tracking could not be enabled (run it under libheaphook)\n");
    return 1;
  }
  long rss_enabled = resident_kib();
  Times times = run_workload(operations, threads, pairs);
  long rss_after = resident_kib();
  unsigned long sites = Leak::_leak->site_count();
  double first_report = timed([] {
    leak_test::TextResponse page("/leak/sites");
    Leak::_leak->sites_to_xml(&page, Leak::TYPE_ALL, 0, 0, 1, 100);
  });
  long rss_report = resident_kib();
  double reset = timed([] { Leak::reset(); });
  double disable = timed([] { Leak::set_enabled(false); });
  double enable = timed([] { Leak::set_enabled(true); });
  Leak::set_enabled(false);
  printf(
      "{\"workload_ns\": %.0f, \"cpu_ns\": %.0f, \"first_enable_ns\": %.0f, \"first_report_ns\": %.0f, "
      "\"reset_ns\": %.0f, \"disable_ns\": %.0f, \"enable_ns\": %.0f, \"rss_enabled_kib\": %ld, "
      "\"rss_after_kib\": %ld, \"rss_report_kib\": %ld, \"sites\": %lu}\n",
      times.wall, times.cpu, first_enable, first_report, reset, disable, enable, rss_enabled, rss_after, rss_report,
      sites);
  return 0;
#endif
}
