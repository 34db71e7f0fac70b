// The operating-system layer of the qvprof runtime on POSIX systems.
#pragma once

#include "host.hpp"
#include "init.hpp"

namespace qvprof QVPROF_API {

class OS {
 public:
  // Start hook of the OS layer, run by qvprof::init().
  static void init();
  // Asks the host for the name of the function containing `address`;
  // true when `buffer` now holds it.
  static bool dladdr(void* const& address, char* buffer, unsigned long length);
  // The host's stack walker, asked anew on every call; null when the host
  // cannot walk stacks. Safe to call inside malloc.
  static HostStackWalker stack_walker() { return get_backtrace_callback(); }
  // Writes "ERRNO_<n>"; returns the snprintf result.
  static int errname(int error, char* buffer, unsigned long length);
};

}  // namespace QVPROF_API
