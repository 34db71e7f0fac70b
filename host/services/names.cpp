// Function names for code addresses: from each loaded object's ELF symbol
// table, which names hidden and static functions too, else from the dynamic
// symbols the loader knows.
#include <cxxabi.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "elf_symbols.hpp"
#include "host.hpp"

namespace os {

namespace {

// The main program's path as the loader gives it may be empty; its file is
// still /proc/self/exe.
const char* object_path(const Dl_info& info) {
  if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') return info.dli_fname;
  return "/proc/self/exe";
}

}  // namespace

bool dll_address_to_function_name(unsigned char* address, char* buffer, int length, int* offset, unsigned long*) {
  if (buffer == nullptr || length <= 0) return false;
  Dl_info info;
  if (dladdr(address, &info) == 0) return false;
  char raw[512];
  unsigned long into = 0;
  const char* name = nullptr;
  if (host::elf_function_name(object_path(info), reinterpret_cast<unsigned long>(info.dli_fbase),
                              reinterpret_cast<unsigned long>(address), raw, sizeof raw, &into)) {
    name = raw;
  } else if (info.dli_sname != nullptr) {
    name = info.dli_sname;
    into = static_cast<unsigned long>(address - static_cast<unsigned char*>(info.dli_saddr));
  } else {
    return false;
  }
  int status = -1;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  snprintf(buffer, length, "%s", status == 0 ? demangled : name);
  free(demangled);
  if (offset != nullptr) *offset = static_cast<int>(into);
  return true;
}

}  // namespace os
