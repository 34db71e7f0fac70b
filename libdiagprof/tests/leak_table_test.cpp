// The leak tracker's tables driven through its hooks and table operations
// with scripted stacks: kinds of memory, misses, releases, addresses handed
// out again before their free was recorded, races on a new site, and the
// force stop when the site table is full.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "leak/leak.hpp"
#include "leak_test_support.hpp"

using qvprof::Leak;
using qvprof::LeakSite;

namespace {

class LeakTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Leak::set_rpc_cnt(8));
    leak_test::walker_available = true;
    table = leak_test::start_recording();
    ASSERT_NE(table, nullptr);
  }
  void TearDown() override { leak_test::stop_recording(); }

  // The in-use site of this kind and stack (found, never created here).
  const LeakSite* site_of(int type, std::initializer_list<unsigned long> frames) {
    unsigned long want[LeakSite::MAX_FRAMES] = {};
    std::copy(frames.begin(), frames.end(), want);
    for (unsigned long i = 0; i < Leak::SITE_SLOTS; i++) {
      const LeakSite* site = table->site_at(i);
      if (site != nullptr && site->state == static_cast<unsigned long>(type) &&
          std::equal(want, want + LeakSite::MAX_FRAMES, site->frames))
        return site;
    }
    return nullptr;
  }

  unsigned long sites_in_use() {
    unsigned long n = 0;
    for (unsigned long i = 0; i < Leak::SITE_SLOTS; i++) n += table->site_at(i) != nullptr;
    return n;
  }

  Leak* table = nullptr;
};

TEST(LeakSettings, FramesPerSiteAcceptOneToTwenty) {
  struct Case {
    int n;
    bool accepted;
  } cases[] = {{0, false}, {21, false}, {-1, false}, {20, true}, {1, true}, {8, true}};
  for (const Case& c : cases) {
    int before = qvprof::RPC_CNT;
    EXPECT_EQ(Leak::set_rpc_cnt(c.n), c.accepted) << c.n;
    EXPECT_EQ(qvprof::RPC_CNT, c.accepted ? c.n : before) << c.n;
  }
}

TEST(LeakSettings, TypeNamesIgnoreCase) {
  struct Case {
    const char* name;
    int type;
  } cases[] = {{"all", 7},   {"malloc", 4}, {"mmap_2m", 5}, {"MMAP_2M", 5},  {"Mmap_4K", 6},
               {"heap", -1}, {"", -1},      {"mmap", -1},   {"malloc ", -1}, {nullptr, -1}};
  for (const Case& c : cases) EXPECT_EQ(Leak::name_to_type(c.name), c.type) << (c.name ? c.name : "null");
  for (int type = 4; type <= 7; type++) EXPECT_EQ(Leak::name_to_type(Leak::type_to_name(type)), type);
}

TEST(LeakSettings, UnknownTypeHasNoName) {
  EXPECT_DEATH(Leak::type_to_name(3), "^qvprof: should not reach here: ");
  EXPECT_DEATH(Leak::type_to_name(8), "^qvprof: should not reach here: ");
}

TEST(LeakSettings, EnablingWithoutTheInterposerLeavesTrackingOff) {
  Leak::set_enabled(true);
  EXPECT_FALSE(Leak::_enabled);
  EXPECT_NE(Leak::_leak, nullptr);  // the table is kept for the next attempt
  Leak::set_enabled(false);
  EXPECT_FALSE(Leak::_enabled);
}

