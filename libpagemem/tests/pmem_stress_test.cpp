// Many threads allocating, freeing, committing, uncommitting, refreshing and
// draining the needs-pretouch stack at once, over first-fit and queue zones.
// Afterwards every counter must agree with the page records themselves.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "pmem_fixture.hpp"

using namespace pagemem_test;

namespace {

// The three zones below cover pages 0..95, 96..159 and 160..255, exactly these 256 pages.
constexpr uint64_t total_pages = 256;
constexpr int threads = 4;
constexpr int operations_per_thread = 1500;

struct Held {
  int64_t first;
  uint64_t count;
};

// Keeps an owner per page, with 0 meaning unheld; holders are thread id + 1, so no holder is ever
// 0. Each swap is an atomic exchange, so two threads given the same page cannot both see 0.
class PageClaims {
 public:
  // Records that pages [first, first + count) went to holder; false if any was held.
  bool claim(int64_t first, uint64_t count, int holder) {
    bool unique = true;
    for (uint64_t i = 0; i < count; i++) unique &= owners_[first + i].exchange(holder) == 0;
    return unique;
  }
  bool release(int64_t first, uint64_t count, int holder) {
    bool mine = true;
    for (uint64_t i = 0; i < count; i++) mine &= owners_[first + i].exchange(0) == holder;
    return mine;
  }

 private:
  // The array has one slot per page, so page numbers must be below total_pages.
  std::atomic<int> owners_[total_pages] = {};
};

// Adds up the size of each free block the list reports, giving the number of pages on that list.
class CountClosure : public Allocator_Closure {
 public:
  void do_closure(uint64_t /*start*/, uint64_t size) override { pages += size; }
  uint64_t pages = 0;
};

uint64_t pages_on(AOFirstFitAllocator& list) {
  CountClosure count;
  list.free_blocks_do_closure(&count);
  return count.pages;
}

}  // namespace

class PmemStressTest : public PmemTest {
 protected:
  // Each thread has its own account, made with 8 pages and a ceiling of total_pages, and each then
  // commits 16 more pages.
  void SetUp() override {
    PmemTest::SetUp();
    ASSERT_EQ(0, start(PmemSetup{.max_pages = total_pages, .initial_pages = 64, .prefund = true}));
    ASSERT_EQ(0, PMEM::create_zone(0, 64, 96, true));    // funded at creation
    ASSERT_EQ(1, PMEM::create_zone(96, 32, 64, false));  // initial pages funded on demand
    ASSERT_EQ(2, PMEM::create_zone(160, 0, 96, true));   // grows only by commits
    for (int account = 0; account < threads; account++) {
      make_account(account, 8, total_pages);
      uint64_t done = 0;
      ASSERT_EQ(0, PMEM::commit_memory(account, 16, done));
    }
  }

  // Each thread's random generator is seeded from its id, so the sequence of operations repeats
  // from run to run, though the interleaving between threads does not. The ten cases weight the
  // operations 3 single allocations, 2 block allocations, 2 frees, 1 commit, 1 uncommit and 1
  // refresh or pretouch pop.
  void work(int id, std::vector<Held>& held, std::atomic<int>& faults) {
    std::mt19937 random(static_cast<unsigned>(id) * 7919u + 1);
    const int account = id;
    for (int op = 0; op < operations_per_thread; op++) {
      switch (random() % 10) {
        case 0:
        case 1:
        case 2: {
          int64_t page = PMEM::allocate_single_page(account);
          if (page != -1) {
            if (!claims_.claim(page, 1, id + 1)) faults++;
            held.push_back({page, 1});
          }
          break;
        }
        case 3:
        case 4: {
          uint64_t count = 1 + random() % 4;
          int64_t first = PMEM::allocate_multi_page(count, account);
          if (first != -1) {
            if (!claims_.claim(first, count, id + 1)) faults++;
            held.push_back({first, count});
          }
          break;
        }
        case 5:
        case 6: {
          if (held.empty()) break;
          size_t index = random() % held.size();
          // The held range is removed by moving the last entry into its slot. The claim is
          // released before the pages are freed, because once freed another thread may be given
          // them, and its claim would then find the old owner still set and count a fault.
          Held h = held[index];
          held[index] = held.back();
          held.pop_back();
          if (!claims_.release(h.first, h.count, id + 1)) faults++;
          if (PMEM::free_pages(h.first, h.count, account) != 0) faults++;
          break;
        }
        case 7: {
          uint64_t done = 0;
          PMEM::commit_memory(account, 1 + random() % 3, done);
          break;
        }
        case 8: {
          uint64_t done = 0;
          PMEM::uncommit_memory(account, 1 + random() % 3, done);
          break;
        }
        default:
          // Refreshing rewrites every free page: now and then only.
          if (op % 250 == 0)
            PMEM::refresh_free_pages();
          else
            PMEM::get_page_from_needs_pretouch_list();
          break;
      }
    }
  }

