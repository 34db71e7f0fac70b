#include "huge_page_heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace locmap {

void backHeapWithHugePages(size_t bytes) {
  constexpr uintptr_t hugePage = uintptr_t(2) << 20;
  // Blocks up to the allocator's largest threshold come from the heap rather
  // than mappings of their own, and the heap is neither trimmed nor grown in
  // small steps: each new extension would be a region without the advice.
  if (!mallopt(M_MMAP_THRESHOLD, 32 << 20) || !mallopt(M_TRIM_THRESHOLD, int(bytes)) || !mallopt(M_TOP_PAD, int(bytes)))
    return;
  auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  // Larger than the heap's initial free space, so the allocator extends it
  // (volatile: the compiler may drop an allocation nothing uses).
  void* volatile extension = std::malloc(1 << 20);
  auto after = reinterpret_cast<uintptr_t>(sbrk(0));
  std::free(extension);
  uintptr_t start = (before + hugePage - 1) & ~(hugePage - 1);
  if (after > start) madvise(reinterpret_cast<void*>(start), after - start, MADV_HUGEPAGE);
}

}  // namespace locmap