TEST_F(LeakTableTest, MappingsAreCountedInTheirPages) {
  struct Case {
    unsigned long address, length;
    int type;
    unsigned long records, page;
  } cases[] = {
      {0x7f0000000000, 4ul << 20, Leak::TYPE_MMAP_2M, 2, 2ul << 20},
      {0x7f0000601000, 4ul << 20, Leak::TYPE_MMAP_4K, 1024, 4096},
      {0x7f0001000000, 6000, Leak::TYPE_MMAP_4K, 2, 4096},
      {0x7f0002000000, 3ul << 20, Leak::TYPE_MMAP_4K, 768, 4096},  // aligned, odd length
  };
  unsigned long frame = 0x1000;
  for (const Case& c : cases) {
    leak_test::script({frame, 0x2000});
    Leak::mmap(c.length, c.address, 0x1234, 0x5678);
    const LeakSite* site = site_of(c.type, {frame, 0x2000});
    ASSERT_NE(site, nullptr) << c.length;
    EXPECT_EQ(table->figures(site).alloc_count, c.records);
    EXPECT_EQ(table->figures(site).alloc_bytes, c.records * c.page);
    unsigned long bytes;
    EXPECT_EQ(leak_test::live_records(table, site, &bytes), c.records);
    EXPECT_EQ(bytes, c.records * c.page);
    Leak::munmap(c.length, c.address);
    EXPECT_EQ(table->figures(site).dealloc_count, c.records);
    EXPECT_EQ(leak_test::live_records(table, site), 0ul);
    frame += 0x10;
  }
  EXPECT_EQ(leak_test::seen_pc, 0x1234);
  EXPECT_EQ(leak_test::seen_sp, 0x5678 + 2);
  EXPECT_EQ(leak_test::seen_fp, 0x5678);
  for (int type = 4; type <= 6; type++) EXPECT_EQ(table->dealloc_misses(type), 0ul);
}

TEST_F(LeakTableTest, UnmappingPartOfALargePageMissesAsSmallPage) {
  leak_test::script({0x3000});
  Leak::mmap(2ul << 20, 0x7f0000200000, 1, 1);
  Leak::munmap(4096, 0x7f0000200000);
  EXPECT_EQ(table->dealloc_misses(Leak::TYPE_MMAP_4K), 1ul);
  EXPECT_EQ(table->dealloc_misses(Leak::TYPE_MMAP_2M), 0ul);
  EXPECT_EQ(table->figures(site_of(Leak::TYPE_MMAP_2M, {0x3000})).dealloc_count, 0ul);
}

TEST_F(LeakTableTest, FailedOrEmptyMappingsRecordNothing) {
  leak_test::script({0x3000});
  Leak::mmap(4096, ~0ul, 1, 1);  // MAP_FAILED
  Leak::mmap(0, 0x7f0000200000, 1, 1);
  EXPECT_EQ(sites_in_use(), 0ul);
}

TEST_F(LeakTableTest, HeapBlocksFollowMallocFreeAndRealloc) {
  char* block = reinterpret_cast<char*>(0x7f0000100010);
  char* moved = reinterpret_cast<char*>(0x7f0000200020);
  leak_test::script({0x4000, 0x4100});
  Leak::malloc(100, block, 1, 1);
  const LeakSite* first = site_of(Leak::TYPE_MALLOC, {0x4000, 0x4100});
  ASSERT_NE(first, nullptr);

  Leak::free(block + 3, 1, 1);  // not 8-aligned: ignored, not even a miss
  Leak::free(nullptr, 1, 1);
  Leak::realloc(block, 500, nullptr, 1, 1);  // failed: the old block stays
  EXPECT_EQ(table->figures(first).dealloc_count, 0ul);
  EXPECT_EQ(table->dealloc_misses(Leak::TYPE_MALLOC), 0ul);

  leak_test::script({0x4200});
  Leak::realloc(block, 300, moved, 1, 1);  // moves to the resizing call's site
  const LeakSite* second = site_of(Leak::TYPE_MALLOC, {0x4200});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(table->figures(first).dealloc_count, 1ul);
  EXPECT_EQ(table->figures(first).dealloc_bytes, 100ul);
  EXPECT_EQ(table->figures(second).alloc_bytes, 300ul);

  Leak::free(reinterpret_cast<char*>(0x7f0000300000), 1, 1);  // never tracked
  EXPECT_EQ(table->dealloc_misses(Leak::TYPE_MALLOC), 1ul);
  Leak::malloc(64, nullptr, 1, 1);  // failed allocation
  EXPECT_EQ(table->figures(second).alloc_count, 1ul);
}

TEST_F(LeakTableTest, CallocCountsTheProductAndOverflowRecordsNothing) {
  leak_test::script({0x4300});
  qvprof_leak_calloc(3, 40, reinterpret_cast<void*>(0x7f0000400000));
  qvprof_leak_calloc(~0ul, 16, reinterpret_cast<void*>(0x7f0000500000));
  const LeakSite* site = site_of(Leak::TYPE_MALLOC, {0x4300});
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(table->figures(site).alloc_count, 1ul);
  EXPECT_EQ(table->figures(site).alloc_bytes, 120ul);
}

