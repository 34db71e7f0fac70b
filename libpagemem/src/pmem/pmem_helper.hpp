// The system's native small page size, read once when the library is loaded.
#pragma once

#include <cstdint>

class PMEM_Helper {
 public:
  static void initialize();
  static uint64_t native_small_page_size();

 private:
  static uint64_t _native_small_page_size;
  static bool _initialized;
};
