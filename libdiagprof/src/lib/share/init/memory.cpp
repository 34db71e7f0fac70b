// Heap helpers over the C allocator, with overflow-safe sizes.
#include "init.hpp"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace qvprof {

namespace {

// Zero is refused, so an alignment of 0 makes the aligned helpers return null.
bool is_power_of_2(unsigned long value) { return value != 0 && (value & (value - 1)) == 0; }

// The raw block size for `size` bytes at `alignment`; false on overflow or a
// bad alignment.
bool aligned_raw_size(unsigned long size, unsigned long alignment, unsigned long* raw_size) {
  // Adding alignment - 1 leaves room for an aligned start anywhere in the block; for example 100
  // bytes at 64 need 163.
  return is_power_of_2(alignment) && !__builtin_add_overflow(size, alignment - 1, raw_size);
}

void* align_up(void* raw, unsigned long alignment) {
  uintptr_t address = reinterpret_cast<uintptr_t>(raw);
  // Rounds up to the next multiple; for example 0x1008 at 64 becomes 0x1040.
  return reinterpret_cast<void*>((address + alignment - 1) & ~(uintptr_t)(alignment - 1));
}

void* finish_aligned(void* block, unsigned long alignment, void** raw) {
  if (block == nullptr) return nullptr;
  // The caller must free `*raw`, not the aligned pointer, which may lie inside the block.
  if (raw != nullptr) *raw = block;
  return align_up(block, alignment);
}

}  // namespace

void* Memory::alloc(unsigned long size) { return ::malloc(size); }

void* Memory::calloc(unsigned long count, unsigned long size) {
  unsigned long total;
  // An overflowing product returns null rather than a block too small for count × size.
  if (__builtin_mul_overflow(count, size, &total)) return nullptr;
  void* block = alloc(total);
  if (block != nullptr) memset(block, 0, total);
  return block;
}

void* Memory::realloc(void* pointer, unsigned long size) { return ::realloc(pointer, size); }

// The old size is ignored.
void* Memory::realloc(void* pointer, unsigned long, unsigned long new_size) { return ::realloc(pointer, new_size); }

void Memory::free(void* pointer) { ::free(pointer); }

// The size is ignored.
void Memory::free(void* pointer, unsigned long) { ::free(pointer); }

void* Memory::alloc_aligned(unsigned long size, unsigned long alignment, void** raw) {
  unsigned long raw_size;
  if (!aligned_raw_size(size, alignment, &raw_size)) return nullptr;
  return finish_aligned(alloc(raw_size), alignment, raw);
}

void* Memory::calloc_aligned(unsigned long count, unsigned long size, unsigned long alignment, void** raw) {
  unsigned long total, raw_size;
  if (__builtin_mul_overflow(count, size, &total)) return nullptr;
  if (!aligned_raw_size(total, alignment, &raw_size)) return nullptr;
  // The whole raw block is zeroed, so the aligned part is zero too.
  return finish_aligned(calloc(1, raw_size), alignment, raw);
}

void Memory::trash(void* pointer, unsigned long size, char pattern) { memset(pointer, pattern, size); }

bool Memory::is_trash(const void* pointer, unsigned long size, char pattern) {
  // An empty range never counts as trash.
  if (size == 0) return false;
  const char* bytes = static_cast<const char*>(pointer);
  for (unsigned long i = 0; i < size; i++)
    if (bytes[i] != pattern) return false;
  return true;
}

}  // namespace qvprof
