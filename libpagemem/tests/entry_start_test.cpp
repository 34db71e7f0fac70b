// The module's entry points: start-up through qv_initialize_tall, the log
// threshold and the fatal callback as the host sets them.
#include <cerrno>
#include <gtest/gtest.h>

#include "harness/pagemem_harness.hpp"
#include "pmem/pmem.hpp"
#include "qv_tall.h"
#include "utils/log.hpp"
#include "utils/os.hpp"
#include "utils/page_geometry.hpp"

using namespace pagemem_test;

namespace {

// Four pages committed at start, out of sixteen at most. Each refusal case below starts from this
// and changes one field.
qv_tall_configuration_t small_configuration() {
  qv_tall_configuration_t config{};
  config.initial_committed_bytes = 4 * page_size;
  config.max_committed_bytes = 16 * page_size;
  return config;
}

}  // namespace

TEST(EntryTest, NullConfigurationIsRefusedBeforeAnything) {
  EXPECT_FAILS_WITH(EINVAL, qv_initialize_tall(nullptr));
  EXPECT_FALSE(PMEM::initialized());
  // kernelrev()[0] staying 0 shows that the null check runs before the kernel version is read.
  EXPECT_EQ(0, os::kernelrev()[0]);  // the kernel was not even looked at
}

TEST(EntryTest, StartsOnceWithTheHostsSafeFetch) {
  // The callback is set before start-up, so the creation message checked below is recorded.
  qv_set_log_callback_tall(record_log, QV_TALL_LOG_INFO);
  qv_tall_configuration_t config = small_configuration();
  config.safe_fetch32 = safe_fetch32;
  ASSERT_EQ(0, qv_initialize_tall(&config));
  EXPECT_TRUE(PMEM::initialized());
  EXPECT_TRUE(SafeFetch::is_safe_fetch32_available());
  EXPECT_GT(os::kernelrev()[0], 0);
  EXPECT_EQ(8u, PMEM::map_chunk_pages());
  EXPECT_TRUE(was_logged_containing("Created the backing storage at /memfd:vordo_heap"));
  // Once started, a second call returns -1. errno is not checked here.
  EXPECT_EQ(-1, qv_initialize_tall(&config));  // a second start fails
}

TEST(EntryTest, LogThresholdIsClampedThroughTheExport) {
  struct Case {
    int threshold;
    size_t delivered;  // of five messages, levels 1..5
  };
  // A threshold above the top level lets all five messages through, and a negative one lets none
  // through. Threshold 2 delivers 2 of the 5, so a message passes when its level is at most the
  // threshold.
  for (Case c : {Case{9, 5}, Case{-3, 0}, Case{2, 2}}) {
    clear_log();
    qv_set_log_callback_tall(record_log, static_cast<qv_tall_log_level_t>(c.threshold));
    for (int level = 1; level <= 5; level++) log(level, "message");
    EXPECT_EQ(c.delivered, logged().size()) << c.threshold;
  }
}

// broken_safe_fetch32 never returns the error value, and start-up treats that as fatal. The
// expected output is note_fatal's line followed by the library's own error lines.
TEST(EntryTest, BrokenSafeFetchEndsTheProcess) {
  qv_tall_configuration_t config = small_configuration();
  config.safe_fetch32 = broken_safe_fetch32;
  // Both calls sit inside the death statement, so the callback is set in the process that dies.
  EXPECT_DEATH(
      {
        qv_set_report_and_die_callback_tall(note_fatal);
        qv_initialize_tall(&config);
      },
      "host fatal callback: src/vmem/vmem.cpp:[0-9]+: safe_fetch failure\\?\nError at "
      "src/vmem/vmem.cpp:[0-9]+\nsafe_fetch failure\\?\n");
}

TEST(EntryTest, FailingStartUpReportsTheStepsErrno) {
  struct Case {
    const char* what;
    void (*change)(qv_tall_configuration_t&);
    int error;
  };
  const Case cases[] = {
      {"not one whole page", [](qv_tall_configuration_t& c) { c.max_committed_bytes = page_size / 2; }, EINVAL},
      {"missing directory", [](qv_tall_configuration_t& c) { c.backing_storage_path = "/nonexistent-pagemem-dir"; },
       EINVAL},
      {"not a memory file system", [](qv_tall_configuration_t& c) { c.backing_storage_path = "/proc"; }, EINVAL},
      {"both kinds of huge pages",
       [](qv_tall_configuration_t& c) { c.use_explicit_huge_pages = c.use_transparent_huge_pages = true; }, EINVAL},
      {"more than the machine has",
       [](qv_tall_configuration_t& c) { c.initial_committed_bytes = c.max_committed_bytes = uint64_t(1) << 52; },
       ENOMEM},
  };
  // Each case starts from a fresh configuration. PMEM must stay uninitialized after the failure,
  // so the next case is again a first start.
  for (const Case& c : cases) {
    qv_tall_configuration_t config = small_configuration();
    c.change(config);
    EXPECT_FAILS_WITH(c.error, qv_initialize_tall(&config)) << c.what;
    EXPECT_FALSE(PMEM::initialized()) << c.what;
  }
}
