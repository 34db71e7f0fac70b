// The allocation workload the leak tracker is measured with: two threads
// allocate and free mixed small blocks from call stacks about eight frames
// deep, keeping a window of live blocks. It prints one JSON object with the
// workload's time and, when asked to track, the tracker's switch times and
// the resident size after enabling and after the workload.
// Usage: leak_workload plain|track [operations per thread]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <thread>

#include "leak/leak.hpp"

using qvprof::Leak;

namespace {

const int WINDOW = 4096;
const unsigned long SIZES[] = {16, 24, 32, 48, 64, 96, 128, 200, 256, 384, 512};

double now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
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
};

#define KEEP_FRAME() asm volatile("" ::: "memory")

// The innermost frame: replace one block of the window.
__attribute__((noinline)) void churn(Worker* w, long i) {
  w->state = w->state * 6364136223846793005ul + 1442695040888963407ul;
  unsigned long slot = (w->state >> 33) % WINDOW;
  free(w->window[slot]);
  w->window[slot] = malloc(SIZES[(w->state >> 20) % (sizeof SIZES / sizeof SIZES[0])] + (i & 7));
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

double run_workload(long operations) {
  Worker workers[2];
  for (int t = 0; t < 2; t++) {
    workers[t].state = 12345 + t;
    workers[t].operations = operations;
  }
  double start = now_ns();
  std::thread second([&] { run_worker(&workers[1]); });
  run_worker(&workers[0]);
  second.join();
  return now_ns() - start;
}

template <class F>
double timed(F f) {
  double start = now_ns();
  f();
  return now_ns() - start;
}

}  // namespace

int main(int argc, char** argv) {
  bool track = argc > 1 && strcmp(argv[1], "track") == 0;
  long operations = argc > 2 ? atol(argv[2]) : 1000000;
  if (!track) {
    printf("{\"workload_ns\": %.0f}\n", run_workload(operations));
    return 0;
  }
  double first_enable = timed([] { Leak::set_enabled(true); });
  if (!Leak::_enabled) {
    fprintf(stderr, "leak_workload: tracking could not be enabled (run it under libheaphook)\n");
    return 1;
  }
  long rss_enabled = resident_kib();
  double workload = run_workload(operations);
  long rss_after = resident_kib();
  unsigned long sites = Leak::_leak->site_count();
  double reset = timed([] { Leak::reset(); });
  double disable = timed([] { Leak::set_enabled(false); });
  double enable = timed([] { Leak::set_enabled(true); });
  Leak::set_enabled(false);
  printf(
      "{\"workload_ns\": %.0f, \"first_enable_ns\": %.0f, \"reset_ns\": %.0f, \"disable_ns\": %.0f, "
      "\"enable_ns\": %.0f, \"rss_enabled_kib\": %ld, \"rss_after_kib\": %ld, \"sites\": %lu}\n",
      workload, first_enable, reset, disable, enable, rss_enabled, rss_after, sites);
  return 0;
}
