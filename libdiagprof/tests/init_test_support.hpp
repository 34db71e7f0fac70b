// Helpers for the runtime tests: exact-text death-test patterns and a
// scratch directory for log files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "init.hpp"
#include "runtime_fixture.hpp"

namespace qvprof_test {

// A regular expression that matches `text` literally.
inline std::string literal(const std::string& text) {
  std::string pattern;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// A fresh directory removed with its files at the end of the test.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qvprof-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { (void)!system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qvprof_test
