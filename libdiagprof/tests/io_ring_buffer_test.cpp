// The three rings: growth of the connection ring while its bytes wrap, the
// byte layout of the record ring, and the keep-the-latest ring with its
// registry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/ring_buffer.hpp"
#include "io_test_support.hpp"

using namespace qvprof;
using namespace qvprof_test;

namespace {

// Collects bytes by calling take_byte until it returns a negative value, which marks an empty
// ring, so the string holds every held byte oldest first and leaves the ring empty.
std::string drain(DynamicRingBuffer& ring) {
  std::string out;
  for (int c; (c = ring.take_byte()) >= 0;) out += static_cast<char>(c);
  return out;
}

// Reads raw storage without moving head or count, masking each position with capacity - 1, so it
// relies on a power-of-two capacity; with capacity 16, from 14 and n 4 it reads indices 14, 15, 0
// and 1.
std::string bytes_of(const StaticRingBuffer& ring, unsigned long from, unsigned long n) {
  std::string out;
  for (unsigned long i = 0; i < n; i++) out += ring.data()[(from + i) & (ring.capacity() - 1)];
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// DynamicRingBuffer

struct GrowthCase {
  unsigned long capacity;
  unsigned long consumed;  // moves head before the wrapping write
  // Must not exceed capacity, since the whole block is written in one call that is expected to
  // succeed.
  unsigned long held;      // bytes held when the ring grows
  unsigned long grow_to;
};

// Lets gtest name a failing case by its starting layout; grow_to is left out of the text.
void PrintTo(const GrowthCase& c, std::ostream* os) {
  *os << "capacity " << c.capacity << ", head " << c.consumed << ", held " << c.held;
}

class RingGrowthTest : public testing::TestWithParam<GrowthCase> {};

// For {16, 10, 12, 32}: the filler moves head to 10, the 12 held bytes fill 10..15 and then 0..5,
// and after growing to 32 those two pieces must still read back in order, followed by 10 new bytes
// (22 of 32 used).
TEST_P(RingGrowthTest, KeepsByteOrder) {
  const GrowthCase& c = GetParam();
  DynamicRingBuffer ring(c.capacity, 1024);
  // alloc and realloc report success as false, so each setup step asserts false.
  ASSERT_FALSE(ring.alloc());
  std::string filler(c.consumed, '.');
  ASSERT_EQ(ring.write(filler.data(), filler.size()), c.consumed);
  // Taking the filler back empties the ring but leaves head advanced, which is what forces the
  // next write to wrap.
  for (unsigned long i = 0; i < c.consumed; i++) ring.take_byte();
  std::string held;
  for (unsigned long i = 0; i < c.held; i++) held += static_cast<char>('a' + i % 26);
  ASSERT_EQ(ring.write(held.data(), held.size()), c.held);

  ASSERT_FALSE(ring.realloc(c.grow_to));
  EXPECT_EQ(ring.capacity(), c.grow_to);
  EXPECT_EQ(ring.count(), c.held);
  std::string more = "0123456789";
  // Succeeds only if the write position after growth sits right behind the last held byte.
  EXPECT_EQ(ring.write(more.data(), more.size()), more.size());
  EXPECT_EQ(drain(ring), held + more);
}

// For {16, 15, 16, 32} head is 15, so one held byte lies before the wrap and fifteen after; {8, 5,
// 4, 16} puts bytes at 5, 6, 7 and then 0.
INSTANTIATE_TEST_SUITE_P(Growth, RingGrowthTest,
                         testing::Values(GrowthCase{16, 0, 16, 32},   // full, not wrapped
                                         GrowthCase{16, 10, 12, 32},  // wrapped by 6
                                         GrowthCase{16, 15, 16, 32},  // full, wrapped by 15
                                         GrowthCase{16, 12, 8, 64},   // wrapped, grows 4 times
                                         GrowthCase{8, 5, 4, 16}));   // wrapped by 1

TEST(DynamicRingBuffer, RoundsCapacitiesAndRefusesToShrinkOrPassTheMaximum) {
  // Both sizes round up to a power of two: 100 becomes 128 and the maximum 1000 becomes 1024.
  DynamicRingBuffer ring(100, 1000);
  EXPECT_EQ(ring.capacity(), 128u);
  EXPECT_EQ(ring.max_capacity(), 1024u);
  EXPECT_EQ(ring.data(), nullptr);  // nothing until alloc
  ASSERT_FALSE(ring.alloc());
  ring.write("abc", 3);
  // A target above the 1024 maximum is an error (true) and leaves the capacity and held bytes as
  // they were.
  EXPECT_TRUE(ring.realloc(1025));
  EXPECT_EQ(ring.capacity(), 128u);
  EXPECT_FALSE(ring.realloc(16));  // smaller: nothing changes, nothing is lost
  EXPECT_EQ(ring.capacity(), 128u);
  EXPECT_EQ(drain(ring), "abc");

  DynamicRingBuffer huge(1, 0xffffffffUL);  // above 2^31 there is no power of two to reach
  EXPECT_EQ(huge.max_capacity(), 1UL << 31);
}

TEST(DynamicRingBuffer, CompactMovesOnlyUnwrappedBytes) {
  DynamicRingBuffer ring(8, 8);
  ASSERT_FALSE(ring.alloc());
  // Six bytes land at 0..5; taking three leaves "abc" unwrapped at 3..5, which compact moves down
  // to 0.
  ring.write("xxxabc", 6);
  for (int i = 0; i < 3; i++) ring.take_byte();
  ring.compact();
  EXPECT_EQ(ring.head(), 0u);
  EXPECT_EQ(std::string(ring.data(), 3), "abc");

  // After compact and two more takes, head is 2 with only 'c' held; seven more bytes fill 3..7 and
  // 0..1, so the ring is full and wrapped and compact must leave head where it is.
  for (int i = 0; i < 2; i++) ring.take_byte();
  ring.write("defghij", 7);  // head 2, 8 bytes held: wrapped
  ring.compact();
  EXPECT_EQ(ring.head(), 2u);
  EXPECT_EQ(drain(ring), "cdefghij");
}

// ---------------------------------------------------------------------------
// StaticRingBuffer

TEST(StaticRingBuffer, StoresValuesLeastSignificantByteFirstAcrossTheWrap) {
  StaticRingBuffer ring;
  ASSERT_FALSE(ring.alloc(16));
  char skip[12];
  ASSERT_EQ(ring.write("............", 12), 12);
  // Writing and reading back twelve bytes empties the ring but leaves head at 12, so the values
  // below cross the end of storage.
  ASSERT_EQ(ring.read(skip, 12), 12);  // head now 12

  EXPECT_EQ(ring.write16(0x1234), 2);
  EXPECT_EQ(bytes_of(ring, 12, 2), "\x34\x12");
  EXPECT_EQ(ring.write32(0xa1b2c3d4u), 4);  // positions 14, 15, 0, 1
  EXPECT_EQ(bytes_of(ring, 14, 4), "\xd4\xc3\xb2\xa1");
  // Lands at position 2; the eight-byte value then fills 3..10 and the last write8 fills 11,
  // reaching 16 of 16.
  EXPECT_EQ(ring.write8(0x7f), 1);
  EXPECT_EQ(ring.write64(0x0102030405060708ULL), 8);
  EXPECT_EQ(bytes_of(ring, 3, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(ring.write8(1), 1);
  // A full ring refuses even a single byte and reports -1.
  EXPECT_EQ(ring.write8(1), -1);  // full

  unsigned short v16;
  unsigned int v32;
  unsigned char v8;
  unsigned long long v64;
  EXPECT_EQ(ring.read16(v16), 2);
  EXPECT_EQ(v16, 0x1234);
  EXPECT_EQ(ring.read32(v32), 4);
  EXPECT_EQ(v32, 0xa1b2c3d4u);
  EXPECT_EQ(ring.read8(v8), 1);
  EXPECT_EQ(v8, 0x7f);
  EXPECT_EQ(ring.read64(v64), 8);
  EXPECT_EQ(v64, 0x0102030405060708ULL);
  // After 15 of 16 bytes are read back, a four-byte read cannot be satisfied from the one byte
  // left and returns -1.
  EXPECT_EQ(ring.read32(v32), -1);  // one byte left
  // free clears both storage and capacity.
  ring.free();
  EXPECT_EQ(ring.data(), nullptr);
  EXPECT_EQ(ring.capacity(), 0u);
}

TEST(StaticRingBuffer, WritesAtMost65535BytesAndNothingWhenFull) {
  StaticRingBuffer ring;
  // 131072 is 2^17, room for two capped writes.
  ASSERT_FALSE(ring.alloc(131072));
  std::string big(70000, 'b');
  // A single write is cut to 65535 bytes even though the ring has room for all 70000.
  EXPECT_EQ(ring.write(big.data(), big.size()), 65535);
  EXPECT_EQ(ring.count(), 65535u);
  EXPECT_EQ(ring.write(big.data(), 65535), 65535);
  // Only 2 bytes are free, so the 3-byte write stores nothing and returns -1, leaving the count at
  // 131070.
  EXPECT_EQ(ring.write(big.data(), 3), -1);
  EXPECT_EQ(ring.count(), 131070u);
  ring.free();
}

TEST(StaticRingBuffer, StringsCarryALengthPrefix) {
  StaticRingBuffer ring;
  ASSERT_FALSE(ring.alloc(64));
  // The length goes first as two bytes, low byte first, so "hello" costs 2 + 5 = 7 bytes.
  EXPECT_EQ(ring.writestr("hello"), 7);
  EXPECT_EQ(bytes_of(ring, 0, 7), std::string("\x05\x00hello", 7));
  // A null string stores only a zero length, bringing the count to 9.
  EXPECT_EQ(ring.writestr(nullptr), 2);
  char buf[16];
  EXPECT_EQ(ring.readstr(buf, 4), -1);  // too long: the length is consumed, the text stays
  EXPECT_EQ(ring.count(), 7u);
  EXPECT_EQ(ring.read(buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // Returns the bytes consumed, which for the empty entry is just its 2-byte prefix.
  EXPECT_EQ(ring.readstr(buf, 4), 2);
  EXPECT_EQ(ring.count(), 0u);
  ring.free();
}

TEST(StaticRingBuffer, RefusesSizesThatAreNotPowersOfTwoAndCopiesWhole) {
  StaticRingBuffer ring;
  // Both 12 and 0 are refused (true), as neither is a power of two.
  EXPECT_TRUE(ring.alloc(12));
  EXPECT_TRUE(ring.alloc(0));
  ASSERT_FALSE(ring.alloc(8));
  // "abcdef" fills 0..5; reading four puts head at 4, and "ghij" lands at 6, 7, 0 and 1.
  ring.write("abcdef", 6);
  char skip[4];
  ring.read(skip, 4);
  ring.write("ghij", 4);  // wraps

  StaticRingBuffer copy;
  StaticRingBuffer empty;
  // Copying a ring with no storage succeeds but leaves the copy without storage.
  EXPECT_FALSE(copy.alloc_copy(empty));
  EXPECT_EQ(copy.data(), nullptr);
  // The copy keeps the source's head and wrapped layout, so reading it back gives the same six
  // bytes in order.
  ASSERT_FALSE(copy.alloc_copy(ring));
  EXPECT_EQ(copy.head(), 4u);
  char all[6];
  EXPECT_EQ(copy.read(all, 6), 6);
  EXPECT_EQ(std::string(all, 6), "efghij");
  ring.free();
  copy.free();
}

// ---------------------------------------------------------------------------
// IORingBuffer

TEST(IORingBuffer, KeepsTheLatestBytesOldestFirst) {
  struct Case {
    const char* written;
    std::string expected;
  };
  // With 8 bytes of room only the last 8 written survive, so 10 bytes lose "ab"; shorter input
  // reads back padded with zero bytes, and total still counts every byte written.
  const Case cases[] = {
      {"abcdefghij", "cdefghij"}, {"abc", std::string("abc\0\0\0\0\0", 8)}, {"", std::string(8, '\0')},
      {"abcdefgh", "abcdefgh"},   {"abcdefghijklmnopqrs", "lmnopqrs"},
  };
  for (const Case& c : cases) {
    IORingBuffer ring("test", 8);
    ring.write_fully(c.written, strlen(c.written));
    EXPECT_EQ(ring.total(), strlen(c.written));
    char out[8];
    // Pre-filling with 'x' shows read_fully overwrites every output byte, including the zero
    // padding.
    memset(out, 'x', sizeof out);
    ring.read_fully(out, sizeof out);
    EXPECT_EQ(std::string(out, 8), c.expected) << c.written;
  }
}

TEST(IORingBuffer, RegistryKeepsBuffersInOrderOfAddition) {
  // list() must return the first buffer added, which holds only if init leaves the registry empty
  // and add appends at the tail.
  IORingBuffer::init();
  IORingBuffer first("first", 4);
  IORingBuffer second("second", 4);
  IORingBuffer::add(&first);
  IORingBuffer::add(&second);
  ASSERT_EQ(IORingBuffer::list(), &first);
  EXPECT_STREQ(IORingBuffer::list()->name(), "first");
  EXPECT_EQ(first.next(), &second);
  EXPECT_EQ(second.next(), nullptr);
}

// Locked writes of whole blocks are never seen half done by locked reads.
TEST(IORingBuffer, LockedReadsSeeWholeWrites) {
  // Block size equals ring size, so each whole write replaces the entire contents; a reader that
  // sees mixed letters has seen a write half done.
  IORingBuffer ring("shared", 8);
  ring.write_fully("aaaaaaaa", 8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&ring, t] {
      std::string block(8, static_cast<char>('b' + t));
      for (int i = 0; i < 2000; i++) ring.write_fully(block.data(), 8);
    });
    threads.emplace_back([&ring] {
      for (int i = 0; i < 2000; i++) {
        char out[8];
        ring.read_fully(out, 8);
        EXPECT_EQ(std::string(out, 8), std::string(8, out[0]));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every byte is counted: the 8 initial bytes plus 2 writers × 2000 blocks × 8 bytes = 32008.
  EXPECT_EQ(ring.total(), 8u + 2 * 2000 * 8);
}

TEST(IORingBuffer, ConcurrentRegistrationKeepsEveryBuffer) {
  IORingBuffer::init();
  // Each ring lives in its own heap allocation, so the addresses handed to the registry stay fixed
  // while the vector grows.
  std::vector<std::unique_ptr<IORingBuffer>> rings;
  for (int i = 0; i < 64; i++) rings.push_back(std::make_unique<IORingBuffer>("r", 4));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&rings, t] {
      // Thread t registers indices t, t + 4, t + 8 and so on, so the four threads together add
      // each of the 64 buffers once.
      for (int i = t; i < 64; i += 4) IORingBuffer::add(rings[i].get());
    });
  }
  for (std::thread& thread : threads) thread.join();
  int listed = 0;
  for (IORingBuffer* rb = IORingBuffer::list(); rb != nullptr; rb = rb->next()) listed++;
  EXPECT_EQ(listed, 64);
}

TEST(IORingBufferDeathTest, RemoveIsNotImplemented) {
  IORingBuffer::init();
  IORingBuffer ring("ring", 4);
  IORingBuffer::add(&ring);
  // Death output must match the whole message, anchored at both ends, including the source file
  // path and a line number.
  EXPECT_DEATH(IORingBuffer::remove(&ring),
               "^qvprof: unimplemented: <function name not available> "
               "src/lib/share/io/ring_buffer\\.cpp:[0-9]+\n$");
}