TEST_F(LeakTableTest, WithoutAWalkerTheBlockGoesUnrecordedAndItsFreeMisses) {
  leak_test::walker_available = false;
  Leak::malloc(32, reinterpret_cast<void*>(0x7f0000600000), 1, 1);
  leak_test::walker_available = true;
  Leak::free(reinterpret_cast<void*>(0x7f0000600000), 1, 1);
  EXPECT_EQ(sites_in_use(), 0ul);
  EXPECT_EQ(table->dealloc_misses(Leak::TYPE_MALLOC), 1ul);
}

TEST_F(LeakTableTest, ShortStacksMatchWhateverTheWalkerLeftBehind) {
  leak_test::script({0x5000, 0x5100});
  Leak::malloc(8, reinterpret_cast<void*>(0x7f0000700000), 1, 1);
  Leak::malloc(8, reinterpret_cast<void*>(0x7f0000700010), 1, 1);
  leak_test::script({});
  Leak::malloc(8, reinterpret_cast<void*>(0x7f0000700020), 1, 1);
  EXPECT_EQ(sites_in_use(), 2ul);
  EXPECT_EQ(table->figures(site_of(Leak::TYPE_MALLOC, {0x5000, 0x5100})).alloc_count, 2ul);
  EXPECT_EQ(table->figures(site_of(Leak::TYPE_MALLOC, {})).alloc_count, 1ul);
}

TEST_F(LeakTableTest, ReleaseKeepsTheRecordLiveWithoutBytes) {
  unsigned long key = 0x7f0000800000;
  leak_test::script({0x6000});
  Leak::malloc(256, reinterpret_cast<void*>(key), 1, 1);
  table->release(Leak::TYPE_MALLOC, key);
  const LeakSite* site = site_of(Leak::TYPE_MALLOC, {0x6000});
  EXPECT_EQ(site->release_count, 1ul);
  EXPECT_EQ(site->release_bytes, 256ul);
  EXPECT_EQ(leak_test::live_records(table, site), 1ul);
  Leak::free(reinterpret_cast<void*>(key), 1, 1);
  EXPECT_EQ(table->figures(site).dealloc_count, 1ul);
  EXPECT_EQ(table->figures(site).dealloc_bytes, 0ul);
  table->release(Leak::TYPE_MALLOC, key);
  EXPECT_EQ(table->release_misses(Leak::TYPE_MALLOC), 1ul);
  EXPECT_EQ(table->dealloc_misses(Leak::TYPE_MALLOC), 0ul);
}

// A free is recorded after the real free, so the address may already belong
// to a newer block whose record sits earlier in the probe sequence (here in
// a slot freed meanwhile). The late free must end the older block.
TEST_F(LeakTableTest, LateFreeEndsTheOlderBlockOfAReusedAddress) {
  const unsigned long key = 0x7f0000900000, neighbour = leak_test::same_home(key);
  leak_test::script({0x7000});
  LeakSite* other = table->current_site(Leak::TYPE_MALLOC, 1, 1);
  leak_test::script({0x7100});
  LeakSite* older = table->current_site(Leak::TYPE_MALLOC, 1, 1);
  leak_test::script({0x7200});
  LeakSite* newer = table->current_site(Leak::TYPE_MALLOC, 1, 1);

  table->alloc(Leak::TYPE_MALLOC, neighbour, other, 8);  // takes the home slot
  table->alloc(Leak::TYPE_MALLOC, key, older, 16);       // the next one
  table->dealloc(Leak::TYPE_MALLOC, neighbour);          // home slot now reusable
  table->alloc(Leak::TYPE_MALLOC, key, newer, 32);       // same address, earlier slot

  table->dealloc(Leak::TYPE_MALLOC, key);  // the older block's late free
  EXPECT_EQ(table->figures(older).dealloc_count, 1ul);
  EXPECT_EQ(table->figures(older).dealloc_bytes, 16ul);
  EXPECT_EQ(table->figures(newer).dealloc_count, 0ul);
  EXPECT_EQ(leak_test::live_records(table, newer), 1ul);

  table->dealloc(Leak::TYPE_MALLOC, key);
  EXPECT_EQ(table->figures(newer).dealloc_bytes, 32ul);
  EXPECT_EQ(table->dealloc_misses(Leak::TYPE_MALLOC), 0ul);
}

