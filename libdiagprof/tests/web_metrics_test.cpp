// The metrics exposition: what registration refuses, how families, labels
// and values are written, and the leak tracker's totals per kind.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "leak_test_support.hpp"
#include "web/metrics.hpp"

using qvprof::Metrics;

namespace {

// Reader handed to every registration: the sample value is whatever the double behind the context
// pointer holds when the reader is called.
double constant(void* context) { return *static_cast<double*>(context); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts overlapping matches too, since each search resumes one byte past the previous hit rather
// than past its end.
int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Kept at namespace scope so the pointer passed with each registration stays valid after the test
// body returns.
double one = 1;

// The two valid registrations come first so that "same labels twice" and "other kind" have an
// existing family to collide with.
TEST(Metrics, RegistrationRefusesWhatPrometheusWould) {
  // Label lists are null-terminated name/value pairs; "odd" holds a name with no value after it.
  const char* zone[] = {"zone", "1", nullptr};
  const char* reserved[] = {"__name__", "x", nullptr};
  const char* colon[] = {"a:b", "x", nullptr};
  const char* odd[] = {"zone", nullptr};
  ASSERT_TRUE(Metrics::add_gauge("host_free_bytes", "Free bytes.", zone, constant, &one));
  ASSERT_TRUE(Metrics::add_counter("host_requests_total", "Requests.", nullptr, constant, &one));
  // Each outcome is captured while the array is initialised, so every registration attempt runs,
  // in order, before any expectation is checked.
  struct Case {
    const char* what;
    bool added;
  } cases[] = {
      {"empty name", Metrics::add_gauge("", "h", nullptr, constant, &one)},
      {"null name", Metrics::add_gauge(nullptr, "h", nullptr, constant, &one)},
      {"leading digit", Metrics::add_gauge("1st_bytes", "h", nullptr, constant, &one)},
      {"dash", Metrics::add_gauge("host-bytes", "h", nullptr, constant, &one)},
      {"counter without _total", Metrics::add_counter("host_requests", "h", nullptr, constant, &one)},
      {"reserved label", Metrics::add_gauge("host_x", "h", reserved, constant, &one)},
      {"colon in label", Metrics::add_gauge("host_x", "h", colon, constant, &one)},
      {"label without value", Metrics::add_gauge("host_x", "h", odd, constant, &one)},
      {"no reader", Metrics::add_gauge("host_x", "h", nullptr, nullptr, &one)},
      {"same labels twice", Metrics::add_gauge("host_free_bytes", "Free bytes.", zone, constant, &one)},
      {"other kind", Metrics::add_counter("host_free_bytes", "Free.", nullptr, constant, &one)},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.added) << c.what;
  // Several refused cases reuse the name host_x with different faults; none of them may leave a
  // family or sample behind.
  EXPECT_FALSE(has(Metrics::exposition(), "host_x"));
}

TEST(Metrics, FamiliesShareOneHelpAndTypeAndEscapeLabelValues) {
  // Static so the addresses handed to the registry outlive this test.
  static double half = 0.5, big = 123456789012.0, nan = NAN, inf = INFINITY;
  const char* heap[] = {"account", "heap", nullptr};
  const char* odd[] = {"account", "a\"b\\c\nd", "zone", "2", nullptr};
  // The first registration of a family fixes its help text; the embedded newline must come out as
  // the two characters backslash and n.
  ASSERT_TRUE(Metrics::add_gauge("host_account_bytes", "Bytes per account.\nSecond line.", heap, constant, &big));
  // Same name with a different label set joins the existing family; its help text "ignored" must
  // not appear anywhere.
  ASSERT_TRUE(Metrics::add_gauge("host_account_bytes", "ignored", odd, constant, &half));
  ASSERT_TRUE(Metrics::add_gauge("host_nan", "Not a number.", nullptr, constant, &nan));
  ASSERT_TRUE(Metrics::add_gauge("host_inf", "Infinite.", nullptr, constant, &inf));
  std::string text = Metrics::exposition();
  // One HELP and one TYPE line, then both samples in registration order; label values escape
  // quote, backslash and newline, and 123456789012 is written in full rather than in exponent
  // form.
  EXPECT_TRUE(has(text,
                  "# HELP host_account_bytes Bytes per account.\\nSecond line.\n"
                  "# TYPE host_account_bytes gauge\n"
                  "host_account_bytes{account=\"heap\"} 123456789012\n"
                  "host_account_bytes{account=\"a\\\"b\\\\c\\nd\",zone=\"2\"} 0.5\n"))
      << text;
  // A second TYPE line for the family would make the exposition invalid, so exactly one is
  // allowed.
  EXPECT_EQ(occurrences(text, "# TYPE host_account_bytes "), 1);
  EXPECT_TRUE(has(text, "\nhost_nan NaN\n"));
  EXPECT_TRUE(has(text, "\nhost_inf +Inf\n"));
}

TEST(Metrics, ProcessFiguresComeFirst) {
  std::string text = Metrics::exposition();
  // rfind with start position 0 returns 0 only when the text begins with the given prefix.
  EXPECT_EQ(text.rfind("# HELP process_cpu_seconds_total ", 0), 0u) << text;
  for (const char* family : {"process_cpu_seconds_total counter", "process_resident_memory_bytes gauge",
                             "process_virtual_memory_bytes gauge", "process_start_time_seconds gauge",
                             "process_open_fds gauge", "process_max_fds gauge", "qvprof_leak_tracking_enabled gauge"})
    EXPECT_TRUE(has(text, std::string("# TYPE ") + family + "\n")) << family;
  // With no recording active the tracking gauge reads 0 and no leak families are written at all.
  EXPECT_TRUE(has(text, "\nqvprof_leak_tracking_enabled 0\n"));
  EXPECT_FALSE(has(text, "qvprof_leak_live_bytes"));
}

TEST(Metrics, LeakTotalsArePerKind) {
  using qvprof::Leak;
  leak_test::start_recording();
  leak_test::script({0x1234});
  // Worked totals for malloc: 300 + 200 = 500 bytes allocated over 2 allocations; freeing the
  // 300-byte block leaves 200 live bytes in 1 allocation.
  Leak::malloc(300, reinterpret_cast<void*>(0x7e0000000100), 1, 1);
  Leak::malloc(200, reinterpret_cast<void*>(0x7e0000000200), 1, 1);
  Leak::free(reinterpret_cast<void*>(0x7e0000000100), 1, 1);
  // The 8192-byte mapping is counted under mmap_4k, while mmap_2m is still written with 0.
  Leak::mmap(8192, 0x7f0000001000, 1, 1);
  // Taken before stop_recording so the tracking gauge reads 1 and the leak families are present.
  std::string text = Metrics::exposition();
  leak_test::stop_recording();
  for (const char* line :
       {"qvprof_leak_tracking_enabled 1", "qvprof_leak_sites{kind=\"malloc\"} 1",
        "qvprof_leak_sites{kind=\"mmap_4k\"} 1", "qvprof_leak_allocations_total{kind=\"malloc\"} 2",
        "qvprof_leak_allocated_bytes_total{kind=\"malloc\"} 500", "qvprof_leak_frees_total{kind=\"malloc\"} 1",
        "qvprof_leak_freed_bytes_total{kind=\"malloc\"} 300", "qvprof_leak_live_bytes{kind=\"malloc\"} 200",
        "qvprof_leak_live_bytes{kind=\"mmap_4k\"} 8192", "qvprof_leak_live_bytes{kind=\"mmap_2m\"} 0",
        "qvprof_leak_live_allocations{kind=\"malloc\"} 1"})
    EXPECT_TRUE(has(text, std::string("\n") + line + "\n")) << line << "\n" << text;
}

}  // namespace
