// libheaphook under a probe child: block layout per threshold, corruption and
// fault detection, realloc and calloc semantics, hooks, and threads sharing
// the freed-range ring.
#include <gtest/gtest.h>

#include <csignal>

#include "child_process.hpp"

namespace syshooks_test {
namespace {

// A null sanitizer or threshold leaves that variable out. Because run_child drops the parent's
// copies, the child then sees it unset.
std::vector<std::string> heaphook_env(const char* sanitizer, const char* threshold) {
  std::vector<std::string> env = {"LD_PRELOAD=" + library("heaphook")};
  if (sanitizer) env.push_back(std::string("QV_CHEAP_MEMORY_SANITIZER=") + sanitizer);
  if (threshold) env.push_back(std::string("QV_CHEAP_SANITIZER_THRESHOLD=") + threshold);
  return env;
}

// The probe path is put in front as argv[0]; args is taken by value so it can be changed here.
ChildResult run_probe(std::vector<std::string> args, const char* sanitizer, const char* threshold) {
  args.insert(args.begin(), probe());
  return run_child(args, heaphook_env(sanitizer, threshold));
}

// sanitizer and threshold go to heaphook_env and may be null. size is the probe's argument, and
// expected is its whole standard output.
struct LayoutCase {
  const char* sanitizer;
  const char* threshold;
  const char* size;
  const char* expected;
};

// The standard output the probe prints for a 5000-byte request that gets its own guarded mapping,
// shared by every case that expects one.
constexpr const char* kMapped5000 = "mapped kind=11 t=5032 words=ok front=---p body=rw-p rear=---p aligned=yes\n";

class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, FollowsSanitizerSettingAndThreshold) {
  const LayoutCase& c = GetParam();
  ChildResult r = run_probe({"layout", c.size}, c.sanitizer, c.threshold);
  // Standard error is streamed on failure to show why the probe did not exit cleanly.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, c.expected);
}

// Only "1" and "true" turn the sanitizer on. Each threshold is tried with sizes on both sides of
// it: with 64k, size 65504 prints t=65536 and is mapped, while 65496 prints t=65528 and stays on
// the heap.
INSTANTIATE_TEST_SUITE_P(
    Settings, Layout,
    testing::Values(
        LayoutCase{nullptr, nullptr, "100", "plain\n"}, LayoutCase{"yes", nullptr, "100", "plain\n"},
        LayoutCase{"1x", nullptr, "100", "plain\n"}, LayoutCase{"0", nullptr, "100", "plain\n"},
        LayoutCase{"1", nullptr, "100", "heap t=136 words=ok\n"},
        LayoutCase{"true", nullptr, "104", "heap t=136 words=ok\n"}, LayoutCase{"1", nullptr, "0", "plain\n"},
        LayoutCase{"1", "4096", "5000", kMapped5000},
        LayoutCase{"1", nullptr, "5000", kMapped5000},  // one small page by default
        LayoutCase{"1", "64k", "5000", "heap t=5032 words=ok\n"},
        LayoutCase{"1", "64K", "65504", "mapped kind=11 t=65536 words=ok front=---p body=rw-p rear=---p aligned=yes\n"},
        LayoutCase{"1", "64k", "65496", "heap t=65528 words=ok\n"}, LayoutCase{"1", "64", "24", "heap t=56 words=ok\n"},
        LayoutCase{"1", "64", "32", "mapped kind=11 t=64 words=ok front=---p body=rw-p rear=---p aligned=yes\n"},
        LayoutCase{"1", "1m", "1048536", "heap t=1048568 words=ok\n"},
        LayoutCase{"1", "1G", "1048536", "heap t=1048568 words=ok\n"},
        LayoutCase{"1", "1t", "1048536", "heap t=1048568 words=ok\n"},
        LayoutCase{"1", "64kb", "5000", kMapped5000},  // malformed values give one page
        LayoutCase{"1", " 64", "5000", kMapped5000}, LayoutCase{"1", "-64k", "5000", kMapped5000},
        LayoutCase{"1", "k", "5000", kMapped5000}, LayoutCase{"1", "64x", "5000", kMapped5000},
        LayoutCase{"1", "99999999999999999999", "1048536", "heap t=1048568 words=ok\n"}),
    [](const auto& info) {
      // The index is appended because underscoring can make different parameter sets read alike,
      // and test names must be unique.
      return case_name({info.param.sanitizer, info.param.threshold, info.param.size}) + "_" +
             std::to_string(info.index);
    });

// Lets gtest name a failing case by its size instead of printing the struct's raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.size; }

// The "<file>:<line>" of the last fatal report in err, checked to name the
// library's source file relative to the interposers' folder.
std::string fatal_location(const std::string& err) {
  const std::string prefix = "Fatal Error at ";
  // rfind picks the last report in err.
  size_t at = err.rfind(prefix);
  if (at == std::string::npos) return "";
  size_t end = err.find('\n', at);
  // When no newline follows, end is npos and substr takes the rest of err.
  std::string where = err.substr(at + prefix.size(), end - at - prefix.size());
  size_t colon = where.rfind(':');
  EXPECT_EQ(where.substr(0, colon), "src/libheaphook/heaphook.c");
  // atoi reads the digits after the last colon, so a missing or zero line number fails here.
  EXPECT_GT(std::atoi(where.c_str() + colon + 1), 0) << where;
  // Returned so that callers can build the expected text without fixing a line number in the test.
  return where;
}

// The notice written to standard error when the sanitizer is on with 4096 bytes. The Corruption
// cases leave the threshold unset, and the Notice cases show that "true" with no threshold gives
// this same text.
constexpr const char* kOnNotice = "Sanitizer mode: on; blocks of 4096 bytes and more get guard pages.\n";

struct CorruptionCase {
  const char* how;
  const char* message;
};

class Corruption : public testing::TestWithParam<CorruptionCase> {};

TEST_P(Corruption, StopsTheProcessWithItsMessage) {
  const CorruptionCase& c = GetParam();
  ChildResult r = run_probe({"corrupt", c.how}, "1", nullptr);
  // The child must end by SIGABRT with nothing on standard output, and standard error must hold
  // exactly the notice and one fatal report.
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kOnNotice + ("Fatal Error at " + fatal_location(r.err) + "\n" + c.message));
}

