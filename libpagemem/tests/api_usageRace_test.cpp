// Account usage read while another thread allocates and frees through a page
// cache: the account's figures and the cache's must come from one moment.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>

#include "vmem_fixture.hpp"

namespace vmem_test {
namespace {

const int ROUNDS = 20000;

// Keeps the calling thread on one processor. Two threads kept on the same
// one take turns at arbitrary points of each other's work, which is what a
// loaded machine does to them now and then.
void share_processor(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

int first_allowed_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

using UsageRaceTest = PagememTest;

TEST_F(UsageRaceTest, AccountUsageReadWhileBlocksAreCachedTakenAndFlushed) {
  // Account 2 holds 8 pages: caching blocks of 1..3 pages leaves too little
  // for a 4-page block, so the cache is flushed now and then as well.
  make_account(2, 8);
  make_zone(0, max_pages);
  char* alias[1];
  const long space = make_space(32, 0, QV_TALL_SPACE_CACHED, 1, alias, 0, 4);

  const int cpu = first_allowed_processor();
  share_processor(cpu);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread worker([&] {
    share_processor(cpu);
    for (int i = 0; i < ROUNDS; i++) {
      const uint64_t len = (1 + i % 4) * PAGE;
      const long addr = qv_mmap_within_space_tall(space, 0, len, 2, 0);
      if (addr == -1 || qv_munmap_from_space_tall(space, reinterpret_cast<void*>(addr), len, 2, 0) != 0) {
        failures++;
      }
    }
    done = true;
  });

  int reads = 0;
  int torn = 0;
  while (!done || reads == 0) {
    const account_usage_t u = usage(2);
    if (u.balance + u.allocated != u.fund || u.allocated > u.fund) torn++;
    reads++;
  }
  worker.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, torn) << "of " << reads << " reads";

  // At rest every cached page counts as balance again.
  const account_usage_t rest = usage(2);
  EXPECT_EQ(0u, rest.allocated);
  EXPECT_EQ(rest.fund, rest.balance);
}

}  // namespace
}  // namespace vmem_test
