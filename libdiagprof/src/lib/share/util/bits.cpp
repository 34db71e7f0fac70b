// Bit helpers for table sizing and rule validation.
#include "util.hpp"

namespace qvprof {

unsigned int next_power_of_2(unsigned int value) {
  if ((value & (value - 1)) == 0) return value;  // 0 or already a power of two
  if (value > (1U << 31)) return 0;
  return 1U << (32 - __builtin_clz(value));
}

bool population_count(unsigned int value) { return __builtin_popcount(value) != 0; }

}  // namespace qvprof
