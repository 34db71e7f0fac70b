/*
 * Provides three byte rings. DynamicRingBuffer grows by powers of two up to a maximum and draws
 * its storage from a small shared pool of spare blocks. StaticRingBuffer has a fixed power-of-two
 * capacity and carries little-endian integers and length-prefixed strings. IORingBuffer keeps the
 * most recent bytes written, overwriting the oldest, and its instances link into one global list.
 * The dynamic and static rings wrap their indices by masking with capacity - 1, which is why their
 * capacities must be powers of two.
 */
#include "io/ring_buffer.hpp"

#include <string.h>

#include <mutex>
#include <utility>

#include "util.hpp"

namespace qvprof {

namespace {

// Ring capacities are computed in 32 bits; anything above 2^31 has no
// power of two to round up to.
const unsigned long kLargestCapacity = 1UL << 31;

unsigned long round_capacity(unsigned long size) {
  if (size > kLargestCapacity) size = kLargestCapacity;
  return next_power_of_2(static_cast<unsigned int>(size));
}

// Zero is excluded explicitly, since 0 & (0 - 1) is also 0.
bool is_power_of_2(unsigned long value) { return value != 0 && (value & (value - 1)) == 0; }

unsigned long min_ul(unsigned long a, unsigned long b) { return a < b ? a : b; }

// Large rings freed by one connection, kept for the next ones: every
// connection stream starts with a 1 MiB output ring, and taking that from
// the C library and giving it back costs a heap trim (madvise) and fresh
// page faults for each connection. A few blocks are kept, at most
// SLOTS * the largest kept size of memory.
class SpareRings {
 public:
  static constexpr unsigned long MIN_SIZE = 256 * 1024;
  static constexpr unsigned long MAX_SIZE = 4 * 1024 * 1024;
  static constexpr int SLOTS = 4;

  // A kept block of exactly `size` bytes, or null.
  void* take(unsigned long size) {
    // Only sizes from 256 KiB to 4 MiB are pooled. A block is handed out only for an exact size
    // match, and its slot is then emptied.
    if (size < MIN_SIZE || size > MAX_SIZE) return nullptr;
    std::lock_guard<std::mutex> lock(_mutex);
    for (Slot& slot : _slots) {
      if (slot.block != nullptr && slot.size == size) return std::exchange(slot.block, nullptr);
    }
    return nullptr;
  }
  // Whether the block is kept (else the caller frees it).
  bool keep(void* block, unsigned long size) {
    // The first empty slot takes the block; when all four slots are full, the caller frees it.
    if (size < MIN_SIZE || size > MAX_SIZE) return false;
    std::lock_guard<std::mutex> lock(_mutex);
    for (Slot& slot : _slots) {
      if (slot.block == nullptr) {
        slot = {block, size};
        return true;
      }
    }
    return false;
  }

