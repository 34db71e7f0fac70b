// libsyshook is linked into the program: a hook registered through its
// header sees the program's mprotect calls.
#include <syshooks/qv_syshooks.h>
#include <sys/mman.h>

#include <cstdio>

namespace {
int mprotects_seen;
void count_mprotect(void*, size_t, int) { mprotects_seen++; }
}  // namespace

int main() {
  mprotect_hook_fn hook = count_mprotect;
  register_mprotect_hook(hook);
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const bool protected_page = page != MAP_FAILED && mprotect(page, 4096, PROT_READ) == 0;
  register_mprotect_hook(nullptr);
  std::printf("syshook: mprotect hook saw %d call(s)\n", mprotects_seen);
  return protected_page && mprotects_seen == 1 ? 0 : 1;
}
