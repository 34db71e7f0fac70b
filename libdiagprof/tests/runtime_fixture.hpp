// What the runtime tests start from: the runtime started once per process,
// a gtest fixture that starts it, and a temporary file that the calling
// thread's log is pointed at and read back from.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "init.hpp"

namespace qvprof_test {

// Each test runs in its own process, but a binary may also run whole.
inline void start_runtime() {
  if (!qvprof::is_inited) qvprof::init();
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

class RuntimeTest : public testing::Test {
 protected:
  void SetUp() override { start_runtime(); }
};

// While it lives, the calling thread logs to a fresh temporary file; text()
// puts the default log back and returns what the file received.
class TempLog {
 public:
  TempLog() {
    char pattern[] = "/tmp/qvprof-log-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) return;
    ::close(fd);
    path_ = pattern;
    log_ = new qvprof::Log("test", pattern);
    qvprof::Log::set(log_);
  }
  ~TempLog() {
    stop();
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempLog(const TempLog&) = delete;
  TempLog& operator=(const TempLog&) = delete;

  bool created() const { return log_ != nullptr; }
  std::string text() {
    stop();
    return read_file(path_);
  }

 private:
  void stop() {
    if (log_ == nullptr) return;
    qvprof::Log::set(nullptr);
    delete log_;  // closes the file, so every line is in it
    log_ = nullptr;
  }

  std::string path_;
  qvprof::Log* log_ = nullptr;
};

}  // namespace qvprof_test
