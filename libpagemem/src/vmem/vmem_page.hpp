// The 2 MiB page of the virtual memory manager: byte counts become page
// counts by a shift, and page multiples are tested with the mask.
#pragma once

#include <cstdint>

constexpr int VMEM_PAGE_SHIFT = 21;
constexpr uint64_t VMEM_PAGE_SIZE = uint64_t(1) << VMEM_PAGE_SHIFT;
constexpr uint64_t VMEM_PAGE_MASK = VMEM_PAGE_SIZE - 1;

inline bool vmem_is_page_aligned(uint64_t value) { return (value & VMEM_PAGE_MASK) == 0; }
inline char* vmem_page_addr(void* base, long page) {
  return static_cast<char*>(base) + (page << VMEM_PAGE_SHIFT);
}
