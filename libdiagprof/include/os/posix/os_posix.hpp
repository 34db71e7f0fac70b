// The operating-system layer of the qvprof runtime on POSIX systems.
#pragma once

#include "init.hpp"

namespace qvprof QVPROF_API {

class OS {
 public:
  // Start hook of the OS layer, run by qvprof::init().
  static void init();
  // Asks the host for the name of the function containing `address`;
  // true when `buffer` now holds it.
  static bool dladdr(void* const& address, char* buffer, unsigned long length);
  // Writes "ERRNO_<n>"; returns the snprintf result.
  static int errname(int error, char* buffer, unsigned long length);
};

} // namespace qvprof
