// Bytes the library has allocated for its own bookkeeping: every allocation
// of records, zones, accounts and list nodes adds its size, every free
// subtracts it.
#pragma once

#include <cstdint>

class InternalMemoryUsage {
 public:
  static void inc_internal_usage(uint64_t bytes);
  // Fatal when bytes exceeds the current value.
  static void dec_internal_usage(uint64_t bytes);
  static uint64_t get_internal_usage();
};
