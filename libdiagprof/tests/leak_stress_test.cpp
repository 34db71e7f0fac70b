// Several threads allocate and free through the tracker's hooks from one
// shared pool of addresses, so a freed address is often handed out again
// before its free is recorded, while reports are read and the table is
// reset. Half the frees are reported while the block is still held, as the
// interposer's free hook does, and race with the late ones. Right after each reset under load the table must be empty,
// and afterwards every site must account exactly for its thread's blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "leak/leak.hpp"
#include "leak/leak_threads.hpp"
#include "leak_test_support.hpp"

using qvprof::Leak;
using qvprof::LeakSite;

namespace {

const int WORKERS = 4;
const int OPERATIONS = 10000;

// A stand-in allocator: addresses go back to the pool before a late free is
// reported, as the interposer reports a realloc's free of the old block
// after the real one (marked until reported, as the interposer does), and
// after a held free is reported.
class Pool {
 public:
  // With shared homes, groups of eight addresses share a home slot in the
  // record table, so records of one address land before and after each
  // other's tombstones; otherwise every address has a home of its own, no
  // record is ever pushed from it, and the hooks' short way is open.
  explicit Pool(bool shared_homes) {
    for (unsigned long group = 0; group < 64; group++) {
      unsigned long address = 0x7d0000000000ul + group * 64 * 8;
      for (int i = 0; i < 8; i++) {
        _free.push_back(address);
        address = shared_homes ? leak_test::same_home(address) : address + 64;
      }
    }
  }
  unsigned long take() {
    std::lock_guard<std::mutex> hold(_mutex);
    if (_free.empty()) return 0;
    unsigned long address = _free.back();
    _free.pop_back();
    return address;
  }
  void give(unsigned long address) {
    std::lock_guard<std::mutex> hold(_mutex);
    _free.push_back(address);  // the latest free is handed out first
  }

 private:
  std::mutex _mutex;
  std::vector<unsigned long> _free;
};

struct Worker {
  int index;
  std::vector<unsigned long> held;

  unsigned long size() const { return 8ul * (index + 1); }
  void run(Pool& pool, int operations) {
    leak_test::script({0x1000ul * (index + 1), 0x100});
    leak_test::yield_in_walk = true;
    std::minstd_rand random(index + 1);
    // Odd workers go through the entry points the interposer calls, which
    // take their own short way whenever they can; the others take the
    // general one.
    const bool hook_steps = index % 2 == 1;
    for (int i = 0; i < operations; i++) {
      if (held.empty() || random() % 2 == 0) {
        unsigned long address = pool.take();
        if (address == 0) continue;
        if (hook_steps)
          qvprof_leak_malloc(size(), reinterpret_cast<void*>(address));
        else
          Leak::malloc(size(), reinterpret_cast<void*>(address), 1, 1);
        held.push_back(address);
      } else {
        size_t at = random() % held.size();
        unsigned long address = held[at];
        void* block = reinterpret_cast<void*>(address);
        held.erase(held.begin() + static_cast<long>(at));
        if (random() % 2 == 0) {
          if (hook_steps)
            qvprof_leak_free_held(block);
          else
            Leak::free_held(block);
          pool.give(address);
          continue;
        }
        Leak::mark_late_free(block);
        pool.give(address);
        if (i % 4 == 0) std::this_thread::yield();  // widens the window before the free is recorded
        Leak::free(block, 1, 1);
        Leak::unmark_late_free(block);
      }
    }
  }
};

// A full barrier, as the tracker's own switch: the wait for hooks that
// follows must not read a hook's mark before this store is visible, or a
// hook that marked itself could still see tracking on and record into the
// table being cleared. The exact hooks' word follows, as it does the switch.
void set_recording(bool on) {
  __atomic_store_n(&Leak::_enabled, on, __ATOMIC_SEQ_CST);
  Leak::update_exact_table();
}

// Counts any thread still has after a clear.
unsigned long stray_counts() {
  unsigned long stray = 0;
  for (const qvprof::LeakThread* thread = qvprof::LeakThread::first(); thread != nullptr; thread = thread->next)
    for (const qvprof::LeakCounts* chunk : thread->chunks)
      if (chunk != nullptr)
        for (unsigned long i = 0; i < qvprof::LeakThread::CHUNK_SITES; i++)
          stray += chunk[i].alloc_count + chunk[i].dealloc_count;
  return stray;
}

// What a reset does to the table, without an interposer to re-register.
// Hooks that saw tracking on have finished before the clear, so nothing
// lands in the cleared table while tracking is off, however busy the
// workers are.
void reset_table(Leak* table) {
  qvprof::MutexLocker hold(Leak::_lock);
  set_recording(false);
  qvprof::leak_wait_for_hooks();
  table->clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // longer than a walk sleeps
  EXPECT_EQ(table->site_count(), 0ul);
  EXPECT_EQ(table->dealloc_misses(Leak::TYPE_MALLOC), 0ul);
  EXPECT_EQ(stray_counts(), 0ul);
  set_recording(true);
}

void run_workers(Pool& pool, std::vector<Worker>& workers, bool resets, Leak* table) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      leak_test::TextResponse xml, text;
      table->sites_to_xml(&xml, Leak::TYPE_ALL, 1, 0, 1, 2147483646);
      table->sites_to_txt(&text, Leak::TYPE_MALLOC, 0, 3);
      if (!resets) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // recording under load
      reset_table(table);
    }
  });
  std::vector<std::thread> threads;
  for (Worker& worker : workers) threads.emplace_back([&] { worker.run(pool, OPERATIONS); });
  for (auto& thread : threads) thread.join();
  done = true;
  reader.join();
}

