// One-time start of the runtime.
#include "init.hpp"

#include "os_posix.hpp"

namespace qvprof {

bool is_inited = false;

void init() {
  guarantee(!is_inited);
  if (is_inited) return;  // only reached while the process is already aborting
  OS::init();
  ThreadLocal::init();
  Log::init();
  __atomic_store_n(&is_inited, true, __ATOMIC_RELEASE);
}

}  // namespace qvprof
