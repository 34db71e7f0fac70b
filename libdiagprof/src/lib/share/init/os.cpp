// The POSIX operating-system layer: function names come from the host.
#include "os_posix.hpp"

#include <limits.h>
#include <stdio.h>

#include "host.hpp"

namespace qvprof {

void OS::init() {}

bool OS::dladdr(void* const& address, char* buffer, unsigned long length) {
  int int_length = length > (unsigned long)INT_MAX ? INT_MAX : (int)length;
  return os::dll_address_to_function_name(static_cast<unsigned char*>(address), buffer, int_length, nullptr, nullptr);
}

int OS::errname(int error, char* buffer, unsigned long length) { return snprintf(buffer, length, "ERRNO_%d", error); }

}  // namespace qvprof
