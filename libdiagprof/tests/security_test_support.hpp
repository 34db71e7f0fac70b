// Helpers for the security tests: a temporary directory that holds the user
// and rule files a test writes, removed with everything in it at the end.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "init.hpp"

namespace qvprof_test {

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/qvprof-security-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    if (DIR* dir = opendir(path_.c_str())) {
      while (struct dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') unlink((path_ + "/" + entry->d_name).c_str());
      closedir(dir);
    }
    rmdir(path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes the bytes as they are and returns the file's path.
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string at = file(name);
    if (FILE* f = fopen(at.c_str(), "w")) {
      fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
    }
    return at;
  }

 private:
  std::string path_;
};

inline std::string read_all_text(const std::string& path) {
  std::string out;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
  }
  return out;
}

// Replaces every "%P" in a message pattern with the path.
inline std::string with_path(std::string pattern, const std::string& path) {
  for (size_t at; (at = pattern.find("%P")) != std::string::npos;) pattern.replace(at, 2, path);
  return pattern;
}

// A reader's outcome: code 0 for an empty pattern, else -1 with the message.
inline void expect_outcome(const qvprof::Result& result, const char* pattern, const std::string& path) {
  if (pattern[0] == '\0') {
    EXPECT_EQ(result.code(), 0) << result.message();
  } else {
    EXPECT_EQ(result.code(), -1);
    EXPECT_EQ(result.message(), with_path(pattern, path));
  }
}

// Writes `text` as the file `name` of a fresh directory, has the reader
// (a SecurityConf or LocalUserDb) read it and checks the outcome.
template <class Reader>
void read_and_expect(Reader& reader, const std::string& text, const char* name, const char* pattern) {
  TempDir dir;
  std::string path = dir.write(name, text);
  qvprof::Result result(99, "left from before");
  reader.read(path.c_str(), result);
  expect_outcome(result, pattern, path);
}

}  // namespace qvprof_test
