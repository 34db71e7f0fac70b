// Results, memory helpers, mutexes and the OS layer of the runtime.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

#include "host.hpp"
#include "init.hpp"
#include "os_posix.hpp"

namespace {

using qvprof::Memory;
using qvprof::Result;

// A default Result has code -1 and an empty message; set(code) keeps the message, set(code,
// format) replaces both, and succeeded is false at -1.
TEST(ResultTest, ConstructorsAndSetters) {
  Result none;
  EXPECT_EQ(none.code(), -1);
  EXPECT_STREQ(none.message(), "");
  EXPECT_EQ(Result(8080).code(), 8080);
  EXPECT_STREQ(Result(8080).message(), "");

  Result formatted(-2, "Port %d is currently in use", 8080);
  EXPECT_EQ(formatted.code(), -2);
  EXPECT_STREQ(formatted.message(), "Port 8080 is currently in use");
  formatted.set(0);
  EXPECT_EQ(formatted.code(), 0);
  EXPECT_STREQ(formatted.message(), "Port 8080 is currently in use");
  formatted.set(-1, "Stopped");
  EXPECT_EQ(formatted.code(), -1);
  EXPECT_STREQ(formatted.message(), "Stopped");
  EXPECT_FALSE(formatted.succeeded());
}

// Index 254 ('y') is kept and index 255 ('z') dropped: a message holds at most 255 characters.
TEST(ResultTest, LongMessagesKeepTheFirst255Characters) {
  std::string text(300, 'x');
  text[254] = 'y';
  text[255] = 'z';
  Result result(-1, "%s", text.c_str());
  EXPECT_EQ(std::string(result.message()), text.substr(0, 255));
}

TEST(ResultTest, CopiesCarryCodeAndMessage) {
  Result original(7, "listening on %s:%d", "127.0.0.1", 7);
  Result copy(original);
  Result assigned;
  assigned = original;
  for (const Result* r : {&copy, &assigned}) {
    EXPECT_EQ(r->code(), 7);
    EXPECT_STREQ(r->message(), "listening on 127.0.0.1:7");
  }
  // Self-assignment must leave the message intact.
  assigned = assigned;
  EXPECT_STREQ(assigned.message(), "listening on 127.0.0.1:7");
}

TEST(MemoryTest, CallocZeroFillsAndRefusesOverflowingSizes) {
  // 16 × 8 = 128 zero bytes; is_trash checks that every byte equals the given value.
  auto* block = static_cast<unsigned char*>(Memory::calloc(16, 8));
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(Memory::is_trash(block, 128, 0));
  Memory::free(block, 128);
  // 2^33 × 2^31 = 2^64 and ~0 × 2 both overflow unsigned long and yield null.
  EXPECT_EQ(Memory::calloc(1UL << 33, 1UL << 31), nullptr);
  EXPECT_EQ(Memory::calloc(~0UL, 2), nullptr);
}

TEST(MemoryTest, ReallocKeepsContents) {
  char* block = static_cast<char*>(Memory::alloc(4));
  memcpy(block, "abc", 4);
  // realloc takes the old size, 4, and the new one, 4096.
  block = static_cast<char*>(Memory::realloc(block, 4, 4096));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "abc");
  Memory::free(block);
}

TEST(MemoryTest, AlignedBlocksLieWithinTheirRawBlock) {
  struct {
    unsigned long size, alignment;
  } cases[] = {{100, 64}, {1, 1}, {0, 8}, {4096, 4096}, {10, 2}};
  // Each block must start at a multiple of its alignment, less than alignment bytes past raw, e.g.
  // at most 63 bytes for 64, and is freed through raw. Size 0 still returns a block.
  for (const auto& c : cases) {
    for (bool zeroed : {false, true}) {
      void* raw = nullptr;
      void* p = zeroed ? Memory::calloc_aligned(c.size, 1, c.alignment, &raw)
                       : Memory::alloc_aligned(c.size, c.alignment, &raw);
      ASSERT_NE(p, nullptr) << c.size << "/" << c.alignment;
      uintptr_t at = reinterpret_cast<uintptr_t>(p), base = reinterpret_cast<uintptr_t>(raw);
      EXPECT_EQ(at % c.alignment, 0u);
      EXPECT_GE(at, base);
      EXPECT_LT(at, base + c.alignment);
      if (zeroed && c.size > 0) {
        EXPECT_TRUE(Memory::is_trash(p, c.size, 0));
      }
      memset(p, 0x5a, c.size);  // the whole requested size is usable
      Memory::free(raw);
    }
  }
}

