// What the space benchmarks share: ending the run on a failed set-up step and
// reserving 2 MiB-aligned address ranges for aliases as a host does.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv_tall.h"

namespace space_bench {

constexpr uint64_t PAGE = uint64_t(2) << 20;
constexpr int RW = PROT_READ | PROT_WRITE;

[[noreturn]] inline void die(const char* what) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, std::strerror(errno));
  std::exit(1);
}

// A free, 2 MiB-aligned range of `len` bytes reserved for the module.
inline char* reserve(uint64_t len) {
  void* probe = mmap(nullptr, len + PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) die("mmap");
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<uint64_t>(probe) + PAGE - 1) & ~(PAGE - 1));
  munmap(probe, len + PAGE);
  if (qv_mreserve_tall(aligned, len, QV_TALL_RESERVE_UNTRACKED) != 0) die("qv_mreserve_tall");
  return aligned;
}

}  // namespace space_bench
