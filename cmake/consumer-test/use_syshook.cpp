// libsyshook is linked into the program: its export is found in the process.
#include <dlfcn.h>

#include <cstdio>

int main() {
  void* symbol = dlsym(RTLD_DEFAULT, "register_mprotect_hook");
  std::printf("syshook: register_mprotect_hook %s\n", symbol != nullptr ? "found" : "missing");
  return symbol != nullptr ? 0 : 1;
}
