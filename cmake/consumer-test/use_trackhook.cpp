// libtrackhook is linked into the program: its header declares what the
// library exports and the types of the host's intercepts.
#include <syshooks/qv_syshooks.h>

#include <cstdio>

namespace {
void* no_tracking(size_t) { return nullptr; }
}  // namespace

int main() {
  malloc_intercept_fn intercept = no_tracking;
  validate_dlsym_result(reinterpret_cast<const void*>(intercept), "MallocIntercept");
  std::printf("trackhook: validate_dlsym_result accepted an intercept\n");
  return intercept(16) == nullptr ? 0 : 1;
}
