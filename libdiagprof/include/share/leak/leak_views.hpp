// Copies of the leak sites for the reports built outside the tracker (flame
// graph, heap profile, metrics, baseline): taken under the tracker's lock and
// kept after it is released, so that slow work such as naming frames never
// holds up enabling or resetting.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "io/xml.hpp"
#include "leak/leak.hpp"

namespace qvprof QVPROF_API {

class Request;

struct LeakSiteCopy {
  unsigned long id;
  int type;
  int frame_count;
  unsigned long frames[LeakSite::MAX_FRAMES];  // innermost first
  unsigned long alloc_count, alloc_bytes, dealloc_count, dealloc_bytes, release_count, release_bytes;

  unsigned long live_bytes() const { return alloc_bytes - dealloc_bytes - release_bytes; }
  unsigned long live_count() const { return alloc_count - dealloc_count; }
};

// The counter leaves of a "leak-site" element, written alike for the
// tracker's sites and their copies.
template <typename Site>
void write_site_counts(Response* response, const Site& site) {
  Xml::leaf(response, "alloc-count", site.alloc_count);
  Xml::leaf(response, "alloc-bytes", site.alloc_bytes);
  Xml::leaf(response, "dealloc-count", site.dealloc_count);
  Xml::leaf(response, "dealloc-bytes", site.dealloc_bytes);
  Xml::leaf(response, "release-count", site.release_count);
  Xml::leaf(response, "release-bytes", site.release_bytes);
}

// The sites of the type that pass the filter; false when there is no table.
// Takes Leak::_lock.
bool leak_copy_sites(int type, int filter, std::vector<LeakSiteCopy>* out);

// True while tracking records (the pages answer 404 otherwise).
bool leak_tracking();

// The "type" parameter of a leak page; missing or unknown means all.
int leak_request_type(const Request* request);

// Frame names looked up once per address; an address the host cannot name
// is shown as itself in hexadecimal.
class LeakFrameNames {
 public:
  const std::string& name(unsigned long address);

 private:
  std::unordered_map<unsigned long, std::string> _names;
};

}  // namespace QVPROF_API
