// Function names for code addresses, from the dynamic symbol tables.
#include <cxxabi.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "host.hpp"

namespace os {

bool dll_address_to_function_name(unsigned char* address, char* buffer, int length, int* offset, unsigned long*) {
  if (buffer == nullptr || length <= 0) return false;
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) return false;
  int status = -1;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  snprintf(buffer, length, "%s", status == 0 ? demangled : info.dli_sname);
  free(demangled);
  if (offset != nullptr) *offset = static_cast<int>(address - static_cast<unsigned char*>(info.dli_saddr));
  return true;
}

}  // namespace os
