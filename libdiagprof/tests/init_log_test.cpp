// Logs: level gating, the standard-error prefixes, bare lines in log files,
// the per-thread current log and debug bits, and the file-only writers.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

#include "init.hpp"
#include "init_test_support.hpp"

namespace {

using qvprof::Log;
using qvprof_test::read_file;
using qvprof_test::TempDir;

class ProfLogTest : public qvprof_test::RuntimeTest {
 protected:
  // Each test starts at the info level; TearDown puts the thread's current log back to the
  // default.
  void SetUp() override {
    RuntimeTest::SetUp();
    Log::_log_level = Log::LEVEL_INFO;
  }
  void TearDown() override { Log::set(nullptr); }

  // Everything `emit` writes to standard error.
  template <typename F>
  static std::string stderr_of(F emit) {
    testing::internal::CaptureStderr();
    emit();
    return testing::internal::GetCapturedStderr();
  }
};

// Names match in any case; anything else, the empty name included, sets level 4, info. Each case
// starts from 1 so a change is visible.
TEST_F(ProfLogTest, SetLogLevelAcceptsTheFiveNamesInAnyCase) {
  struct {
    const char* name;
    int level;
  } cases[] = {{"fatal", 1}, {"error", 2},   {"Warn", 3}, {"info", 4},
               {"DEBUG", 5}, {"verbose", 4}, {"", 4},     {"debugging", 4}};
  for (const auto& c : cases) {
    Log::_log_level = 1;
    Log::set_log_level(c.name);
    EXPECT_EQ(Log::_log_level, c.level) << c.name;
  }
}

// A level prints messages at that level and below: 1 prints nothing, 4 prints error, warning and
// info, and debug stays silent at 4. With no log set the prefix is qvprof.
TEST_F(ProfLogTest, EachLevelPrintsItsMessagesWithTheirPrefixes) {
  struct {
    int level;
    const char* expected;
  } cases[] = {
      {1, ""},
      {2, "qvprof error: e 1\n"},
      {3, "qvprof error: e 1\nqvprof warning: w 2\n"},
      {4, "qvprof error: e 1\nqvprof warning: w 2\nqvprof: i 3\n"},
  };
  for (const auto& c : cases) {
    Log::_log_level = c.level;
    std::string out = stderr_of([] {
      Log::err("e %d", 1);
      Log::warn("w %d", 2);
      Log::info("i %d", 3);
      Log::debug("Where::here", "d %d", 4);
    });
    EXPECT_EQ(out, c.expected) << "level " << c.level;
  }
}

// Builds a va_list so that verr can be called from the test.
void call_verr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log::verr(format, args);
  va_end(args);
}

// verr prints even at the fatal level, where err prints nothing.
TEST_F(ProfLogTest, VariantsWithArgumentListsIgnoreTheLevel) {
  Log::_log_level = Log::LEVEL_FATAL;
  EXPECT_EQ(stderr_of([] { call_verr("still %s", "here"); }), "qvprof error: still here\n");
}

TEST_F(ProfLogTest, DebugLinesCarryThreadAndLocation) {
  Log::_log_level = Log::LEVEL_DEBUG;
  // Debug lines show the low 16 bits of the thread id, e.g. 0x12345 shows as 9029 (0x2345).
  unsigned long thread = static_cast<unsigned long>(pthread_self()) & 0xffff;
  EXPECT_EQ(stderr_of([] { Log::debug("HttpServer::service", "closing %d", 7); }),
            "qvprof <" + std::to_string(thread) + "> [HttpServer::service]: closing 7\n");
}

// The file is read only after console is destroyed at the block's end. Standard error uses the
// log's name as prefix; the file gets each message alone on its line.
TEST_F(ProfLogTest, FileGetsTheBareMessageAndStandardErrorThePrefix) {
  TempDir dir;
  std::string path = dir.file("console.log");
  {
    Log console("Nodra", path.c_str());
    ASSERT_NE(console.file(), nullptr);
    Log::set(&console);
    Log::_log_level = Log::LEVEL_DEBUG;
    std::string out = stderr_of([] {
      Log::err("bad %s", "thing");
      Log::info("fine");
      Log::debug("X::y", "detail");
    });
    unsigned long thread = static_cast<unsigned long>(pthread_self()) & 0xffff;
    EXPECT_EQ(out, "Nodra error: bad thing\nNodra: fine\nNodra <" + std::to_string(thread) + "> [X::y]: detail\n");
    Log::set(nullptr);
  }
  EXPECT_EQ(read_file(path), "bad thing\nfine\ndetail\n");
}

