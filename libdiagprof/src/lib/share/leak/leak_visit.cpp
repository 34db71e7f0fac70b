// Every site of the tracker as a plain view, for reports written elsewhere
// (flame graphs, profiles), and the frame names all reports share.
#include <cxxabi.h>
#include <stdio.h>
#include <stdlib.h>

#include "leak/leak.hpp"
#include "os_posix.hpp"

namespace qvprof {

namespace {

// Carries the caller's callback and context through the single data pointer that each_site passes
// on.
struct Visit {
  void (*visit)(const LeakSiteView& site, void* context);
  void* context;
};

}  // namespace

// Fills buffer with the symbol OS::dladdr finds for address, demangled when __cxa_demangle
// succeeds with status 0 and otherwise left as dladdr wrote it; false only for a bad buffer or
// when dladdr fails.
bool leak_frame_name(unsigned long address, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return false;
  if (!OS::dladdr(reinterpret_cast<void*>(address), buffer, static_cast<unsigned long>(size))) return false;
  int status = -1;
  char* demangled = abi::__cxa_demangle(buffer, nullptr, nullptr, &status);
  // snprintf cuts a demangled name longer than the buffer to size - 1 characters; the free below
  // also takes the null that a failed demangle returns.
  if (status == 0 && demangled != nullptr) snprintf(buffer, static_cast<size_t>(size), "%s", demangled);
  ::free(demangled);
  return true;
}

// Returns false when no table has been published in _leak; otherwise the result of each_site.
bool Leak::visit_sites(int type, int filter, void (*visit)(const LeakSiteView& site, void* context), void* context) {
  Leak* table = __atomic_load_n(&_leak, __ATOMIC_ACQUIRE);
  if (table == nullptr) return false;
  Visit each = {visit, context};
  // The lambda captures nothing, so it can pass as a plain function pointer; the state it needs
  // comes back through data, which is &each.
  return table->each_site(
      type, filter,
      [](const LeakSite& site, long id, void* data) {
        const Visit* each = static_cast<const Visit*>(data);
        // Fields follow the order LeakSiteView declares them; the id is the site number each_site
        // passes and the state is cast to int.
        LeakSiteView view = {static_cast<unsigned long>(id),
                             static_cast<int>(site.state),
                             site.frames_in_use(),
                             site.frames,
                             site.alloc_count,
                             site.alloc_bytes,
                             site.dealloc_count,
                             site.dealloc_bytes,
                             site.release_count,
                             site.release_bytes};
        each->visit(view, each->context);
      },
      &each);
}

}  // namespace qvprof
