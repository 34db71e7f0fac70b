// Template helpers of the libpagemem test harness.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <type_traits>

namespace pagemem_test {

template <typename Fn>
std::string capture_stdout(Fn fn) {
  // Flushing before the capture keeps earlier buffered text out of it. Flushing after makes sure
  // everything fn wrote is inside it.
  fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

template <typename T>
T failure_value() {
  if constexpr (std::is_pointer_v<T>) {
    return nullptr;
  } else {
    return static_cast<T>(-1);
  }
}

template <typename Call, typename Result = std::invoke_result_t<Call>>
testing::AssertionResult fails_with(int error, Call call, const char* text, Result failure = failure_value<Result>()) {
  // errno is cleared before the call and read at once after it, before the messages built below
  // can change it.
  errno = 0;
  const Result result = call();
  const int seen = errno;
  // Both the result and errno must match; a right value with the wrong errno still fails.
  if (result == failure && seen == error) return testing::AssertionSuccess();
  return testing::AssertionFailure() << text << " gave " << testing::PrintToString(result) << " with errno " << seen
                                     << " (" << std::strerror(seen) << "), expected " << testing::PrintToString(failure)
                                     << " with errno " << error << " (" << std::strerror(error) << ")";
}

}  // namespace pagemem_test