TEST_P(Corruption, CallsTheRegisteredCallbackFirst) {
  const CorruptionCase& c = GetParam();
  ChildResult r = run_probe({"corrupt", c.how, "with-callback"}, "1", nullptr);
  EXPECT_EQ(r.signal, SIGABRT);
  std::string where = fatal_location(r.err);
  // The callback's line, carrying the same location and message, must come before the fatal
  // report.
  EXPECT_EQ(r.err, kOnNotice + ("callback: " + where + " " + c.message + "Fatal Error at " + where + "\n" + c.message));
}

// A write before a block, a second free and a freed block passed to realloc
// are reported as such, never handed to the C library.
INSTANTIATE_TEST_SUITE_P(
    Damage, Corruption,
    testing::Values(CorruptionCase{"overflow", "Sanitizer mode: Incorrect rear identifier.\n"},
                    CorruptionCase{"past-slack", "Sanitizer mode: Incorrect rear identifier.\n"},
                    CorruptionCase{"header", "Sanitizer mode: validation failed-SanitizerModeValue.\n"},
                    CorruptionCase{"rear-value", "Sanitizer mode: Incorrect rear value-1.\n"},
                    CorruptionCase{"underrun", "Sanitizer mode: Incorrect front identifier.\n"},
                    CorruptionCase{"underrun-word", "Sanitizer mode: Incorrect front identifier.\n"},
                    CorruptionCase{"double-free", "Sanitizer mode: Double free.\n"},
                    CorruptionCase{"double-free-large", "Sanitizer mode: Double free.\n"},
                    CorruptionCase{"realloc-freed", "Sanitizer mode: Use of a freed block.\n"}),
    [](const auto& info) { return case_name({info.param.how}); });

