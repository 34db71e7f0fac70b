// libhostnmt is linked into the program: its export is found in the process.
#include <dlfcn.h>

#include <cstdio>

int main() {
  void* symbol = dlsym(RTLD_DEFAULT, "hostnmt_usage");
  std::printf("hostnmt: hostnmt_usage %s\n", symbol != nullptr ? "found" : "missing");
  return symbol != nullptr ? 0 : 1;
}
