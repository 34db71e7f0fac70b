// libtrackhook is linked into the program: its export is found in the process.
#include <dlfcn.h>

#include <cstdio>

int main() {
  void* symbol = dlsym(RTLD_DEFAULT, "validate_dlsym_result");
  std::printf("trackhook: validate_dlsym_result %s\n", symbol != nullptr ? "found" : "missing");
  return symbol != nullptr ? 0 : 1;
}