void PrintTo(const CorruptionCase& c, std::ostream* os) { *os << c.how; }

class Fault : public testing::TestWithParam<const char*> {};

TEST_P(Fault, TouchingGuardedOrFreedMemoryFaults) {
  // The threshold is given as 4096 so that large blocks get guard pages. Each access must end the
  // child with SIGSEGV before it prints anything.
  ChildResult r = run_probe({"fault", GetParam()}, "1", "4096");
  EXPECT_EQ(r.signal, SIGSEGV) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Access, Fault, testing::Values("after-free", "front-guard", "rear-guard"),
                         [](const auto& info) { return case_name({info.param}); });

// name becomes the test name; a null sanitizer or threshold leaves that variable unset.
struct Setting {
  const char* name;
  const char* sanitizer;
  const char* threshold;
};

class EverySetting : public testing::TestWithParam<Setting> {};

TEST_P(EverySetting, ReallocAndCallocKeepTheirContract) {
  ChildResult r = run_probe({"reallocs"}, GetParam().sanitizer, GetParam().threshold);
  // The probe prints one "ok" line per check, so a line that differs shows which check failed.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "grow-heap ok\ngrow-to-large ok\nshrink ok\nsame-size ok\nposix-memalign ok\ngrow-foreign ok\n"
            "realloc-null ok\ncalloc-small-zeroed ok\ncalloc-large-zeroed ok\nmalloc-overflow ok\n"
            "calloc-overflow ok\ncalloc-too-large ok\nrealloc-overflow ok\n");
}

TEST_P(EverySetting, HooksSeeEachCallOnceWithItsArguments) {
  ChildResult r = run_probe({"hooks"}, GetParam().sanitizer, GetParam().threshold);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The file mapping is not reported to the mmap hook; its munmap is. Both
  // mmap64 and mmap are reported; a guarded block's own mapping is not. A
  // free is reported while the block is still the program's; a realloc's
  // old block is marked as a late free while its hook runs.
  EXPECT_EQ(r.out,
            "calls 16 of 16\nm ok\nc ok\nr ok\nf ok\nf ok\nm ok\nc ok\nM ok\nM ok\nU ok\nU ok\nU ok\n"
            "M ok\nU ok\nm ok\nf ok\nresults ok\nfree-hook-before-free ok\nlate-free-marked ok\n");
}

TEST_P(EverySetting, PassingHookTakesMallocsPlaceAndReturnsToItsCaller) {
  ChildResult r = run_probe({"passing"}, GetParam().sanitizer, GetParam().threshold);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "passing-results ok\npassing-returns-to-caller ok\naligned-to-malloc-hook ok\nmalloc-hook-after ok\n");
}

TEST_P(EverySetting, UsableSizeCoversTheCallersBlock) {
  ChildResult r = run_probe({"usable"}, GetParam().sanitizer, GetParam().threshold);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "usable-null ok\nusable-malloc-realloc ok\nusable-calloc ok\nusable-aligned ok\n");
}

