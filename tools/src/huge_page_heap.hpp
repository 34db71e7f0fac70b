// Asks for the heap to be backed by transparent huge pages, for a batch run
// that builds tens of MiB of small objects: faulting that memory in 4 KiB at a
// time costs a run a fifth of its time on a virtual machine, where each fault
// also exits to the hypervisor.
#pragma once

#include <cstddef>

namespace locmap {

// Grows the heap by `bytes` of address space at once (touching none of it),
// keeps what is freed in it there rather than returning it to the kernel, and
// advises the kernel to fault it in as huge pages. Resident memory still grows
// only as pages are used, by up to one huge page more. Does nothing where the
// allocator or kernel declines; call it before the run allocates much.
void backHeapWithHugePages(size_t bytes);

}  // namespace locmap
