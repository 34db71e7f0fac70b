// Address-ordered first-fit range allocator over unsigned 64-bit addresses.
// Free ranges are kept sorted and coalesced on every free; the owner
// serialises access. Used for physical free and defunded page lists and for
// the virtual page managers' page indexes.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "utils/internalMemoryUsage.hpp"

// One free range [start, end).
struct AddressBlock {
  uint64_t start;
  uint64_t end;

  uint64_t size() const { return end - start; }
  void shrink_from_front(uint64_t n) { start += n; }
  void shrink_from_back(uint64_t n) { end -= n; }
  void grow_from_front(uint64_t n) { start -= n; }
  void grow_from_back(uint64_t n) { end += n; }
};

// Visitor of free ranges.
class Allocator_Closure {
 public:
  virtual void do_closure(uint64_t start, uint64_t size) = 0;
  virtual ~Allocator_Closure() = default;
};

class Allocator {
 public:
  virtual int64_t alloc_block(uint64_t size) = 0;
  virtual int64_t free_block(uint64_t start, uint64_t size) = 0;
  virtual int64_t alloc_specific(uint64_t start, uint64_t size) = 0;
  virtual void free_blocks_do_closure(Allocator_Closure* closure) = 0;
  virtual void print_freelist() = 0;
  virtual void print_freeblocks() = 0;
  virtual ~Allocator() = default;
};

// Node allocator of the free-range list: the ordinary heap, counted in the
// internal usage. Returns null when the heap is exhausted.
template <typename Node>
class CustomCHeapAllocator {
 public:
  static Node* allocate() {
    void* memory = malloc(sizeof(Node));
    if (memory == nullptr) return nullptr;
    InternalMemoryUsage::inc_internal_usage(sizeof(Node));
    return static_cast<Node*>(memory);
  }
  static void deallocate(Node* node) {
    free(node);
    InternalMemoryUsage::dec_internal_usage(sizeof(Node));
  }
};

class AOFirstFitAllocator : public Allocator {
 public:
  AOFirstFitAllocator() = default;
  // One free range, made by free_block(start, size).
  AOFirstFitAllocator(uint64_t start, uint64_t size);
  ~AOFirstFitAllocator() override;
  AOFirstFitAllocator(const AOFirstFitAllocator&) = delete;
  AOFirstFitAllocator& operator=(const AOFirstFitAllocator&) = delete;

  // Start of the first free range of at least size, or -1 with ENOMEM.
  int64_t alloc_block(uint64_t size) override;
  // 0, or -1 with ENOMEM when no list node can be allocated; overlaps are fatal.
  int64_t free_block(uint64_t start, uint64_t size) override;
  // 0 when exactly [start, start + size) was free; -1 with ENOMEM otherwise.
  int64_t alloc_specific(uint64_t start, uint64_t size) override;
  void free_blocks_do_closure(Allocator_Closure* closure) override;
  void print_freelist() override;
  void print_freeblocks() override;

  // Removes the lowest free range whole; -1 (errno untouched) when empty.
  int64_t alloc_first_block(uint64_t& size);

  bool is_empty() const { return _head == nullptr; }

 private:
  struct Node {
    AddressBlock block;
    Node* prev;
    Node* next;
  };
  using NodeAllocator = CustomCHeapAllocator<Node>;

  // Inserts [start, end) before `before` (null: at the tail); false when no node.
  bool insert_before(Node* before, uint64_t start, uint64_t end);
  void remove(Node* node);

  Node* _head = nullptr;
  Node* _tail = nullptr;
};
