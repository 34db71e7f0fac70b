/*
 * Keeps free ranges of unsigned addresses in a doubly linked list sorted by start. Each node is a
 * non-empty [start, end) range. alloc_block takes from the front of the first range that fits,
 * alloc_specific cuts an exact range out, and free_block merges a freed range with its neighbours.
 * Nodes come from the heap and are counted in the internal usage. The class itself takes no lock.
 */
#include "utils/firstFitAllocator.hpp"

#include <cerrno>
#include <cstdio>

#include "utils/errno_keeper.hpp"
#include "utils/log.hpp"

// A size of 0 leaves the list empty.
AOFirstFitAllocator::AOFirstFitAllocator(uint64_t start, uint64_t size) { free_block(start, size); }

AOFirstFitAllocator::~AOFirstFitAllocator() {
  while (_head != nullptr) remove(_head);
}

bool AOFirstFitAllocator::insert_before(Node* before, uint64_t start, uint64_t end) {
  Node* node = NodeAllocator::allocate();
  if (node == nullptr) return false;
  node->block = AddressBlock{start, end};
  node->next = before;
  // With no successor given, the new node goes after the current tail.
  node->prev = (before != nullptr) ? before->prev : _tail;
  if (node->prev != nullptr)
    node->prev->next = node;
  else
    _head = node;
  if (before != nullptr)
    before->prev = node;
  else
    _tail = node;
  return true;
}

void AOFirstFitAllocator::remove(Node* node) {
  if (node->prev != nullptr)
    node->prev->next = node->next;
  else
    _head = node->next;
  if (node->next != nullptr)
    node->next->prev = node->prev;
  else
    _tail = node->prev;
  NodeAllocator::deallocate(node);
}

int64_t AOFirstFitAllocator::alloc_block(uint64_t size) {
  for (Node* node = _head; node != nullptr; node = node->next) {
    // Takes the first range that fits. For example, with [10,14) and [20,30), a request for 6
    // skips the first range, returns 20 and leaves [26,30).
    if (node->block.size() < size) continue;
    uint64_t start = node->block.start;
    // An exact fit removes the node, which keeps the rule that no range is empty.
    if (node->block.size() == size)
      remove(node);
    else
      node->block.shrink_from_front(size);
    return static_cast<int64_t>(start);
  }
  // An empty list, or no range large enough, gives ENOMEM.
  return fail(ENOMEM);
}

int64_t AOFirstFitAllocator::alloc_first_block(uint64_t& size) {
  // Leaves errno untouched, unlike alloc_block.
  if (_head == nullptr) return -1;
  uint64_t start = _head->block.start;
  size = _head->block.size();
  remove(_head);
  return static_cast<int64_t>(start);
}

int64_t AOFirstFitAllocator::alloc_specific(uint64_t start, uint64_t size) {
  uint64_t end = start + size;
  for (Node* node = _head; node != nullptr; node = node->next) {
    AddressBlock& block = node->block;
    // The list is sorted, so once a range starts above start, no later range can contain it.
    if (start < block.start) break;
    if (start == block.start) {
      if (block.size() < size) break;
      if (block.size() == size)
        remove(node);
      else
        block.shrink_from_front(size);
      return 0;
    }
    // start lies inside this range. The request is either the tail of the range or its middle.
    if (start < block.end) {
      if (end > block.end) break;
      if (end == block.end) {
        block.shrink_from_back(size);
      } else {
        // Split: the lower part stays in this node, the upper part follows it.
        if (!insert_before(node->next, end, block.end)) break;
        block.end = start;
      }
      return 0;
    }
  }
  return fail(ENOMEM);
}

int64_t AOFirstFitAllocator::free_block(uint64_t start, uint64_t size) {
  if (size == 0) return 0;  // an empty range would break the no-empty-block invariant
  uint64_t end = start + size;
  Node* current = _head;
  while (current != nullptr && current->block.start <= start) current = current->next;

  if (current == nullptr) {  // nothing starts above: append or grow the last block
    if (_tail != nullptr) {
      if (_tail->block.end > start) QV_FATAL("Overlapping with last chunk in AOFF List");
      if (_tail->block.end == start) {
        _tail->block.grow_from_back(size);
        return 0;
      }
    }
    if (!insert_before(nullptr, start, end)) return fail(ENOMEM);
    return 0;
  }

  if (end > current->block.start) QV_FATAL("Overlapping with current chunk in AOFF List");
  Node* previous = current->prev;
  if (previous != nullptr) {
    if (previous->block.end > start) QV_FATAL("Overlapping with previous chunk in AOFF List");
    if (previous->block.end == start) {
      // For example, freeing 13 with size 4 between [10,13) and [17,20) joins them into [10,20)
      // and drops one node.
      if (end == current->block.start) {  // three ranges become one
        previous->block.grow_from_back(size + current->block.size());
        remove(current);
      } else {
        previous->block.grow_from_back(size);
      }
      return 0;
    }
  }
  if (end == current->block.start) {
    current->block.grow_from_front(size);
    return 0;
  }
  // No neighbour touches the range, so a new node is needed, and that can fail with ENOMEM.
  if (!insert_before(current, start, end)) return fail(ENOMEM);
  return 0;
}

void AOFirstFitAllocator::free_blocks_do_closure(Allocator_Closure* closure) {
  // Visits the ranges in ascending address order.
  for (Node* node = _head; node != nullptr; node = node->next)
    closure->do_closure(node->block.start, node->block.size());
}

void AOFirstFitAllocator::print_freelist() {
  for (Node* node = _head; node != nullptr; node = node->next)
    for (uint64_t address = node->block.start; address < node->block.end; address++) printf("%lu ", address);
  printf("\n");
}

void AOFirstFitAllocator::print_freeblocks() {
  for (Node* node = _head; node != nullptr; node = node->next)
    printf("[%lu-%lu], ", node->block.start, node->block.end - 1);
  printf("\n");
}
