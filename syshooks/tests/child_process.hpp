// Runs a program as a child process with extra environment variables and
// collects its standard output, standard error and how it ended.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace syshooks_test {

struct ChildResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// argv[0] is looked up in PATH when it holds no slash. env entries are
// "NAME=value"; LD_PRELOAD and the sanitizer variables of the parent are
// never passed on, so each run states its own.
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// A test name made of the given parts, with anything but letters and digits
// turned into underscores.
std::string case_name(std::initializer_list<const char*> parts);

// Paths of the built interposers and probe programs.
std::string library(const char* name);  // e.g. "heaphook" -> .../lib/libheaphook.so
std::string probe(const char* variant = "hook_probe");

}  // namespace syshooks_test
