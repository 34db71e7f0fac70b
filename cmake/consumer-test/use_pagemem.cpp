// The memory module answers before it is started.
#include <pagemem/qv_tall.h>

#include <cstdio>

int main() {
  std::printf("pagemem: api version %d, initialized %ld\n", qv_xmd_api_version_tall(),
              long(qv_pmem_subsys_initialized_tall()));
  return qv_xmd_api_version_tall() == 140 ? 0 : 1;
}
