/*
 * Holds the native small page size, filled by a load-time constructor or, failing that, by the
 * first native_small_page_size call.
 */
#include "pmem/pmem_helper.hpp"

#include <unistd.h>

uint64_t PMEM_Helper::_native_small_page_size = 0;
bool PMEM_Helper::_initialized = false;

void PMEM_Helper::initialize() {
  _native_small_page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  _initialized = true;
}

uint64_t PMEM_Helper::native_small_page_size() {
  if (!_initialized) initialize();  // a static user that runs before the load-time constructor
  return _native_small_page_size;
}

namespace {
__attribute__((constructor)) void initialize_page_size_at_load() { PMEM_Helper::initialize(); }
}  // namespace
