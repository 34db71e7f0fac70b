// The heap profile. Strings, functions and locations are numbered as they are
// first met; locations are keyed by frame address and functions by name, so a
// function reached at several addresses is one function with several lines.
#include "leak/leak_pprof.hpp"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <unordered_map>

#include "leak/leak_baseline.hpp"

namespace qvprof {

// Writes the value seven bits at a time, lowest group first, with the high bit set on every byte
// except the last. For example, 300 becomes 0xAC 0x02: the low seven bits 0x2C get 0x80 added, and
// what remains is 300 >> 7 = 2.
void ProtoWriter::raw_varint(unsigned long long value) {
  while (value >= 0x80) {
    _data.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  _data.push_back(static_cast<char>(value));
}

// The key is the field number shifted left three bits, with wire type 0 (varint) in the low bits;
// field 1 therefore becomes the single byte 0x08.
void ProtoWriter::varint(int field, unsigned long long value) {
  raw_varint(static_cast<unsigned long long>(field) << 3);
  raw_varint(value);
}

// Wire type 2 (length-delimited): the key, then the byte length, then the bytes themselves. Nested
// messages are written this way from an inner writer's data().
void ProtoWriter::bytes(int field, const std::string& value) {
  raw_varint((static_cast<unsigned long long>(field) << 3) | 2);
  raw_varint(value.size());
  _data += value;
}

// The packed encoding puts every varint into one inner buffer and writes that buffer as a single
// length-delimited field. An empty vector still writes the field, with length 0.
void ProtoWriter::packed(int field, const std::vector<unsigned long long>& values) {
  ProtoWriter inner;
  for (unsigned long long v : values) inner.raw_varint(v);
  bytes(field, inner.data());
}

// Reads this process's own map listing and keeps only executable mappings that are backed by an
// absolute file path, so anonymous and bracketed regions are dropped. If the file cannot be
// opened, the result is empty and the profile is written with no mappings.
std::vector<ProfileMapping> executable_mappings() {
  std::vector<ProfileMapping> mappings;
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return mappings;
  char line[4096];
  while (fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start, limit, offset;
    char perms[8], path[4096] = "";
    // The two skipped fields are the device and the inode. Lines with no path leave path empty,
    // and the check below then drops them.
    if (sscanf(line, "%lx-%lx %7s %lx %*s %*s %4095[^\n]", &start, &limit, perms, &offset, path) < 4) continue;
    if (perms[2] != 'x' || path[0] != '/') continue;
    mappings.push_back({start, limit, offset, path});
  }
  fclose(maps);
  return mappings;
}

namespace {

// Field numbers of profile.proto.
enum ProfileField {
  SAMPLE_TYPE = 1,
  SAMPLE = 2,
  MAPPING = 3,
  LOCATION = 4,
  FUNCTION = 5,
  STRING_TABLE = 6,
  TIME_NANOS = 9,
  PERIOD_TYPE = 11,
  PERIOD = 12,
  COMMENT = 13,
  DEFAULT_SAMPLE_TYPE = 14
};

// Builds the profile in two buffers: _body holds every field except the strings, and _table holds
// the string table. String indices follow the order of entries in _table, so appending _table
// after _body keeps each index matching its entry.
class ProfileBuilder {
 public:
  ProfileBuilder(const std::vector<ProfileMapping>& mappings, LeakFrameNames* names)
      : _mappings(mappings), _names(names) {
    // Interning the empty string first gives it index 0, which profile.proto requires of the
    // string table.
    string("");
  }

  unsigned long long string(const std::string& text) {
    auto found = _strings.find(text);
    if (found != _strings.end()) return found->second;
    _table.bytes(STRING_TABLE, text);
    // size() is read before the insert, so each new string gets the next index: the empty string
    // gets 0, the first type name gets 1, and so on.
    return _strings.emplace(text, _strings.size()).first->second;
  }

  ProtoWriter value_type(const char* type, const char* unit) {
    ProtoWriter vt;
    vt.varint(1, string(type));
    vt.varint(2, string(unit));
    return vt;
  }

  // Location ids start at 1 because 0 means none in profile.proto. An address that is already
  // known returns its first id, and any different name passed with it is ignored.
  unsigned long long location(unsigned long address, const std::string& name) {
    auto found = _locations.find(address);
    if (found != _locations.end()) return found->second;
    unsigned long long id = _locations.size() + 1;
    _locations.emplace(address, id);
    ProtoWriter line, loc;
    line.varint(1, function(name));
    loc.varint(1, id);
    // An address outside every mapping leaves the mapping id unset instead of writing 0.
    unsigned long long mapping = mapping_of(address);
    if (mapping != 0) loc.varint(2, mapping);
    loc.varint(3, address);
    loc.bytes(4, line.data());
    _body.bytes(LOCATION, loc.data());
    return id;
  }

  // The name is looked up through _names on every call, including calls for addresses that
  // location() will find already numbered.
  unsigned long long frame(unsigned long address) { return location(address, _names->name(address)); }

  // Mapping ids are index + 1, the same numbering that mapping_of returns.
  void mappings() {
    for (size_t i = 0; i < _mappings.size(); i++) {
      ProtoWriter m;
      m.varint(1, i + 1);
      m.varint(2, _mappings[i].start);
      m.varint(3, _mappings[i].limit);
      m.varint(4, _mappings[i].offset);
      m.varint(5, string(_mappings[i].file));
      m.varint(7, 1);  // has_functions: names come with the profile
      _body.bytes(MAPPING, m.data());
    }
  }

  ProtoWriter& body() { return _body; }
  const ProtoWriter& table() const { return _table; }

 private:
  // Functions are keyed by name, and the same string index is used for both name and system_name.
  unsigned long long function(const std::string& name) {
    auto found = _functions.find(name);
    if (found != _functions.end()) return found->second;
    unsigned long long id = _functions.size() + 1;
    _functions.emplace(name, id);
    ProtoWriter f;
    f.varint(1, id);
    f.varint(2, string(name));
    f.varint(3, string(name));
    _body.bytes(FUNCTION, f.data());
    return id;
  }

  unsigned long long mapping_of(unsigned long address) const {
    for (size_t i = 0; i < _mappings.size(); i++)
      if (address >= _mappings[i].start && address < _mappings[i].limit) return i + 1;
    return 0;
  }

  const std::vector<ProfileMapping>& _mappings;
  LeakFrameNames* _names;
  ProtoWriter _body, _table;
  std::unordered_map<std::string, unsigned long long> _strings, _functions;
  std::unordered_map<unsigned long, unsigned long long> _locations;
};

// Values are pushed in the order the four sample types are declared in leak_profile:
// alloc_objects, alloc_space, inuse_objects, inuse_space. A site with no frames gets one made-up
// location at address 0.
void add_sample(ProfileBuilder* profile, const LeakSiteCopy& site, bool growth) {
  std::vector<unsigned long long> locations, values;
  for (int i = 0; i < site.frame_count; i++) locations.push_back(profile->frame(site.frames[i]));
  if (site.frame_count == 0) locations.push_back(profile->location(0, "[no frames]"));
  LeakGrowth g = growth ? LeakBaseline::growth(site)
                        : LeakGrowth{static_cast<long>(site.live_bytes()), static_cast<long>(site.live_count()),
                                     static_cast<long>(site.alloc_bytes), static_cast<long>(site.alloc_count)};
  // Negative growth travels as the two's complement, as int64 fields do.
  for (long v : {g.alloc_count, g.alloc_bytes, g.live_count, g.live_bytes})
    values.push_back(static_cast<unsigned long long>(v));
  // Each sample carries one label with key "kind" whose value is the site's type name.
  ProtoWriter sample, label;
  sample.packed(1, locations);
  sample.packed(2, values);
  label.varint(1, profile->string("kind"));
  label.varint(2, profile->string(Leak::type_to_name(site.type)));
  sample.bytes(3, label.data());
  profile->body().bytes(SAMPLE, sample.data());
}

}  // namespace

// Fields are written as sample types, mappings, samples, time, period type, period, comments and
// default type. Field order does not matter to a protobuf reader, but string indices depend on the
// order in which strings are first interned.
std::string leak_profile(const std::vector<LeakSiteCopy>& sites, const std::vector<ProfileMapping>& mappings,
                         LeakFrameNames* names, const ProfileOptions& options) {
  ProfileBuilder profile(mappings, names);
  ProtoWriter& body = profile.body();
  body.bytes(SAMPLE_TYPE, profile.value_type("alloc_objects", "count").data());
  body.bytes(SAMPLE_TYPE, profile.value_type("alloc_space", "bytes").data());
  body.bytes(SAMPLE_TYPE, profile.value_type("inuse_objects", "count").data());
  body.bytes(SAMPLE_TYPE, profile.value_type("inuse_space", "bytes").data());
  profile.mappings();
  for (const LeakSiteCopy& site : sites) add_sample(&profile, site, options.growth);
  body.varint(TIME_NANOS, static_cast<unsigned long long>(options.time_nanos));
  body.bytes(PERIOD_TYPE, profile.value_type("space", "bytes").data());
  // The period is written even when it is 0; the sampling comment is only added when it is not.
  body.varint(PERIOD, options.sample_bytes);
  if (options.sample_bytes != 0) {
    char comment[128];
    snprintf(comment, sizeof comment, "values are estimates from sampling one allocation per %lu bytes",
             options.sample_bytes);
    body.varint(COMMENT, profile.string(comment));
  }
  if (options.growth) body.varint(COMMENT, profile.string("values are growth since the leak baseline"));
  body.varint(DEFAULT_SAMPLE_TYPE, profile.string("inuse_space"));
  // A protobuf message is the concatenation of its fields, so joining the two buffers yields one
  // valid Profile.
  return body.data() + profile.table().data();
}

// Answers not_found when tracking is off or the sites cannot be copied. The parameter base=1
// selects growth since the baseline, and the timestamp comes from the wall clock in nanoseconds.
void LeakProfileServlet::service(Request* request, Response* response) {
  std::vector<LeakSiteCopy> sites;
  if (!leak_tracking() ||
      !leak_copy_sites(leak_request_type(request), request->int32_parameter_by_name("show"), &sites))
    return response->not_found();
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  ProfileOptions options = {request->int32_parameter_by_name("base") == 1, Leak::sample_bytes(),
                            static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec};
  LeakFrameNames names;
  std::string profile = leak_profile(sites, executable_mappings(), &names, options);
  response->ok("application/octet-stream", static_cast<long>(profile.size()));
  response->header("Content-Disposition", "attachment; filename=\"heap.pb\"");
  response->end_header();
  response->write(profile.data(), profile.size());
}

}  // namespace qvprof