 private:
  struct Slot {
    void* block;
    unsigned long size;
  };
  std::mutex _mutex;
  Slot _slots[SLOTS] = {};
};

// Never destroyed: rings may be freed by threads still running at exit.
SpareRings& spare_rings() {
  static SpareRings* rings = new SpareRings;
  return *rings;
}

}  // namespace

// ---------------------------------------------------------------------------
// DynamicRingBuffer

DynamicRingBuffer::DynamicRingBuffer(unsigned long initial, unsigned long maximum)
    : _data(nullptr), _head(0), _count(0), _capacity(round_capacity(initial)), _max_capacity(round_capacity(maximum)) {}

DynamicRingBuffer::~DynamicRingBuffer() {
  // A spare slot may keep the storage instead of freeing it; _capacity is the size the storage was
  // allocated with.
  if (_data != nullptr && !spare_rings().keep(_data, _capacity)) Memory::free(_data, _capacity);
}

bool DynamicRingBuffer::alloc() {
  // Returns true on failure, and a zero capacity counts as one. A pooled block of exactly this
  // capacity is preferred over a fresh allocation.
  if (_capacity == 0) return true;
  _data = static_cast<char*>(spare_rings().take(_capacity));
  if (_data == nullptr) _data = static_cast<char*>(Memory::alloc(_capacity));
  return _data == nullptr;
}

unsigned long DynamicRingBuffer::write(const char* buf, unsigned long len) {
  // Writes only what fits and returns that count, so a full ring returns 0. The copy goes in
  // pieces because the free space may wrap past the end of storage.
  unsigned long n = min_ul(len, free_space());
  unsigned long done = 0;
  while (done < n) {
    unsigned long piece = min_ul(n - done, contiguous_free());
    memcpy(write_position(), buf + done, piece);
    _count += piece;
    done += piece;
  }
  return n;
}

unsigned long DynamicRingBuffer::contiguous_used() const { return min_ul(_count, _capacity - _head); }

void DynamicRingBuffer::consume(unsigned long n) {
  // Masking wraps the head. Once the ring is empty, the head returns to 0 so the next writes start
  // unwrapped.
  _head = (_head + n) & mask();
  _count -= n;
  if (_count == 0) _head = 0;
}

unsigned long DynamicRingBuffer::take(char* buf, unsigned long len) {
  // A request beyond the held count takes only what is held, so an empty ring returns 0.
  if (len > _count) len = _count;
  for (unsigned long done = 0; done < len;) {
    unsigned long piece = contiguous_used();
    if (piece > len - done) piece = len - done;
    memcpy(buf + done, _data + _head, piece);
    consume(piece);
    done += piece;
  }
  return len;
}

int DynamicRingBuffer::take_byte() {
  // Returns -1 when empty, otherwise the byte as 0..255, so a 0xff byte is never confused with -1.
  if (_count == 0) return -1;
  unsigned char c = static_cast<unsigned char>(_data[_head]);
  consume(1);
  return c;
}

// Growth keeps the byte order: a wrapped tail at the start of storage is
// moved to follow the old end, as far as the new room reaches, and the rest
// of it slides down to the start. A size that would not grow the ring is a
// no-op, so held bytes are never cut.
bool DynamicRingBuffer::realloc(unsigned long size) {
  // Returns true on failure: a size above 2^31, or a rounded size above the maximum.
  if (size > kLargestCapacity) return true;
  unsigned long new_capacity = next_power_of_2(static_cast<unsigned int>(size));
  if (new_capacity > _max_capacity) return true;
  if (_data != nullptr && new_capacity <= _capacity) return false;
  char* grown = static_cast<char*>(Memory::realloc(_data, _capacity, new_capacity));
  if (grown == nullptr) return true;
  _data = grown;
  unsigned long old_capacity = _capacity;
  // For example, with capacity 8, head 6 and count 5, the bytes sit at 6, 7 and 0..2, so wrapped
  // is 3. Growing to 16 copies those 3 bytes to 8..10, right after the old end, and nothing is
  // left to slide.
  if (_head + _count > old_capacity) {
    unsigned long wrapped = _head + _count - old_capacity;
    unsigned long moved = min_ul(new_capacity - old_capacity, wrapped);
    memcpy(_data + old_capacity, _data, moved);
    memmove(_data, _data + moved, wrapped - moved);
  }
  _capacity = new_capacity;
  return false;
}

void DynamicRingBuffer::compact() {
  // Only an unwrapped ring with a nonzero head is moved down; a wrapped ring is left as it is.
  if (_head + _count > _capacity || _head == 0) return;
  if (_count > 0) memmove(_data, _data + _head, _count);
  _head = 0;
}

// ---------------------------------------------------------------------------
// StaticRingBuffer

// Indices wrap by masking, so a capacity that is not a power of two would
// scramble the data: such a size is refused.
bool StaticRingBuffer::alloc(unsigned long size) {
  if (!is_power_of_2(size)) return true;
  _data = static_cast<char*>(Memory::alloc(size));
  if (_data == nullptr) return true;
  _head = _count = 0;
  _capacity = size;
  return false;
}

bool StaticRingBuffer::alloc_copy(const StaticRingBuffer& other) {
  // A source without storage leaves this ring untouched and reports success. Otherwise the whole
  // storage is copied, so head and count carry over unchanged.
  if (other._data == nullptr) return false;
  if (alloc(other._capacity)) return true;
  memcpy(_data, other._data, other._capacity);
  _head = other._head;
  _count = other._count;
  return false;
}

void StaticRingBuffer::free() {
  if (_data != nullptr) Memory::free(_data, _capacity);
  _data = nullptr;
  _head = _count = _capacity = 0;
}

void StaticRingBuffer::copy_out(char* buf, unsigned long n) const {
  // Copies n bytes starting at the head, in two pieces when they wrap past the end; read checks n
  // against _count first.
  unsigned long first = min_ul(n, _capacity - _head);
  memcpy(buf, _data + _head, first);
  memcpy(buf + first, _data, n - first);
}

void StaticRingBuffer::copy_in(const char* buf, unsigned long n) {
  // The tail is where the next byte goes; write and write_le have already checked that n fits.
  unsigned long tail = (_head + _count) & (_capacity - 1);
  unsigned long first = min_ul(n, _capacity - tail);
  memcpy(_data + tail, buf, first);
  memcpy(_data, buf + first, n - first);
  _count += n;
}

long StaticRingBuffer::read(char* buf, unsigned long n) {
  if (n > _count) return -1;
  if (n == 0) return 0;
  copy_out(buf, n);
  _head = (_head + n) & (_capacity - 1);
  _count -= n;
  return static_cast<long>(n);
}

long StaticRingBuffer::write(const char* buf, unsigned long n) {
  // One write stores at most 65535 bytes; a larger n is cut to that, and the returned count shows
  // it.
  if (n > 65535) n = 65535;
  // Writes are all or nothing: when n exceeds the free space, nothing is stored and -1 is
  // returned.
  if (n > _capacity - _count) return -1;
  if (n == 0) return 0;
  copy_in(buf, n);
  return static_cast<long>(n);
}

long StaticRingBuffer::read_le(unsigned long long& value, unsigned width) {
  unsigned char bytes[8];
  if (read(reinterpret_cast<char*>(bytes), width) < 0) return -1;
  value = 0;
  // Little-endian order: the last byte read is the most significant. For example, bytes 0x34 then
  // 0x12 with width 2 give 0x1234.
  for (unsigned i = width; i-- > 0;) value = (value << 8) | bytes[i];
  return width;
}

long StaticRingBuffer::write_le(unsigned long long value, unsigned width) {
  // The space is checked first, so a value is never partly written.
  if (_capacity - _count < width) return -1;
  char bytes[8];
  for (unsigned i = 0; i < width; i++) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  copy_in(bytes, width);
  return width;
}

long StaticRingBuffer::read8(unsigned char& value) {
  unsigned long long v;
  if (read_le(v, 1) < 0) return -1;
  value = static_cast<unsigned char>(v);
  return 1;
}

long StaticRingBuffer::read16(unsigned short& value) {
  unsigned long long v;
  if (read_le(v, 2) < 0) return -1;
  value = static_cast<unsigned short>(v);
  return 2;
}

long StaticRingBuffer::read32(unsigned int& value) {
  unsigned long long v;
  if (read_le(v, 4) < 0) return -1;
  value = static_cast<unsigned int>(v);
  return 4;
}

long StaticRingBuffer::read64(unsigned long long& value) { return read_le(value, 8); }

long StaticRingBuffer::write8(unsigned char value) { return write_le(value, 1); }
long StaticRingBuffer::write16(unsigned short value) { return write_le(value, 2); }
long StaticRingBuffer::write32(unsigned int value) { return write_le(value, 4); }
long StaticRingBuffer::write64(unsigned long long value) { return write_le(value, 8); }

long StaticRingBuffer::writestr(const char* str) {
  // A string is stored as a 16-bit length followed by its bytes, with no terminator. Null writes
  // length 0, and longer strings are cut to 65535 bytes.
  if (str == nullptr) return write16(0);
  unsigned long len = min_ul(strlen(str), 65535);
  if (write16(static_cast<unsigned short>(len)) < 0) return -1;
  if (write(str, len) < 0) return -1;
  return static_cast<long>(len) + 2;
}

long StaticRingBuffer::readstr(char* buf, unsigned long max) {
  unsigned short len;
  if (read16(len) < 0) return -1;
  // A length above max fails with -1. No terminator is added to buf.
  if (len > max) return -1;
  if (read(buf, len) != len) return -1;
  return len + 2;
}

// ---------------------------------------------------------------------------
// IORingBuffer

IORingBuffer* IORingBuffer::_list = nullptr;
Mutex* IORingBuffer::_list_mutex = nullptr;

IORingBuffer::IORingBuffer(const char* name, unsigned long size)
    : _mutex(true),
      _data(static_cast<char*>(Memory::calloc(size, 1))),
      _name(nullptr),
      _size(size),
      _total(0),
      _next(nullptr) {
  // The name is copied. If that allocation fails, _name stays null and the destructor skips it.
  unsigned long len = strlen(name);
  _name = static_cast<char*>(Memory::alloc(len + 1));
  if (_name != nullptr) memcpy(_name, name, len + 1);
}

IORingBuffer::~IORingBuffer() {
  if (_data != nullptr) Memory::free(_data, _size);
  if (_name != nullptr) Memory::free(_name, strlen(_name) + 1);
}

unsigned long IORingBuffer::write(const char* buf, unsigned long offset, unsigned long len) {
  if (!is_usable()) return 0;
  // _total counts every byte ever written, so _total % _size is the next position. A write stops
  // at the end of storage, and write_fully continues at 0. For example, with size 8, total 6 and 5
  // bytes, 2 bytes go to 6..7 and then 3 go to 0..2, overwriting the oldest.
  unsigned long pos = _total % _size;
  unsigned long n = min_ul(len, _size - pos);
  memcpy(_data + pos, buf + offset, n);
  _total += n;
  return n;
}

unsigned long IORingBuffer::read(char* buf, unsigned long offset, unsigned long len) {
  if (!is_usable()) return 0;
  // Before the first wrap, offset counts from the start of storage, and positions past _total read
  // as zeros.
  if (_total < _size) {
    if (offset >= _total) {
      memset(buf + offset, 0, len);
      return len;
    }
    unsigned long n = min_ul(len, _total - offset);
    memcpy(buf + offset, _data + offset, n);
    return n;
  }
  // After a wrap, offset counts from the oldest byte, at _total % _size. For example, with size 8
  // and total 11, offset 0 reads 3..7, and then offset 5 reads 0..2.
  unsigned long start = (_total + offset) % _size;
  unsigned long n = min_ul(len, _size - start);
  memcpy(buf + offset, _data + start, n);
  return n;
}

void IORingBuffer::write_fully(const char* buf, unsigned long len) {
  MutexLocker lock(_mutex);
  // The loop is needed because each write stops at the end of storage; a zero from an unusable
  // buffer ends it.
  for (unsigned long done = 0; done < len;) {
    unsigned long n = write(buf, done, len - done);
    if (n == 0) break;
    done += n;
  }
}

void IORingBuffer::read_fully(char* buf, unsigned long len) {
  MutexLocker lock(_mutex);
  for (unsigned long done = 0; done < len;) {
    unsigned long n = read(buf, done, len - done);
    if (n == 0) break;
    done += n;
  }
}

// Must run before add, which checks for the mutex.
void IORingBuffer::init() { _list_mutex = new Mutex(true); }

void IORingBuffer::add(IORingBuffer* rb) {
  guarantee(_list_mutex != nullptr);
  MutexLocker lock(*_list_mutex);
  rb->_next = nullptr;
  // New buffers are appended at the tail, so the list keeps registration order.
  IORingBuffer** link = &_list;
  while (*link != nullptr) link = &(*link)->_next;
  *link = rb;
}

// Buffers stay registered for the life of the process.
void IORingBuffer::remove(IORingBuffer*) {
  guarantee(_list_mutex != nullptr);
  MutexLocker lock(*_list_mutex);
  unimplemented();
}

}  // namespace qvprof
