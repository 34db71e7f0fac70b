// The published section tables and the noop and fail buffer hooks.
#include "scryvo.hpp"

#include <cstring>

#include "diag_log.hpp"

namespace {
// Named by the SQ_ERROR, SQ_TRACE and SQ_ASSERT macros in this unit.
constexpr const char* sq_unit_path = "src/scryvo.cpp";
}

namespace Scryvo {

// Pins the marker form: N appears in the top 16 bits and the low 16 bits around 0x0b16caca, e.g. 8
// gives 0x00080b16caca0008. Because the parts are added, only sizes below 65536 keep their two
// copies apart.
static_assert(record_marker(8) == 0x80b16caca0008);
static_assert(record_marker(16) == 0x100b16caca0010);
static_assert(record_marker(32) == 0x200b16caca0020);
static_assert(record_marker(2048) == 0x8000b16caca0800);
static_assert(record_marker(4096) == 0x10000b16caca1000);

namespace {

// Flag byte value for a set flag.
constexpr uint8_t SET = 1;

// record{} zeroes every field first, so the reserved words, the padding and the unused tail of
// name stay zero. The copy stops at the first NUL or after 31 characters, so name always ends with
// a NUL.
constexpr SECTION_CONSTANTS_T section(SECTION_TYPE_E type, const char* name, int32_t constant, uint8_t flag0,
                                      uint8_t flag1, int32_t last_word = 504) {
  SECTION_CONSTANTS_T record{};
  record.type = type;
  for (size_t i = 0; name[i] != '\0' && i < NAME_FIELD_SIZE - 1; i++) record.name[i] = name[i];
  record.constant = constant;
  record.flags[0] = flag0;
  record.flags[1] = flag1;
  record.words[0] = 3;
  record.words[1] = 194;
  record.words[2] = last_word;
  record.marker = record_marker(16);
  return record;
}

// The third, sixth and seventh layout words are always zero, and every record gets the same four
// trailer markers.
constexpr TYPE_VERSION_T layout(SECTION_TYPE_E type, SW_VERSION_T version, uint64_t first, uint64_t second,
                                uint64_t fourth, uint64_t fifth) {
  return {static_cast<uint64_t>(type),
          version,
          {first, second, 0, fourth, fifth, 0, 0},
          {record_marker(2048), 0, record_marker(4096), record_marker(8)}};
}

constexpr SW_VERSION_T V7000{7, 0, 0, 0};
constexpr SW_VERSION_T V7100{7, 1, 0, 0};
constexpr SW_VERSION_T V7003{7, 0, 0, 3};
constexpr SW_VERSION_T V7011{7, 0, 1, 1};

// Returned by section_type_name in place of a name.
constexpr const char* FALLBACK_NAME = "ERROR:UNKNOWN_SCRYVO_SECTION_TYPE";

}  // namespace

const uint64_t _section_types_cnt = SECTION_TYPES;
const uint64_t _type_version_cnt = TYPE_VERSIONS;
const uint64_t _cross_ref_cnt = CROSS_REFS;

// Must stay in enumeration order: section_type_name finds a type's entry at index type -
// FIRST_SECTION_TYPE, e.g. HEARTBEAT (115) at index 2.
const SECTION_CONSTANTS_T _constants_by_type[SECTION_TYPES] = {
    section(START_TOKEN, "start_token", 1492, 0, 0),
    section(SHUTDOWN, "shutdown", 2001, SET, 0),
    section(HEARTBEAT, "heartbeat", 2001, SET, 0),
    section(TYPE_STABLE, "type_stable", 1492, 0, 0),
    section(CONFIG_DETAILS, "config_details", 2001, SET, SET),
    section(TICK_PROFILING, "tick_profiling", 1776, SET, 0),
    section(METHOD_NAMES, "method_names", 1776, SET, SET, 505),
    section(ENVIRONMENT_VARS, "environment_vars", 2001, 0, SET),
    section(HOTSPOT_FLAGS, "hotspot_flags", 2001, 0, SET),
    section(GENERAL_STATS, "general_stats", 2001, SET, SET),
    section(TOP_BUSY_METHODS, "top_busy_methods", 2001, 0, SET),
    section(END_TOKEN, "end_token", 1492, 0, 0),
};

// Eighteen layouts; types with several versions keep them next to each other, earliest first.
const TYPE_VERSION_T _type_version_table[TYPE_VERSIONS] = {
    layout(START_TOKEN, V7000, 4096, 4096, 0, 0),       layout(SHUTDOWN, V7000, 4096, 4096, 8192, 1),
    layout(HEARTBEAT, V7000, 4096, 4096, 8192, 1),      layout(TYPE_STABLE, V7000, 9224, 4096, 9224, 1),
    layout(TYPE_STABLE, V7100, 9224, 4096, 9224, 1),    layout(CONFIG_DETAILS, V7000, 9728, 64, 8192, 1),
    layout(CONFIG_DETAILS, V7100, 9728, 64, 8192, 1),   layout(TICK_PROFILING, V7000, 0, 64, 0, 0),
    layout(TICK_PROFILING, V7003, 0, 64, 0, 0),         layout(TICK_PROFILING, V7011, 0, 64, 0, 0),
    layout(METHOD_NAMES, V7000, 0, 64, 0, 0),           layout(METHOD_NAMES, V7003, 0, 64, 0, 0),
    layout(METHOD_NAMES, V7011, 0, 64, 0, 0),           layout(ENVIRONMENT_VARS, V7000, 9728, 64, 8192, 1),
    layout(HOTSPOT_FLAGS, V7000, 9728, 64, 8192, 1),    layout(GENERAL_STATS, V7000, 9728, 64, 8192, 1),
    layout(TOP_BUSY_METHODS, V7000, 9728, 64, 8192, 1), layout(END_TOKEN, V7000, 9728, 64, 8192, 1),
};

const SW_VERSION_T _current_sw_ver = V7100;
const SW_VERSION_T _earliest_sw_ver = V7000;

uint64_t _cross_ref_table[CROSS_REFS] = {};
bool _scryvo_init = false;

const char* const _invalid_ver_str = "Bad Version";
const char* const _invalid_buf_str = "Invalid Buffer";

namespace {

// The name of a section type; errors and the fallback text for unknown types
// and for names that do not fit their field.
const char* section_type_name(int type) {
  // An out-of-range type logs two error lines and gets the fallback name.
  if (type < FIRST_SECTION_TYPE || type > LAST_SECTION_TYPE) {
    SQ_ERROR("Illegal type %d.\n", type);
    SQ_ERROR("Invalid type (%d) encountered, legal values are be between %d and %d.\n", type, FIRST_SECTION_TYPE,
             LAST_SECTION_TYPE);
    return FALLBACK_NAME;
  }
  const char* name = _constants_by_type[type - FIRST_SECTION_TYPE].name;
  // strnlen never reads past the 32-byte field; a name of 30 or more characters is refused. Every
  // name in the table is far shorter.
  if (strnlen(name, NAME_FIELD_SIZE) >= NAME_LIMIT) {
    SQ_ERROR("Section Type (%d) name string \"%*s\"[truncated] exceeds name length limit (%ld).\n", type,
             static_cast<int>(NAME_LIMIT), name, static_cast<long>(NAME_LIMIT));
    return FALLBACK_NAME;
  }
  return name;
}

// Keeps a null name from reaching "%s".
const char* printable(const char* text) { return text ? text : "(null)"; }

}  // namespace

bool noop_buffer_init(void* addr, SECTION_TYPE_E type, void* buf) {
  // The name lookup may log errors, so it runs only when the level-4 trace will print.
  if (tracing(4)) {
    const char* name = section_type_name(type);
    SQ_TRACE(4, "noop_buffer_init(addr %p, type \"%s\", buf %p) called.\n", addr, name, buf);
  }
  return true;
}

bool noop_buffer_preload(char* addr, unsigned long len, int fd, const char* name, unsigned long* count) {
  // len is cast to unsigned to match "%u".
  SQ_TRACE(4, "noop_buffer_preload(addr %p, len %u, fd %d, \"%s\", count addr %p) called.\n", static_cast<void*>(addr),
           static_cast<unsigned>(len), fd, printable(name), static_cast<void*>(count));
  return true;
}

bool fail_buffer_preload(char* addr, unsigned long len, int fd, const char* name, unsigned long* count) {
  SQ_TRACE(4, "fail_buffer_preload(addr %p, len %u, fd %d, \"%s\", count addr %p) called.\n", static_cast<void*>(addr),
           static_cast<unsigned>(len), fd, printable(name), static_cast<void*>(count));
  return false;
}

unsigned long noop_buffer_compress(void* file_data, void* raw, unsigned long len, void* compressed) {
  // A null file_data gives 0, the same result as fail_buffer_compress.
  if (file_data == nullptr) {
    SQ_ERROR("noop_buffer_compress(): file_data was NULL.\n");
    return 0;
  }
  uint64_t marker;
  // Word 87 lies at byte offset 696; memcpy reads it without needing that address to be aligned.
  std::memcpy(&marker, static_cast<const char*>(file_data) + FILE_DATA_MARKER_WORD * 8, sizeof marker);
  if (marker != FILE_DATA_MARKER) {
    SQ_ERROR("file_data corrupted, expected 0x%lX, got 0x%lX.\n", static_cast<unsigned long>(FILE_DATA_MARKER),
             static_cast<unsigned long>(marker));
    return 0;
  }
  SQ_TRACE(4, "noop_buffer_compress(addr %p, raw %p, %u, compressed %p) called, returns %u.\n", file_data, raw,
           static_cast<unsigned>(len), compressed, static_cast<unsigned>(len));
  // The noop compressor reports the input length unchanged as its result.
  return len;
}

unsigned long fail_buffer_compress(void* file_data, void* raw, unsigned long len, void* compressed) {
  SQ_TRACE(4,
           "fail_buffer_compress(file_data %p, raw %p, len %u, cmpressed %p) called, returns "
           "zero.\n",
           file_data, raw, static_cast<unsigned>(len), compressed);
  // Always 0, whatever the arguments.
  return 0;
}

}  // namespace Scryvo
