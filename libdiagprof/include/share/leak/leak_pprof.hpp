// The leak sites as a heap profile in the profile.proto format that pprof
// and the tools around it read: four sample types (allocated and in-use
// objects and bytes, in-use bytes by default), one location per frame
// address with its function, the process's executable mappings and the time.
#pragma once

#include <string>
#include <vector>

#include "io/servlet.hpp"
#include "leak/leak_views.hpp"

namespace qvprof QVPROF_API {

// A protocol-buffers encoder for the few wire types a profile needs. Nested
// messages are encoded into their own writer and added as bytes.
class ProtoWriter {
 public:
  void varint(int field, unsigned long long value);
  void bytes(int field, const std::string& value);
  // A repeated integer field in the packed form.
  void packed(int field, const std::vector<unsigned long long>& values);
  const std::string& data() const { return _data; }

 private:
  void raw_varint(unsigned long long value);
  std::string _data;
};

struct ProfileMapping {
  unsigned long start, limit, offset;
  std::string file;
};

// The executable file mappings of this process, from /proc/self/maps.
std::vector<ProfileMapping> executable_mappings();

struct ProfileOptions {
  bool growth;                 // values since the baseline
  unsigned long sample_bytes;  // 0 when the figures are exact
  long long time_nanos;
};

// Encodes the sites as a profile message.
std::string leak_profile(const std::vector<LeakSiteCopy>& sites, const std::vector<ProfileMapping>& mappings,
                         LeakFrameNames* names, const ProfileOptions& options);

// "/leak/profile.pb": parameters "type", "show" and "base=1" as on the
// flame graph.
class LeakProfileServlet : public Servlet {
 public:
  LeakProfileServlet() : Servlet(0, Privilege(1, true)) {}
  void service(Request* request, Response* response) override;
};

}  // namespace QVPROF_API