TEST_F(LeakTableTest, ThreadsRacingOnANewStackShareOneSite) {
  const int threads = 4;
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++)
    workers.emplace_back([&, t] {
      leak_test::script({0x8000, 0x8100, 0x8200});
      ready++;
      while (ready.load() < threads) {
      }
      Leak::malloc(24, reinterpret_cast<void*>(0x7f0000a00000ul + 64 * t), 1, 1);
    });
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(sites_in_use(), 1ul);
  EXPECT_EQ(table->site_count(), 1ul);
  EXPECT_EQ(table->figures(site_of(Leak::TYPE_MALLOC, {0x8000, 0x8100, 0x8200})).alloc_count, 4ul);
}

// Lookups remember the site a stack hash led to. Stacks that share such a
// memory, kinds that share a stack, a clear, and a slot taken over by another
// stack after the clear must each still land on their own site.
TEST_F(LeakTableTest, StacksSharingALookupHintKeepTheirOwnSites) {
  const unsigned long a = 0x2000, b = 0x4000;              // hashes 1024 and 2048
  const unsigned long c = (1024 + Leak::SITE_SLOTS) << 3;  // home slot of a, other hash
  auto allocate = [](unsigned long frame, unsigned long address) {
    leak_test::script({frame});
    Leak::malloc(16, reinterpret_cast<void*>(address), 1, 1);
  };
  for (unsigned long i = 0; i < 4; i++) allocate(i % 2 ? b : a, 0x7f0000c00000ul + 64 * i);
  leak_test::script({a});
  Leak::mmap(4096, 0x7f0000d00000ul, 1, 1);
  EXPECT_EQ(sites_in_use(), 3ul);
  EXPECT_EQ(table->figures(site_of(Leak::TYPE_MALLOC, {a})).alloc_count, 2ul);
  EXPECT_EQ(table->figures(site_of(Leak::TYPE_MALLOC, {b})).alloc_count, 2ul);
  EXPECT_EQ(table->figures(site_of(Leak::TYPE_MMAP_4K, {a})).alloc_count, 1ul);

  table->clear();
  allocate(c, 0x7f0000e00000ul);
  allocate(a, 0x7f0000e00040ul);
  allocate(a, 0x7f0000e00080ul);
  EXPECT_EQ(sites_in_use(), 2ul);
  EXPECT_EQ(site_of(Leak::TYPE_MALLOC, {c}), table->site_at(1024));
  EXPECT_EQ(table->figures(site_of(Leak::TYPE_MALLOC, {c})).alloc_count, 1ul);
  EXPECT_EQ(site_of(Leak::TYPE_MALLOC, {a}), table->site_at(1025));
  EXPECT_EQ(table->figures(site_of(Leak::TYPE_MALLOC, {a})).alloc_count, 2ul);
}

// A thread's cache keeps the frames of stacks up to eight deep and compares
// deeper ones with their site: at every depth, two stacks that differ in
// their last frame only keep their own sites and are found again.
TEST_F(LeakTableTest, StacksOfAnyDepthDifferingInTheLastFrameKeepTheirOwnSites) {
  for (int depth : {1, 4, 8, 12, LeakSite::MAX_FRAMES}) {
    table->clear();
    ASSERT_TRUE(Leak::set_rpc_cnt(depth));
    LeakSite* found[2] = {};
    for (int round = 0; round < 3; round++)
      for (unsigned long variant = 0; variant < 2; variant++) {
        unsigned long frames[LeakSite::MAX_FRAMES] = {};
        for (int i = 0; i < depth; i++) frames[i] = 0x1000 + 16 * i;
        frames[depth - 1] += 8 * variant;
        LeakSite* site = table->find_site(Leak::TYPE_MALLOC, frames);
        ASSERT_NE(site, nullptr) << depth;
        if (round == 0) found[variant] = site;
        EXPECT_EQ(site, found[variant]) << depth << " round " << round;
      }
    EXPECT_NE(found[0], found[1]) << depth;
    EXPECT_EQ(sites_in_use(), 2ul) << depth;
  }
  Leak::set_rpc_cnt(8);
}