// The three settings are off, an explicit 4096-byte threshold, and "true" with the default
// threshold.
INSTANTIATE_TEST_SUITE_P(Sanitizer, EverySetting,
                         testing::Values(Setting{"Off", nullptr, nullptr}, Setting{"Threshold4096", "1", "4096"},
                                         Setting{"DefaultThreshold", "true", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

TEST(FreedRangeRing, GivesMappingsBackWhenTheProcessRunsOutOfThem) {
  ChildResult r = run_probe({"map-exhaustion"}, "1", "4096");
  // When the probe prints only limit-too-high, it could not fill the mapping limit, and the test
  // is skipped rather than failed.
  if (r.out == "limit-too-high\n") GTEST_SKIP() << "vm.max_map_count is too high to fill in a test";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "at-limit ok\nguarded-blocks ok\nown-mapping ok\n");
}

struct NoticeCase {
  const char* sanitizer;
  const char* threshold;
  const char* err;
};

class Notice : public testing::TestWithParam<NoticeCase> {};

// The sanitizer says when it is on, and settings it does not understand are
// reported and left at their documented default.
TEST_P(Notice, SaysWhatTheSettingsMean) {
  const NoticeCase& c = GetParam();
  ChildResult r = run_probe({"layout", "100"}, c.sanitizer, c.threshold);
  // Standard error must match exactly, and must be empty for every setting that leaves the
  // sanitizer off.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, c.err);
}

// An empty value, "0" and "false" leave the sanitizer off silently, while "yes" is reported. A
// malformed threshold is reported before the notice that the sanitizer is on.
INSTANTIATE_TEST_SUITE_P(
    Settings, Notice,
    testing::Values(
        NoticeCase{nullptr, nullptr, ""}, NoticeCase{"0", nullptr, ""}, NoticeCase{"false", nullptr, ""},
        NoticeCase{"", nullptr, ""}, NoticeCase{"true", nullptr, kOnNotice},
        NoticeCase{
            "yes", nullptr,
            "Sanitizer mode: QV_CHEAP_MEMORY_SANITIZER=yes is not 1, true, 0 or false; the sanitizer stays off.\n"},
        NoticeCase{"1", "64k", "Sanitizer mode: on; blocks of 65536 bytes and more get guard pages.\n"},
        NoticeCase{"1", "4096x",
                   "Sanitizer mode: QV_CHEAP_SANITIZER_THRESHOLD=4096x is not a byte count (digits and an optional K, "
                   "M, G or T); using 4096 bytes.\n"
                   "Sanitizer mode: on; blocks of 4096 bytes and more get guard pages.\n"}),
    [](const auto& info) {
      return case_name({info.param.sanitizer, info.param.threshold}) + "_" + std::to_string(info.index);
    });

void PrintTo(const NoticeCase& c, std::ostream* os) { *os << (c.sanitizer ? c.sanitizer : "unset"); }

TEST(FreedRangeRing, ServesUnguardedBlocksAtTheMappingLimit) {
  ChildResult r = run_probe({"unguarded"}, "1", "4096");
  if (r.out == "limit-too-high\n") GTEST_SKIP() << "vm.max_map_count is too high to fill in a test";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "unguarded-at-limit ok\nguarded-again ok\ncounted ok\n");
  // Standard error must say once that guard pages are being dropped, and then how many blocks went
  // without them.
  EXPECT_EQ(r.err, std::string(kOnNotice) +
                       "Sanitizer mode: the process is short of mappings (vm.max_map_count) or address space; large "
                       "blocks are served from the heap without guard pages until it is not.\n"
                       "Sanitizer mode: 3 large blocks were served from the heap without guard pages.\n");
}

TEST(FreedRangeRing, GivesRangesBackUnderAnAddressSpaceLimit) {
  ChildResult r = run_probe({"address-limit"}, "1", "4096");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "churn-under-limit ok\n");
  // Only the on notice may appear, so no shortage of mappings is reported under this limit.
  EXPECT_EQ(r.err, kOnNotice);
}

TEST(FreedRangeRing, StaysBoundedWhileThreadsFreeLargeBlocks) {
  std::vector<std::string> env = heaphook_env("1", "4096");
  // This asks for one malloc arena. Because run_child drops the parent's GLIBC_TUNABLES, this is
  // the only value the child sees.
  env.push_back("GLIBC_TUNABLES=glibc.malloc.arena_max=1");
  // Calls run_child directly because this case adds GLIBC_TUNABLES to the environment, which
  // run_probe cannot.
  ChildResult r = run_child({probe(), "stress", "4", "11500", "4096"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "blocks-intact ok\nring-filled ok\nreservation-bounded ok\n");
}

}  // namespace
}  // namespace syshooks_test
