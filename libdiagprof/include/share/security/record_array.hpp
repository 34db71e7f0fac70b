// A growable array of fixed records for the user and rule tables: starts with
// room for 8 and grows to the next power of two when full. Records are copied
// in and out by value, so the array owns what it holds.
#pragma once

#include "init.hpp"
#include "util.hpp"

namespace qvprof QVPROF_API {

template <class T>
class RecordArray {
 public:
  static constexpr unsigned int INITIAL_CAPACITY = 8;

  RecordArray() : _items(new T[INITIAL_CAPACITY]), _capacity(INITIAL_CAPACITY), _count(0) {}
  ~RecordArray() { delete[] _items; }
  RecordArray(const RecordArray& other) : RecordArray() { *this = other; }
  RecordArray& operator=(const RecordArray& other) {
    if (this == &other) return *this;
    clear();
    for (unsigned int i = 0; i < other._count; i++) append(other._items[i]);
    return *this;
  }

  unsigned int count() const { return _count; }
  unsigned int capacity() const { return _capacity; }
  T& at(unsigned int i) { return _items[i]; }
  const T& at(unsigned int i) const { return _items[i]; }

  void append(const T& item) {
    if (_count == _capacity) grow();
    _items[_count++] = item;
  }
  // Closes the gap, keeping the order of the rest.
  void remove_at(unsigned int i) {
    for (; i + 1 < _count; i++) _items[i] = _items[i + 1];
    _items[--_count] = T();
  }
  // Drops every record; the room stays.
  void clear() {
    for (unsigned int i = 0; i < _count; i++) _items[i] = T();
    _count = 0;
  }

 private:
  void grow() {
    unsigned int capacity = next_power_of_2(_capacity + 1);
    guarantee(capacity > _capacity);
    T* items = new T[capacity];
    for (unsigned int i = 0; i < _count; i++) items[i] = _items[i];
    delete[] _items;
    _items = items;
    _capacity = capacity;
  }

  T* _items;
  unsigned int _capacity;
  unsigned int _count;
};

}  // namespace QVPROF_API
