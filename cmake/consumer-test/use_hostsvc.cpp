// The host layer tells the bounds of the calling thread's stack.
#include <hostsvc/host_services.hpp>

#include <cstdio>

int main() {
  uintptr_t low = 0, high = 0;
  const bool known = host::current_stack_bounds(&low, &high);
  std::printf("hostsvc: stack bounds %s\n", known ? "known" : "unknown");
  return !known || low < high ? 0 : 1;
}
