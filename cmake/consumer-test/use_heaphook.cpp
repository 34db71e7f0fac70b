// libheaphook is linked into the program: its export is found in the process.
#include <dlfcn.h>

#include <cstdio>

int main() {
  void* symbol = dlsym(RTLD_DEFAULT, "register_malloc_hook");
  std::printf("heaphook: register_malloc_hook %s\n", symbol != nullptr ? "found" : "missing");
  return symbol != nullptr ? 0 : 1;
}
