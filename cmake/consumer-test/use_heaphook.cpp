// libheaphook is linked into the program: a hook registered through its
// header sees the program's allocations.
#include <syshooks/qv_syshooks.h>

#include <cstdio>
#include <cstdlib>

namespace {
int mallocs_seen;
void count_malloc(size_t, void*) { mallocs_seen++; }
}  // namespace

int main() {
  malloc_hook_fn hook = count_malloc;
  register_malloc_hook(hook);
  void* volatile block = std::malloc(24);
  register_malloc_hook(nullptr);
  std::free(block);
  std::printf("heaphook: malloc hook saw %d call(s)\n", mallocs_seen);
  return mallocs_seen >= 1 ? 0 : 1;
}