class LeakStressTest : public ::testing::TestWithParam<bool> {};

TEST_P(LeakStressTest, SitesAccountForEachThreadsBlocksAfterResetsAndReports) {
  ASSERT_TRUE(Leak::set_rpc_cnt(8));
  Leak* table = leak_test::start_recording();
  Pool pool(GetParam());
  std::vector<Worker> workers;
  for (int i = 0; i < WORKERS; i++) workers.push_back({i, {}});

  run_workers(pool, workers, true, table);  // anything goes while resetting
  reset_table(table);                       // quiescent: a clean table
  for (Worker& worker : workers) {          // the blocks they still hold, as if allocated now
    leak_test::script({0x1000ul * (worker.index + 1), 0x100});
    for (unsigned long address : worker.held) Leak::malloc(worker.size(), reinterpret_cast<void*>(address), 1, 1);
  }
  run_workers(pool, workers, false, table);

  unsigned long sites = 0;
  for (unsigned long i = 0; i < Leak::SITE_SLOTS; i++) sites += table->site_at(i) != nullptr;
  EXPECT_EQ(sites, static_cast<unsigned long>(WORKERS));
  EXPECT_EQ(table->dealloc_misses(Leak::TYPE_MALLOC), 0ul);
  for (const Worker& worker : workers) {
    const LeakSite* site = nullptr;
    for (unsigned long i = 0; i < Leak::SITE_SLOTS && site == nullptr; i++) {
      const LeakSite* candidate = table->site_at(i);
      if (candidate != nullptr && candidate->frames[0] == 0x1000ul * (worker.index + 1)) site = candidate;
    }
    ASSERT_NE(site, nullptr) << worker.index;
    unsigned long bytes;
    LeakSite counted = table->figures(site);
    EXPECT_EQ(counted.alloc_count - counted.dealloc_count, worker.held.size()) << worker.index;
    EXPECT_EQ(leak_test::live_records(table, site, &bytes), worker.held.size()) << worker.index;
    EXPECT_EQ(counted.alloc_bytes - counted.dealloc_bytes, bytes) << worker.index;
    EXPECT_EQ(bytes, worker.held.size() * worker.size()) << worker.index;
  }
  leak_test::stop_recording();
}

INSTANTIATE_TEST_SUITE_P(Homes, LeakStressTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Shared" : "OwnEach"; });

// The hardest case for a held free: an address whose earlier block was
// never recorded (allocated before tracking began) goes back in a realloc,
// and its late free is still on its way when the address is handed out,
// recorded and freed again. Whichever free comes first takes the record;
// the other finds none. Each block is counted freed once.
TEST(LeakStress, HeldAndLateFreesOfOneAddressCountEachBlockOnce) {
  ASSERT_TRUE(Leak::set_rpc_cnt(8));
  Leak* table = leak_test::start_recording();
  void* const block = reinterpret_cast<void*>(0x7d1000000040ul);
  const int rounds = 20000;
  std::atomic<int> holder{0};  // 0: the resizing thread, 1: the one handed the address
  std::thread resizing([&] {
    for (int i = 0; i < rounds; i++) {
      while (holder.load() != 0) __builtin_ia32_pause();
      Leak::mark_late_free(block);
      holder.store(1);                                                   // the real realloc gave the block back
      for (int spin = 0; spin < i % 64; spin++) __builtin_ia32_pause();  // a window of varying width
      Leak::free(block, 1, 1);
      Leak::unmark_late_free(block);
    }
  });
  leak_test::script({0x9200, 0x100});
  for (int i = 0; i < rounds; i++) {
    while (holder.load() != 1) __builtin_ia32_pause();
    Leak::malloc(16, block, 1, 1);
    Leak::free_held(block);
    holder.store(0);
  }
  resizing.join();
  const LeakSite* site = table->current_site(Leak::TYPE_MALLOC, 1, 1);
  LeakSite counted = table->figures(site);
  EXPECT_EQ(counted.alloc_count, static_cast<unsigned long>(rounds));
  EXPECT_EQ(counted.dealloc_count, static_cast<unsigned long>(rounds));
  EXPECT_EQ(table->dealloc_misses(Leak::TYPE_MALLOC), static_cast<unsigned long>(rounds));
  EXPECT_EQ(leak_test::live_records(table, site), 0ul);
  leak_test::stop_recording();
}

}  // namespace
