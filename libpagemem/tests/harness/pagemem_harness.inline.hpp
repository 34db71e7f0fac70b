// Template helpers of the libpagemem test harness.
#pragma once

#include <cstdio>
#include <gtest/gtest.h>

namespace pagemem_test {

template <typename Fn>
std::string capture_stdout(Fn fn) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

} // namespace pagemem_test