TEST_F(ProfLogTest, OpeningTruncatesAnExistingFile) {
  TempDir dir;
  std::string path = dir.file("old.log");
  {
    FILE* old = fopen(path.c_str(), "w");
    fputs("previous run\n", old);
    fclose(old);
  }
  { Log log("x", path.c_str()); }
  EXPECT_EQ(read_file(path), "");
}

TEST_F(ProfLogTest, UnopenableFileWarnsAndKeepsStandardErrorOnly) {
  std::string out;
  Log* log = nullptr;
  // The warning goes out under the default prefix with the path and the system's error text, and
  // the log is left with no file.
  out = stderr_of([&] { log = new Log("x", "/nonexistent-dir/x.log"); });
  EXPECT_EQ(out,
            "qvprof warning: Unable to enable logging to /nonexistent-dir/x.log "
            "(No such file or directory)\n");
  EXPECT_EQ(log->file(), nullptr);
  delete log;
}

// Names longer than 63 characters keep their first 63.
TEST_F(ProfLogTest, LongNamesAreCutTo63Characters) {
  std::string name(70, 'n');
  Log log(name.c_str(), nullptr);
  EXPECT_EQ(std::string(log.name()), name.substr(0, 63));
}

TEST_F(ProfLogTest, WithoutAFileTheFileWritersDoNothing) {
  // A null path and an empty path both mean no file; each writer returns 0 and prints nothing to
  // standard error.
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    Log log("x", path);
    EXPECT_EQ(log.file(), nullptr);
    Log::set(&log);
    std::string out = stderr_of([] {
      EXPECT_EQ(Log::print("abc %d", 1), 0);
      EXPECT_EQ(Log::write("abc", 3), 0);
      EXPECT_EQ(Log::put("abc"), 0);
      EXPECT_EQ(Log::put('a'), 0);
      EXPECT_EQ(Log::flush(), 0);
    });
    EXPECT_EQ(out, "");
    Log::set(nullptr);
  }
}

TEST_F(ProfLogTest, FileWritersReachOnlyTheFile) {
  TempDir dir;
  std::string path = dir.file("w.log");
  {
    Log log("x", path.c_str());
    Log::set(&log);
    std::string out = stderr_of([] {
      // print returns the bytes written: "n=42;" is 5.
      EXPECT_EQ(Log::print("n=%d;", 42), 5);
      EXPECT_EQ(Log::write("a\x07\n", 3), 3);
      EXPECT_EQ(Log::write("x", 0), 0);
      // Every byte that is neither graphic nor white space becomes '?'.
      EXPECT_EQ(Log::write("\t\x01\x7f\xff ok\r\n", 9), 9);
      EXPECT_GE(Log::put("put"), 0);
      EXPECT_EQ(Log::put('!'), '!');
      EXPECT_EQ(Log::flush(), 0);
    });
    EXPECT_EQ(out, "");
    Log::set(nullptr);
  }
  // The nine bytes become a tab, three '?' for 0x01, 0x7f and 0xff, then " ok\r\n"; put(char)
  // returns the character it wrote.
  EXPECT_EQ(read_file(path), "n=42;a?\n\t??? ok\r\nput!");
}

// A new thread starts with the standard-error log and debug bits 0, and its Log::set reaches only
// itself; after Log::set(nullptr) the main thread is back on _stderr.
TEST_F(ProfLogTest, CurrentLogAndDebugBitsArePerThread) {
  Log console("console", nullptr);
  Log::set(&console);
  qvprof::DebugFlag::set(5);
  Log* seen_log = &console;
  unsigned long seen_bits = 99;
  std::string other_out;
  std::thread other([&] {
    seen_log = Log::get();
    seen_bits = qvprof::DebugFlag::get();
    other_out = stderr_of([] { Log::info("from the other thread"); });
    Log::set(&console);  // affects only this thread
  });
  other.join();
  EXPECT_EQ(seen_log, Log::_stderr);
  EXPECT_EQ(seen_bits, 0u);
  EXPECT_EQ(other_out, "qvprof: from the other thread\n");
  EXPECT_EQ(Log::get(), &console);
  EXPECT_EQ(qvprof::DebugFlag::get(), 5u);
  EXPECT_EQ(stderr_of([] { Log::info("here"); }), "console: here\n");
  Log::set(nullptr);
  EXPECT_EQ(Log::get(), Log::_stderr);
  qvprof::DebugFlag::set(0);
}

}  // namespace
