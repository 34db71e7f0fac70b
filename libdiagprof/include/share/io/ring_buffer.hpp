// Ring buffers of the I/O layer: the growable power-of-two ring behind
// BufferedStream, a fixed power-of-two ring with typed little-endian access,
// and a named, locked ring that keeps the latest bytes written to it.
#pragma once

#include "init.hpp"

namespace qvprof QVPROF_API {

// Power-of-two ring whose storage may grow up to a maximum capacity. Byte i of
// the held data lies at (head + i) & (capacity - 1). Nothing is allocated
// until alloc() or realloc().
class DynamicRingBuffer {
 public:
  DynamicRingBuffer(unsigned long initial, unsigned long maximum);
  ~DynamicRingBuffer();
  DynamicRingBuffer(const DynamicRingBuffer&) = delete;
  DynamicRingBuffer& operator=(const DynamicRingBuffer&) = delete;

  bool alloc();                                             // true on failure
  unsigned long write(const char* buf, unsigned long len);  // copies min(len, free)
  bool realloc(unsigned long size);                         // grow; true on failure
  void compact();                                           // move unwrapped bytes to the start

  char* data() const { return _data; }
  unsigned long head() const { return _head; }
  unsigned long count() const { return _count; }
  unsigned long capacity() const { return _capacity; }
  unsigned long max_capacity() const { return _max_capacity; }
  unsigned long free_space() const { return _data == nullptr ? 0 : _capacity - _count; }
  bool is_empty() const { return _count == 0; }

  // The stretch of free storage that starts at the write position and does
  // not cross the end of storage.
  char* write_position() const { return _data + ((_head + _count) & mask()); }
  unsigned long contiguous_free() const {
    if (_data == nullptr || _count == _capacity) return 0;
    unsigned long tail = (_head + _count) & mask();
    return tail >= _head ? _capacity - tail : _head - tail;
  }
  // The stretch of held bytes that starts at head and does not cross the end.
  unsigned long contiguous_used() const;
  void commit(unsigned long n) { _count += n; }      // n bytes were placed at write_position()
  void consume(unsigned long n);                     // drop n bytes from head
  int take_byte();                                   // oldest byte as 0..255, -1 when empty
  unsigned long take(char* buf, unsigned long len);  // moves out min(len, count) oldest bytes

 private:
  unsigned long mask() const { return _capacity - 1; }

  char* _data;
  unsigned long _head;
  unsigned long _count;
  unsigned long _capacity;
  unsigned long _max_capacity;
};

// Fixed power-of-two ring for records: typed values are stored least
// significant byte first, strings carry a 16-bit length prefix.
class StaticRingBuffer {
 public:
  StaticRingBuffer() : _data(nullptr), _head(0), _count(0), _capacity(0) {}

  bool alloc(unsigned long size);  // size must be a power of two
  bool alloc_copy(const StaticRingBuffer& other);
  void free();
  void clear() { _head = _count = 0; }

  long read(char* buf, unsigned long n);
  long read8(unsigned char& value);
  long read16(unsigned short& value);
  long read32(unsigned int& value);
  long read64(unsigned long long& value);
  long readstr(char* buf, unsigned long max);

  long write(const char* buf, unsigned long n);
  long write8(unsigned char value);
  long write16(unsigned short value);
  long write32(unsigned int value);
  long write64(unsigned long long value);
  long writestr(const char* str);

  char* data() const { return _data; }
  unsigned long head() const { return _head; }
  unsigned long count() const { return _count; }
  unsigned long capacity() const { return _capacity; }

 private:
  long read_le(unsigned long long& value, unsigned width);
  long write_le(unsigned long long value, unsigned width);
  void copy_out(char* buf, unsigned long n) const;
  void copy_in(const char* buf, unsigned long n);

  char* _data;
  unsigned long _head;
  unsigned long _count;
  unsigned long _capacity;
};

// A named ring of any size that keeps the most recent bytes written to it,
// with a process-wide registry of buffers for the host to find.
class IORingBuffer {
 public:
  IORingBuffer(const char* name, unsigned long size);
  ~IORingBuffer();
  IORingBuffer(const IORingBuffer&) = delete;
  IORingBuffer& operator=(const IORingBuffer&) = delete;

  // Unlocked: the caller holds the buffer's mutex.
  unsigned long read(char* buf, unsigned long offset, unsigned long len);
  unsigned long write(const char* buf, unsigned long offset, unsigned long len);
  // Locked: the retained bytes oldest first, zero-padded while fewer were written.
  void read_fully(char* buf, unsigned long len);
  void write_fully(const char* buf, unsigned long len);

  const char* name() const { return _name; }
  unsigned long size() const { return _size; }
  unsigned long total() const { return _total; }
  IORingBuffer* next() const { return _next; }
  Mutex* mutex() { return &_mutex; }

  static void init();
  static void add(IORingBuffer* rb);
  static void remove(IORingBuffer* rb);
  static IORingBuffer* list() { return _list; }

 private:
  bool is_usable() const { return _data != nullptr && _size != 0; }

  Mutex _mutex;
  char* _data;
  char* _name;
  unsigned long _size;
  unsigned long _total;
  IORingBuffer* _next;

  static IORingBuffer* _list;
  static Mutex* _list_mutex;
};

}  // namespace QVPROF_API