  // Pages of a zone counted from the records: Allocated ones inside the watermark.
  static uint64_t allocated_records(PMEM_PageZone* zone) {
    uint64_t allocated = 0;
    for (uint64_t i = 0; i < zone->watermark_pages(); i++)
      if (record(zone->start_page() + static_cast<int64_t>(i))->is_allocated()) allocated++;
    return allocated;
  }

  // For each zone, the watermark must equal free + Allocated records + defunded, and the defunded
  // count must match the pages on the defunded list. First-fit zones must match their free list;
  // queues check themselves with validate. Each account's funds must equal allocated + balance and
  // stay under its maximum, and the Allocated records and the accounts' allocated pages must both
  // equal what the threads hold.
  void expect_consistent(uint64_t held_pages) {
    uint64_t allocated_in_zones = 0;
    for (uint8_t id = 0; id < PMEM_PageManager::num_zones(); id++) {
      PMEM_PageZone* zone = PMEM_PageManager::zone(id);
      uint64_t allocated = allocated_records(zone);
      EXPECT_EQ(zone->watermark_pages(), zone->free_pages() + allocated + zone->defunded_pages()) << "zone " << int(id);
      EXPECT_EQ(zone->defunded_pages(), pages_on(zone->allocator()->defunded_list())) << "zone " << int(id);
      if (zone->supports_blocks())
        EXPECT_EQ(zone->free_pages(), pages_on(static_cast<PMEM_AOFFList*>(zone->allocator())->free_list()));
      else
        static_cast<PMEM_PageQueue*>(zone->allocator())->validate();
      allocated_in_zones += allocated;
    }
    EXPECT_EQ(held_pages, allocated_in_zones);
    uint64_t charged = 0;
    for (int account = 0; account < threads; account++) {
      PMEM_Account* a = PMEM::accounts(account);
      EXPECT_EQ(a->fund_pages(), a->allocated_pages() + a->balance_pages()) << "account " << account;
      EXPECT_LE(a->fund_pages(), a->max_pages());
      charged += a->allocated_pages();
    }
    EXPECT_EQ(held_pages, charged);
  }

  PageClaims claims_;
};

// The threads are joined before any checks, so the counters are read only after all work has
// stopped. The second check, after every held range is freed, expects nothing allocated and
// nothing charged.
TEST_F(PmemStressTest, CountersStayConsistentUnderConcurrentUse) {
  std::vector<std::vector<Held>> held(threads);
  std::atomic<int> faults{0};
  std::vector<std::thread> workers;
  for (int id = 0; id < threads; id++) workers.emplace_back([&, id] { work(id, held[id], faults); });
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(0, faults.load()) << "a page was handed out twice or a free failed";

  uint64_t held_pages = 0;
  for (auto& list : held)
    for (Held h : list) held_pages += h.count;
  expect_consistent(held_pages);

  for (int id = 0; id < threads; id++)
    for (Held h : held[id]) ASSERT_EQ(0, PMEM::free_pages(h.first, h.count, id));
  expect_consistent(0);
}
