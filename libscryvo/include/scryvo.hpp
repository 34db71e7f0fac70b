// Section types of a monitoring data buffer: the published type, layout and
// version tables, and the trivial buffer hooks (noop and fail flavours).
#pragma once

#include <cstddef>
#include <cstdint>

#define SCRYVO_EXPORT __attribute__((visibility("default")))

namespace Scryvo {

enum SECTION_TYPE_E : int {
  START_TOKEN = 113,
  SHUTDOWN = 114,
  HEARTBEAT = 115,
  TYPE_STABLE = 116,
  CONFIG_DETAILS = 117,
  TICK_PROFILING = 118,
  METHOD_NAMES = 119,
  ENVIRONMENT_VARS = 120,
  HOTSPOT_FLAGS = 121,
  GENERAL_STATS = 122,
  TOP_BUSY_METHODS = 123,
  END_TOKEN = 124,
};

constexpr int FIRST_SECTION_TYPE = START_TOKEN;
constexpr int LAST_SECTION_TYPE = END_TOKEN;

// Size of a name field; names of NAME_LIMIT or more characters are too long.
constexpr size_t NAME_FIELD_SIZE = 32;
constexpr size_t NAME_LIMIT = 30;

// Every record marker has the form N << 48 | 0x0b16caca << 16 | N for a size N.
constexpr uint64_t record_marker(uint64_t size) { return (size << 48) + (uint64_t{0x0b16caca} << 16) + size; }

// Per-type constants, one record per section type in enumeration order.
struct SECTION_CONSTANTS_T {
  int32_t type;
  char name[NAME_FIELD_SIZE];
  int32_t constant;     // 1492, 1776 or 2001
  int32_t reserved[2];  // zero
  uint8_t flags[2];
  uint8_t pad[2];       // zero
  int32_t words[3];     // 3, 194, 504 (505 for method_names)
  uint64_t reserved64;  // zero
  uint64_t marker;      // record_marker(16)
};

// A software version: major, minor, micro, patch.
struct SW_VERSION_T {
  uint64_t major;
  uint64_t minor;
  uint64_t micro;
  uint64_t patch;
};

constexpr size_t LAYOUT_WORDS = 7;
constexpr size_t TRAILER_WORDS = 4;

// The layout of one section type at one version.
struct TYPE_VERSION_T {
  uint64_t type;
  SW_VERSION_T version;
  uint64_t layout[LAYOUT_WORDS];
  uint64_t trailer[TRAILER_WORDS];  // the same four words in every record
};

static_assert(sizeof(SECTION_CONSTANTS_T) == 80);
static_assert(offsetof(SECTION_CONSTANTS_T, name) == 4);
static_assert(offsetof(SECTION_CONSTANTS_T, constant) == 36);
static_assert(offsetof(SECTION_CONSTANTS_T, reserved) == 40);
static_assert(offsetof(SECTION_CONSTANTS_T, flags) == 48);
static_assert(offsetof(SECTION_CONSTANTS_T, pad) == 50);
static_assert(offsetof(SECTION_CONSTANTS_T, words) == 52);
static_assert(offsetof(SECTION_CONSTANTS_T, reserved64) == 64);
static_assert(offsetof(SECTION_CONSTANTS_T, marker) == 72);
static_assert(sizeof(SW_VERSION_T) == 32);
static_assert(sizeof(TYPE_VERSION_T) == 16 * 8);
static_assert(offsetof(TYPE_VERSION_T, version) == 8);
static_assert(offsetof(TYPE_VERSION_T, layout) == 40);
static_assert(offsetof(TYPE_VERSION_T, trailer) == 96);

constexpr size_t SECTION_TYPES = 12;
constexpr size_t TYPE_VERSIONS = 18;
constexpr size_t CROSS_REFS = 12;

// Word index of the marker in a compressor's file-data record, and its value.
constexpr size_t FILE_DATA_MARKER_WORD = 87;
constexpr uint64_t FILE_DATA_MARKER = record_marker(32);

SCRYVO_EXPORT extern const uint64_t _section_types_cnt;
SCRYVO_EXPORT extern const uint64_t _type_version_cnt;
SCRYVO_EXPORT extern const uint64_t _cross_ref_cnt;
SCRYVO_EXPORT extern const SECTION_CONSTANTS_T _constants_by_type[SECTION_TYPES];
SCRYVO_EXPORT extern const TYPE_VERSION_T _type_version_table[TYPE_VERSIONS];
SCRYVO_EXPORT extern const SW_VERSION_T _current_sw_ver;
SCRYVO_EXPORT extern const SW_VERSION_T _earliest_sw_ver;
// Owned by the components that build section buffers; never read here.
SCRYVO_EXPORT extern uint64_t _cross_ref_table[CROSS_REFS];
SCRYVO_EXPORT extern bool _scryvo_init;
SCRYVO_EXPORT extern const char* const _invalid_ver_str;
SCRYVO_EXPORT extern const char* const _invalid_buf_str;

SCRYVO_EXPORT bool noop_buffer_init(void* addr, SECTION_TYPE_E type, void* buf);
SCRYVO_EXPORT bool noop_buffer_preload(char* addr, unsigned long len, int fd, const char* name, unsigned long* count);
SCRYVO_EXPORT bool fail_buffer_preload(char* addr, unsigned long len, int fd, const char* name, unsigned long* count);
SCRYVO_EXPORT unsigned long noop_buffer_compress(void* file_data, void* raw, unsigned long len, void* compressed);
SCRYVO_EXPORT unsigned long fail_buffer_compress(void* file_data, void* raw, unsigned long len, void* compressed);

}  // namespace Scryvo
