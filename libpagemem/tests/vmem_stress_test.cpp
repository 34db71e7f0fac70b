// Several threads allocate, write, multi-map and free blocks of random sizes
// in mirrored, cached and plain spaces at once, charged to several accounts
// and drawn from several zones. At the end every byte pattern must be intact,
// no two live blocks may share a physical page, the account figures must add
// up, and after freeing everything no account holds any page.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "vmem_fixture.hpp"

namespace vmem_test {
namespace {

const int THREADS = 4;
const int ACCOUNTS = 4;
const uint64_t STRIDE = 64 * 1024;  // pattern words per 2 MiB page: 32
const auto RUN_TIME = std::chrono::milliseconds(1500);

struct Block {
  long space;
  char* addr;    // in the alias it was allocated in
  char* mirror;  // the same block in the other alias of a mirrored space, or null
  uint64_t pages;
  int account;
  uint64_t seed;
};

void write_pattern(const Block& b) {
  for (uint64_t off = 0; off < b.pages * PAGE; off += STRIDE) {
    *reinterpret_cast<uint64_t*>(b.addr + off) = b.seed ^ off;
  }
}

bool pattern_intact(const char* base, const Block& b) {
  for (uint64_t off = 0; off < b.pages * PAGE; off += STRIDE) {
    if (*reinterpret_cast<const uint64_t*>(base + off) != (b.seed ^ off)) return false;
  }
  return true;
}

class StressTest : public PagememTest {
 protected:
  void SetUp() override {
    start(ModuleConfig{96, 8});
    for (int account = 0; account < ACCOUNTS; account++) make_account(account, 20);
    blocks_zone = make_zone(0, 48, true);
    singles_zone = make_zone(48, 48, false);
    mirrored = make_space(64, 4, QV_TALL_SPACE_MIRRORED | QV_TALL_SPACE_CACHED, 2, mirrored_alias,
                          QV_TALL_ALIAS_MULTI_PAGE, 8);
    plain = make_space(64, 0, 0, 1, plain_alias);
    ASSERT_EQ(0, qv_register_pzone_for_space_tall(plain, singles_zone));
    ASSERT_EQ(0, qv_register_pzone_for_space_tall(plain, blocks_zone));
    cached = make_space(64, 0, QV_TALL_SPACE_CACHED, 1, cached_alias, 0, 8);
  }

  // One thread's life: allocate or free at random, sometimes view a block in
  // another space and check the view.
  void run_thread(int thread, std::vector<Block>& live) {
    std::mt19937_64 random(0x5eed + thread);
    uint64_t seq = 0;
    const auto deadline = std::chrono::steady_clock::now() + RUN_TIME;
    while (std::chrono::steady_clock::now() < deadline) {
      if (live.empty() || random() % 3 != 0) {
        Block b{};
        b.pages = 1 + random() % 4;
        b.account = static_cast<int>(random() % ACCOUNTS);
        b.seed = (uint64_t(thread) << 56) | (++seq << 20);
        const long choice = static_cast<long>(random() % 3);
        b.space = choice == 0 ? mirrored : choice == 1 ? plain : cached;
        char* base = choice == 0 ? mirrored_alias[0] : choice == 1 ? plain_alias[0] : cached_alias[0];
        const long addr = qv_mmap_within_space_tall(b.space, 0, b.pages * PAGE, b.account, 0);
        if (addr == -1) {
          if (errno != ENOMEM) failures++;
          if (!live.empty()) free_block(live, random() % live.size());
          continue;
        }
        b.addr = reinterpret_cast<char*>(addr);
        b.mirror = choice == 0 ? mirrored_alias[1] + (b.addr - base) : nullptr;
        write_pattern(b);
        if (b.mirror != nullptr && !pattern_intact(b.mirror, b)) failures++;
        if (choice == 1 && random() % 4 == 0) check_view(b);
        live.push_back(b);
      } else {
        free_block(live, random() % live.size());
      }
    }
  }

  // A view of a plain-space block in the cached space shares its bytes.
  void check_view(const Block& b) {
    const long view = qv_multimap_between_spaces_tall(plain, b.addr, b.pages * PAGE, cached, 0, 0);
    if (view == -1) {
      if (errno != ENOMEM) failures++;
      return;
    }
    if (!pattern_intact(reinterpret_cast<char*>(view), b)) failures++;
    if (qv_munmap_from_space_tall(cached, reinterpret_cast<void*>(view), b.pages * PAGE, b.account, 0) != 0) {
      failures++;
    }
  }

  void free_block(std::vector<Block>& live, size_t i) {
    const Block b = live[i];
    if (!pattern_intact(b.addr, b)) failures++;
    // Free mirrored blocks through the other alias half of the time.
    char* addr = b.mirror != nullptr && (b.seed >> 20) % 2 == 0 ? b.mirror : b.addr;
    if (qv_munmap_from_space_tall(b.space, addr, b.pages * PAGE, b.account, 0) != 0) failures++;
    live[i] = live.back();
    live.pop_back();
  }

  long blocks_zone = -1;
  long singles_zone = -1;
  long mirrored = -1;
  long plain = -1;
  long cached = -1;
  char* mirrored_alias[2] = {};
  char* plain_alias[1] = {};
  char* cached_alias[1] = {};
  std::atomic<int> failures{0};
};

TEST_F(StressTest, ConcurrentAllocationKeepsBlocksApartAndFiguresConsistent) {
  std::vector<std::vector<Block>> live(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) threads.emplace_back([this, t, &live] { run_thread(t, live[t]); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());

  // Patterns intact, no physical page in two live blocks, figures add up.
  std::set<long> physical;
  std::map<int, uint64_t> pages_of_account;
  size_t count = 0;
  for (const auto& list : live) {
    for (const Block& b : list) {
      count++;
      EXPECT_TRUE(pattern_intact(b.addr, b));
      if (b.mirror != nullptr) {
        EXPECT_TRUE(pattern_intact(b.mirror, b));
      }
      for (uint64_t p = 0; p < b.pages; p++) {
        const long offset = qv_get_backing_storage_offset_tall(b.space, b.addr + p * PAGE);
        ASSERT_GE(offset, 0);
        EXPECT_TRUE(physical.insert(offset).second) << "physical offset " << offset << " in two blocks";
      }
      pages_of_account[b.account] += b.pages;
    }
  }
  EXPECT_GT(count, 0u);
  for (int account = 0; account < ACCOUNTS; account++) {
    EXPECT_EQ(pages_of_account[account] * PAGE, usage(account).allocated) << "account " << account;
  }

  for (auto& list : live) {
    while (!list.empty()) free_block(list, list.size() - 1);
  }
  EXPECT_EQ(0, failures.load());
  for (int account = 0; account < ACCOUNTS; account++) EXPECT_EQ(0u, usage(account).allocated) << account;
}

}  // namespace
}  // namespace vmem_test
