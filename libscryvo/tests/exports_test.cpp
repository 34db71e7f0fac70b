// Loads the built libscryvo.so the way the host does (dlopen + dlsym by the
// exported names) and checks every published table, count, version and text.
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>

#include "scryvo.hpp"

namespace {

using Scryvo::SECTION_CONSTANTS_T;
using Scryvo::SW_VERSION_T;
using Scryvo::TYPE_VERSION_T;

class Library : public testing::Test {
 protected:
  // Each test opens the library afresh. RTLD_NOW makes an unresolved symbol fail the load here,
  // and RTLD_LOCAL keeps the library's symbols out of the scope used to resolve later loads.
  void SetUp() override {
    handle_ = dlopen(SCRYVO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
  }
  // On a missing symbol the failure is recorded and a reference to a zero-initialized static T is
  // returned, so the caller's checks run against zeros instead of dereferencing null. There is one
  // such static per T.
  template <typename T>
  const T& get(const char* symbol) {
    void* address = dlsym(handle_, symbol);
    EXPECT_NE(address, nullptr) << symbol << ": " << dlerror();
    static const T zero{};
    return address ? *static_cast<const T*>(address) : zero;
  }
  void* handle_ = nullptr;
};

TEST_F(Library, ExportsEveryName) {
  // Itanium-mangled C++ names, as the host looks them up. _ZN6Scryvo18_section_types_cntE is
  // Scryvo::_section_types_cnt, each number giving the length of the next name part. Functions add
  // their parameter types, as in EPcmiPKcPm for (char*, unsigned long, int, const char*, unsigned
  // long*).
  const char* names[] = {
      "_ZN6Scryvo18_section_types_cntE",
      "_ZN6Scryvo17_type_version_cntE",
      "_ZN6Scryvo14_cross_ref_cntE",
      "_ZN6Scryvo18_constants_by_typeE",
      "_ZN6Scryvo19_type_version_tableE",
      "_ZN6Scryvo15_current_sw_verE",
      "_ZN6Scryvo16_earliest_sw_verE",
      "_ZN6Scryvo16_cross_ref_tableE",
      "_ZN6Scryvo12_scryvo_initE",
      "_ZN6Scryvo16_invalid_ver_strE",
      "_ZN6Scryvo16_invalid_buf_strE",
      "_ZN6Scryvo16noop_buffer_initEPvNS_14SECTION_TYPE_EES0_",
      "_ZN6Scryvo19noop_buffer_preloadEPcmiPKcPm",
      "_ZN6Scryvo19fail_buffer_preloadEPcmiPKcPm",
      "_ZN6Scryvo20noop_buffer_compressEPvS0_mS0_",
      "_ZN6Scryvo20fail_buffer_compressEPvS0_mS0_",
      "_ZN10ScryvoDiag10_verbosityE",
      "_ZN10ScryvoDiag7_prefixE",
      "_ZN10ScryvoDiag11_prefix_lenE",
      "_ZN10ScryvoDiag10_triggeredE",
      "_ZN10ScryvoDiag6_indexE",
      "_ZN10ScryvoDiag5_lineE",
      "_ZN10ScryvoDiag5_fileE",
      "_ZN10ScryvoDiag4_pidE",
      "_ZN10ScryvoDiag5abendEmPKci",
      "_ZN9ScryvoCSL18convert_csl_to_binEPcmiPKcPm",
      "_ZN9ScryvoCSL17repeat_block_copyEPcS0_mPS0_S0_",
  };
  for (const char* name : names) EXPECT_NE(dlsym(handle_, name), nullptr) << name;
}

TEST_F(Library, CountsVersionsAndTexts) {
  // The counts match the table sizes read below: 12 constants rows, 18 version rows and 12
  // cross-reference words.
  EXPECT_EQ(get<uint64_t>("_ZN6Scryvo18_section_types_cntE"), 12u);
  EXPECT_EQ(get<uint64_t>("_ZN6Scryvo17_type_version_cntE"), 18u);
  EXPECT_EQ(get<uint64_t>("_ZN6Scryvo14_cross_ref_cntE"), 12u);
  const auto& current = get<SW_VERSION_T>("_ZN6Scryvo15_current_sw_verE");
  const auto& earliest = get<SW_VERSION_T>("_ZN6Scryvo16_earliest_sw_verE");
  EXPECT_EQ((std::vector<uint64_t>{current.major, current.minor, current.micro, current.patch}),
            (std::vector<uint64_t>{7, 1, 0, 0}));
  EXPECT_EQ((std::vector<uint64_t>{earliest.major, earliest.minor, earliest.micro, earliest.patch}),
            (std::vector<uint64_t>{7, 0, 0, 0}));
  const auto& cross_refs = get<uint64_t[12]>("_ZN6Scryvo16_cross_ref_tableE");
  for (uint64_t word : cross_refs) EXPECT_EQ(word, 0u);
  EXPECT_FALSE(get<bool>("_ZN6Scryvo12_scryvo_initE"));
  EXPECT_STREQ(get<const char*>("_ZN6Scryvo16_invalid_ver_strE"), "Bad Version");
  EXPECT_STREQ(get<const char*>("_ZN6Scryvo16_invalid_buf_strE"), "Invalid Buffer");
}

// Only the fields that vary between rows. The other fields are the same in every row and are
// checked inline below.
struct ConstantsRow {
  int32_t type;
  const char* name;
  int32_t constant;
  uint8_t flag0, flag1;
  int32_t last_word;
};

TEST_F(Library, ConstantsByType) {
  const ConstantsRow rows[] = {
      {113, "start_token", 1492, 0, 0, 504},      {114, "shutdown", 2001, 1, 0, 504},
      {115, "heartbeat", 2001, 1, 0, 504},        {116, "type_stable", 1492, 0, 0, 504},
      {117, "config_details", 2001, 1, 1, 504},   {118, "tick_profiling", 1776, 1, 0, 504},
      {119, "method_names", 1776, 1, 1, 505},     {120, "environment_vars", 2001, 0, 1, 504},
      {121, "hotspot_flags", 2001, 0, 1, 504},    {122, "general_stats", 2001, 1, 1, 504},
      {123, "top_busy_methods", 2001, 0, 1, 504}, {124, "end_token", 1492, 0, 0, 504},
  };
  // Rows are expected in ascending type order, 113 to 124.
  const auto& table = get<SECTION_CONSTANTS_T[12]>("_ZN6Scryvo18_constants_by_typeE");
  for (size_t i = 0; i < 12; i++) {
    const ConstantsRow& want = rows[i];
    const SECTION_CONSTANTS_T& got = table[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.type, want.type);
    EXPECT_STREQ(got.name, want.name);
    // The name field must be zero-padded to its full size: for "shutdown", every byte from index 8
    // to the end must be 0.
    for (size_t c = std::strlen(want.name); c < sizeof got.name; c++) EXPECT_EQ(got.name[c], 0);
    EXPECT_EQ(got.constant, want.constant);
    EXPECT_EQ(got.reserved[0], 0);
    EXPECT_EQ(got.reserved[1], 0);
    EXPECT_EQ(got.flags[0], want.flag0);
    EXPECT_EQ(got.flags[1], want.flag1);
    EXPECT_EQ(got.pad[0] | got.pad[1], 0);
    EXPECT_EQ(got.words[0], 3);
    EXPECT_EQ(got.words[1], 194);
    EXPECT_EQ(got.words[2], want.last_word);
    EXPECT_EQ(got.reserved64, 0u);
    EXPECT_EQ(got.marker, 0x100b16caca0010u);
  }
}

// Type, four version numbers and seven layout words. With the shared four-word trailer they make
// up the 16 words of a table row.
struct VersionRow {
  uint64_t type;
  uint64_t version[4];
  uint64_t layout[7];
};

TEST_F(Library, TypeVersionTable) {
  const VersionRow rows[] = {
      {113, {7, 0, 0, 0}, {4096, 4096, 0, 0, 0, 0, 0}},    {114, {7, 0, 0, 0}, {4096, 4096, 0, 8192, 1, 0, 0}},
      {115, {7, 0, 0, 0}, {4096, 4096, 0, 8192, 1, 0, 0}}, {116, {7, 0, 0, 0}, {9224, 4096, 0, 9224, 1, 0, 0}},
      {116, {7, 1, 0, 0}, {9224, 4096, 0, 9224, 1, 0, 0}}, {117, {7, 0, 0, 0}, {9728, 64, 0, 8192, 1, 0, 0}},
      {117, {7, 1, 0, 0}, {9728, 64, 0, 8192, 1, 0, 0}},   {118, {7, 0, 0, 0}, {0, 64, 0, 0, 0, 0, 0}},
      {118, {7, 0, 0, 3}, {0, 64, 0, 0, 0, 0, 0}},         {118, {7, 0, 1, 1}, {0, 64, 0, 0, 0, 0, 0}},
      {119, {7, 0, 0, 0}, {0, 64, 0, 0, 0, 0, 0}},         {119, {7, 0, 0, 3}, {0, 64, 0, 0, 0, 0, 0}},
      {119, {7, 0, 1, 1}, {0, 64, 0, 0, 0, 0, 0}},         {120, {7, 0, 0, 0}, {9728, 64, 0, 8192, 1, 0, 0}},
      {121, {7, 0, 0, 0}, {9728, 64, 0, 8192, 1, 0, 0}},   {122, {7, 0, 0, 0}, {9728, 64, 0, 8192, 1, 0, 0}},
      {123, {7, 0, 0, 0}, {9728, 64, 0, 8192, 1, 0, 0}},   {124, {7, 0, 0, 0}, {9728, 64, 0, 8192, 1, 0, 0}},
  };
  const uint64_t trailer[4] = {0x8000b16caca0800, 0, 0x10000b16caca1000, 0x80b16caca0008};
  const auto& table = get<uint64_t[18][16]>("_ZN6Scryvo19_type_version_tableE");
  for (size_t i = 0; i < 18; i++) {
    SCOPED_TRACE("row " + std::to_string(i));
    std::vector<uint64_t> want{rows[i].type};
    want.insert(want.end(), rows[i].version, rows[i].version + 4);
    want.insert(want.end(), rows[i].layout, rows[i].layout + 7);
    want.insert(want.end(), trailer, trailer + 4);
    // Comparing whole rows as vectors prints every word of a mismatched row.
    EXPECT_EQ(std::vector<uint64_t>(table[i], table[i] + 16), want);
  }
}

TEST_F(Library, CallsThroughTheExportedFunctions) {
  using Preload = bool (*)(char*, unsigned long, int, const char*, unsigned long*);
  // Both functions are called through the pointer type that their mangled parameter lists give, as
  // the host would call them.
  auto fail = reinterpret_cast<Preload>(dlsym(handle_, "_ZN6Scryvo19fail_buffer_preloadEPcmiPKcPm"));
  auto convert = reinterpret_cast<Preload>(dlsym(handle_, "_ZN9ScryvoCSL18convert_csl_to_binEPcmiPKcPm"));
  ASSERT_NE(fail, nullptr);
  ASSERT_NE(convert, nullptr);
  // fail_buffer_preload must report failure even with a null area, a zero size and descriptor -1.
  EXPECT_FALSE(fail(nullptr, 0, -1, "x", nullptr));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const char text[] = "[S0002]ok,[2X000]BEEF,";
  // 22 bytes fit in the pipe buffer, so writing before any reader exists does not block. Closing
  // the write end gives the converter EOF.
  ASSERT_EQ(write(fds[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(fds[1]);
  char area[8] = {};
  unsigned long count = 0;
  EXPECT_TRUE(convert(area, sizeof area, fds[0], "pipe", &count));
  close(fds[0]);
  // sizeof text counts the terminating NUL, hence the -1. Only the first four of the eight area
  // bytes are checked.
  EXPECT_EQ(count, sizeof text - 1);
  EXPECT_EQ(std::string(area, 4), "ok\xEF\xBE");
}

}  // namespace
