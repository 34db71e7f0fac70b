// Host-side test harness for libpagemem: a log callback that records every
// (level, text), a fatal callback that leaves a trace on standard error, and
// a real safe-fetch function that reads through process_vm_readv so an
// unmapped address yields the error value instead of a fault.
#pragma once

#include <string>
#include <vector>

#include "qv_tall.h"

namespace pagemem_test {

struct LogRecord {
  int level;
  std::string text;
};

// Log callback usable with qv_set_log_callback_tall / set_log_callback.
void record_log(qv_tall_log_level_t level, const char* text);
std::vector<LogRecord> logged();
void clear_log();
// A recorded message at exactly this level with exactly this text.
bool was_logged(int level, const std::string& text);
// A recorded message containing the fragment, at any level.
bool was_logged_containing(const std::string& fragment);

// Fatal callback: writes "host fatal callback: <file>:<line>: <message>" to
// standard error and returns true (the library aborts anyway).
bool note_fatal(const char* file, int line, const char* message);

// Safe fetch as the host provides it.
int safe_fetch32(int* address, int error_value);
// A broken host function that never reports the error value.
int broken_safe_fetch32(int* address, int error_value);

// Text written to standard output by fn.
template <typename Fn>
std::string capture_stdout(Fn fn);

// Clears errno, runs the call and checks that it returned failure (-1, or
// null for a pointer) and left errno at error; a failure names the call.
// Further context can be streamed in: EXPECT_FAILS_WITH(EINVAL, f(x)) << x;
#define EXPECT_FAILS_WITH(error, ...)     \
  EXPECT_TRUE(::pagemem_test::fails_with( \
      error, [&] { return (__VA_ARGS__); }, #__VA_ARGS__))
// The same for a call whose failure value is another one (a zone id of 255, a flag word).
#define EXPECT_FAILS_AS(failure, error, ...) \
  EXPECT_TRUE(::pagemem_test::fails_with(    \
      error, [&] { return (__VA_ARGS__); }, #__VA_ARGS__, failure))

}  // namespace pagemem_test

#include "harness/pagemem_harness.inline.hpp"
