// Site visits: every in-use site of the live table, copied word by word so
// the figures a visitor sees stay put while other threads keep counting.
#include <cxxabi.h>
#include <stdio.h>
#include <stdlib.h>

#include "leak/leak.hpp"
#include "leak/leak_atomic.hpp"
#include "os_posix.hpp"

namespace qvprof {

bool Leak::visit_sites(int type, int filter, void (*visit)(const LeakSiteView& site, void* context), void* context) {
  Leak* table = __atomic_load_n(&_leak, __ATOMIC_ACQUIRE);
  if (table == nullptr) return false;
  LeakSite::Filter keep = LeakSite::filt_by_id(filter);
  int limit = RPC_CNT < LeakSite::MAX_FRAMES ? RPC_CNT : LeakSite::MAX_FRAMES;
  for (unsigned long i = 0; i < SITE_SLOTS; i++) {
    unsigned long state = leak_state(&table->_sites[i].state);
    if (state < static_cast<unsigned long>(TYPE_MALLOC) ||
        (type != TYPE_ALL && state != static_cast<unsigned long>(type)))
      continue;
    LeakSite copy;
    const unsigned long* from = &table->_sites[i].state;
    unsigned long* to = &copy.state;
    for (unsigned long w = 0; w < sizeof(LeakSite) / sizeof(unsigned long); w++) to[w] = leak_load(&from[w]);
    if (!keep(&copy)) continue;
    int n = 0;
    while (n < limit && copy.frames[n] != 0) n++;
    LeakSiteView view = {i,
                         static_cast<int>(state),
                         n,
                         copy.frames,
                         copy.alloc_count,
                         copy.alloc_bytes,
                         copy.dealloc_count,
                         copy.dealloc_bytes,
                         copy.release_count,
                         copy.release_bytes};
    visit(view, context);
  }
  return true;
}

bool Leak::sampling() { return false; }

unsigned long Leak::sample_bytes() { return 0; }

bool leak_frame_name(unsigned long address, char* buffer, int size) {
  if (size <= 0 || !OS::dladdr(reinterpret_cast<void*>(address), buffer, static_cast<unsigned long>(size)))
    return false;
  int status = -1;
  char* demangled = abi::__cxa_demangle(buffer, nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) snprintf(buffer, static_cast<size_t>(size), "%s", demangled);
  ::free(demangled);
  return true;
}

}  // namespace qvprof
