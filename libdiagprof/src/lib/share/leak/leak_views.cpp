// Site copies and frame names for the reports built outside the tracker.
#include "leak/leak_views.hpp"

#include <stdio.h>

#include "io/http_request.hpp"

namespace qvprof {

namespace {

const int NAME_SIZE = 256;

// Callback for Leak::visit_sites: context must point to a std::vector<LeakSiteCopy>, which gets
// one copy per site visited.
void keep_copy(const LeakSiteView& view, void* context) {
  LeakSiteCopy copy = {};
  copy.id = view.id;
  copy.type = view.type;
  // Clamped so the loop below never writes past the LeakSite::MAX_FRAMES entries of copy.frames.
  copy.frame_count = view.frame_count < LeakSite::MAX_FRAMES ? view.frame_count : LeakSite::MAX_FRAMES;
  for (int i = 0; i < copy.frame_count; i++) copy.frames[i] = view.frames[i];
  copy.alloc_count = view.alloc_count;
  copy.alloc_bytes = view.alloc_bytes;
  copy.dealloc_count = view.dealloc_count;
  copy.dealloc_bytes = view.dealloc_bytes;
  copy.release_count = view.release_count;
  copy.release_bytes = view.release_bytes;
  static_cast<std::vector<LeakSiteCopy>*>(context)->push_back(copy);
}

}  // namespace

// Holds Leak::_lock for the whole walk, so the sites cannot change while they are copied; false
// when visit_sites finds no table.
bool leak_copy_sites(int type, int filter, std::vector<LeakSiteCopy>* out) {
  MutexLocker locker(Leak::_lock);
  return Leak::visit_sites(type, filter, keep_copy, out);
}

bool leak_tracking() {
  return __atomic_load_n(&Leak::_enabled, __ATOMIC_ACQUIRE) &&
         __atomic_load_n(&Leak::_leak, __ATOMIC_ACQUIRE) != nullptr;
}

// A missing or unknown type name, which name_to_type answers with a negative number, falls back to
// TYPE_ALL.
int leak_request_type(const Request* request) {
  int type = Leak::name_to_type(request->parameter_by_name("type"));
  return type < 0 ? Leak::TYPE_ALL : type;
}

// Each address is resolved once and cached in _names; when leak_frame_name fails the name is the
// address in hex, so 4195792 becomes "0x4005d0".
const std::string& LeakFrameNames::name(unsigned long address) {
  auto found = _names.find(address);
  if (found != _names.end()) return found->second;
  char text[NAME_SIZE];
  if (!leak_frame_name(address, text, NAME_SIZE)) snprintf(text, sizeof text, "0x%lx", address);
  return _names.emplace(address, text).first->second;
}

}  // namespace qvprof
