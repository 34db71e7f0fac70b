// The host's native memory tracking: the intercept functions that a tracking
// interposer routes the C heap to, counting blocks and bytes per process.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

void* MallocIntercept(size_t size);
void* ReallocIntercept(void* pointer, size_t size);
void FreeIntercept(void* pointer);
size_t MallocUsableSizeIntercept(void* pointer);

struct HostNmtUsage {
  uint64_t mallocs;        // MallocIntercept calls
  uint64_t reallocs;       // ReallocIntercept calls
  uint64_t frees;          // FreeIntercept calls with a tracked block
  uint64_t foreign_frees;  // FreeIntercept calls with a block the tracker never handed out
  uint64_t live_blocks;
  uint64_t live_bytes;
  uint64_t self_allocations;  // heap blocks the tracker took for itself inside MallocIntercept
};

void hostnmt_usage(HostNmtUsage* usage);

// When on, every MallocIntercept also allocates and frees a small block of its
// own through the process's malloc, as a tracker that grows its tables does.
void hostnmt_set_self_allocation(int on);
}
