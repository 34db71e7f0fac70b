// The demo host's pieces: each library shown by vmhost registers one demo
// that runs in a fixed order and prints what it did.
#pragma once

#include <cstdio>

namespace vmhost {

struct Demo {
  int order;                // demos run in increasing order
  const char* name;         // selects the demo on the command line
  const char* description;  // one line for --help
  int (*run)();             // 0 on success
};

// Called from a static object in each demo's unit.
void register_demo(const Demo& demo);

struct DemoRegistrar {
  explicit DemoRegistrar(const Demo& demo) { register_demo(demo); }
};

// Path of a file shipped with the repository (samples, stylesheets).
const char* source_path(const char* relative);

}  // namespace vmhost
