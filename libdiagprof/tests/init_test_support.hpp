// Helpers for the runtime tests: start-up once per test process, exact-text
// death-test patterns, and a scratch directory for log files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "init.hpp"

namespace qvprof_test {

// Each test runs in its own process, but the binary may also be run whole.
inline void ensure_init() {
  if (!qvprof::is_inited) qvprof::init();
}

// A regular expression that matches `text` literally.
inline std::string literal(const std::string& text) {
  std::string pattern;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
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

} // namespace qvprof_test