TEST(MemoryTest, AlignedAllocationRefusesBadRequests) {
  // raw starts at 1 so the test can see that failures leave it unchanged; ~0 - 10 plus 64 passes
  // the largest unsigned long.
  void* raw = reinterpret_cast<void*>(1);
  EXPECT_EQ(Memory::alloc_aligned(~0UL - 10, 64, &raw), nullptr);  // size + alignment overflows
  EXPECT_EQ(Memory::calloc_aligned(~0UL, 2, 8, &raw), nullptr);    // count * size overflows
  EXPECT_EQ(Memory::alloc_aligned(16, 24, &raw), nullptr);         // not a power of two
  EXPECT_EQ(Memory::alloc_aligned(16, 0, &raw), nullptr);
  EXPECT_EQ(raw, reinterpret_cast<void*>(1));               // untouched on failure
  void* unaligned = Memory::alloc_aligned(16, 1, nullptr);  // raw may be omitted
  ASSERT_NE(unaligned, nullptr);
  Memory::free(unaligned);  // with alignment 1 the block is its own raw block
}

TEST(MemoryTest, TrashAndIsTrash) {
  char bytes[8];
  Memory::trash(bytes, sizeof(bytes), 'x');
  EXPECT_TRUE(Memory::is_trash(bytes, sizeof(bytes), 'x'));
  // A zero length is never trash; dropping the altered last byte makes the check pass again.
  EXPECT_FALSE(Memory::is_trash(bytes, 0, 'x'));
  bytes[7] = 'y';
  EXPECT_FALSE(Memory::is_trash(bytes, sizeof(bytes), 'x'));
  EXPECT_TRUE(Memory::is_trash(bytes, 7, 'x'));
}

TEST(MutexTest, LockerSerialisesThreads) {
  qvprof::Mutex mutex(true);
  long counter = 0;
  std::vector<std::thread> threads;
  // 4 threads × 20000 increments must total 80000 with no update lost.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        qvprof::MutexLocker locker(mutex);
        counter++;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);
}

TEST(MutexTest, LockerReleasesWhenAnExceptionPasses) {
  qvprof::Mutex mutex(true);
  try {
    qvprof::MutexLocker locker(mutex);
    throw 1;
  } catch (int) {
  }
  // This thread can take the lock, and join can return, only if unwinding released it.
  std::thread other([&] { qvprof::MutexLocker locker(mutex); });
  other.join();
}

TEST(ProfOsTest, ErrnameAndFunctionNames) {
  char buffer[64];
  // errname returns the length of the text it wrote, 7 for "ERRNO_5".
  EXPECT_EQ(qvprof::OS::errname(5, buffer, sizeof(buffer)), 7);
  EXPECT_STREQ(buffer, "ERRNO_5");
  // Inside an exported host function the host finds its name.
  void* inside = reinterpret_cast<char*>(&thread_stack_create) + 1;
  ASSERT_TRUE(qvprof::OS::dladdr(inside, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "thread_stack_create");
  void* nowhere = reinterpret_cast<void*>(16);
  EXPECT_FALSE(qvprof::OS::dladdr(nowhere, buffer, sizeof(buffer)));
}

TEST(ProfOsTest, StackWalkerComesFromTheHost) {
  HostStackWalker walk = qvprof::OS::stack_walker();
  ASSERT_NE(walk, nullptr);
  void* frames[4];
  long fp = reinterpret_cast<long>(__builtin_frame_address(0));
  // The walker is given the pc 0x10 and this frame's pointer; it must report at least two frames,
  // the given pc first, then the address this test returns to.
  EXPECT_GE(walk(0x10, fp + 2, fp, 4, frames), 2);
  EXPECT_EQ(frames[0], reinterpret_cast<void*>(0x10));
  EXPECT_EQ(frames[1], __builtin_return_address(0));
}

}  // namespace