// The hooks registered for exact tracking take a depth set while recording.
TEST_F(LeakTableTest, ExactHooksTakeADepthSetWhileRecording) {
  leak_test::script({0x6000, 0x6100, 0x6200});
  for (unsigned long i = 0; i < 2; i++)  // the first gives the thread its block
    qvprof_leak_malloc_exact(8, reinterpret_cast<void*>(0x7f0000f00000 + 64 * i));
  const LeakSite* three = site_of(Leak::TYPE_MALLOC, {0x6000, 0x6100, 0x6200});
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(table->figures(three).alloc_count, 2ul);
  ASSERT_TRUE(Leak::set_rpc_cnt(2));
  qvprof_leak_malloc_exact(8, reinterpret_cast<void*>(0x7f0000f00080));
  const LeakSite* two = site_of(Leak::TYPE_MALLOC, {0x6000, 0x6100});
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(table->figures(two).alloc_count, 1ul);
  ASSERT_TRUE(Leak::set_rpc_cnt(8));
  qvprof_leak_malloc_exact(8, reinterpret_cast<void*>(0x7f0000f000c0));
  EXPECT_EQ(table->figures(three).alloc_count, 3ul);
}

// Sampling records about one heap allocation per N bytes and scales what it
// records: the estimates come near the truth, the frees take back exactly
// what their allocations added, and frees of blocks never sampled are no
// misses.
TEST_F(LeakTableTest, SamplingEstimatesCountsAndBytes) {
  leak_test::stop_recording();
  Leak::set_sample_bytes(4096);
  table = leak_test::start_recording();
  const unsigned long blocks = 20000, size = 64;
  auto at = [](unsigned long i) { return reinterpret_cast<void*>(0x7f0001000000ul + 64 * i); };
  leak_test::script({0xa000});
  for (unsigned long i = 0; i < blocks; i++) Leak::malloc(size, at(i), 1, 1);
  LeakSite estimate = table->figures(site_of(Leak::TYPE_MALLOC, {0xa000}));
  EXPECT_NEAR(static_cast<double>(estimate.alloc_count), blocks, 0.25 * blocks);
  EXPECT_NEAR(static_cast<double>(estimate.alloc_bytes), blocks * size, 0.25 * blocks * size);
  for (unsigned long i = 0; i < blocks; i++) Leak::free(at(i), 1, 1);
  LeakSite after = table->figures(site_of(Leak::TYPE_MALLOC, {0xa000}));
  EXPECT_EQ(after.dealloc_count, after.alloc_count);
  EXPECT_EQ(after.dealloc_bytes, after.alloc_bytes);
  EXPECT_EQ(table->dealloc_misses(Leak::TYPE_MALLOC), 0ul);
  Leak::set_sample_bytes(0);
}

// One frame per site and stacks whose hashes are consecutive fill every slot
// in a single pass; the next new stack then stops recording.
TEST_F(LeakTableTest, FullSiteTableStopsRecordingAndKeepsTheData) {
  ASSERT_TRUE(Leak::set_rpc_cnt(1));
  unsigned long frames[LeakSite::MAX_FRAMES] = {};
  for (unsigned long i = 1; i <= Leak::SITE_SLOTS; i++) {
    frames[0] = i << 3;
    ASSERT_NE(table->find_site(Leak::TYPE_MALLOC, frames), nullptr) << i;
  }
  EXPECT_FALSE(Leak::_fstopped);
  frames[0] = (Leak::SITE_SLOTS + 1) << 3;
  EXPECT_EQ(table->find_site(Leak::TYPE_MALLOC, frames), nullptr);
  EXPECT_TRUE(Leak::_fstopped);
  EXPECT_FALSE(Leak::_enabled);

  leak_test::script({0x9000});
  Leak::malloc(8, reinterpret_cast<void*>(0x7f0000b00000), 1, 1);  // no longer recorded
  EXPECT_EQ(table->site_count(), Leak::SITE_SLOTS);

  leak_test::TextResponse response;
  table->sites_to_xml(&response, Leak::TYPE_ALL, 0, 0, 1, 1);
  EXPECT_NE(response.body.find("<count>1048573</count>"), std::string::npos);
  Leak::set_rpc_cnt(8);
}

}  // namespace
