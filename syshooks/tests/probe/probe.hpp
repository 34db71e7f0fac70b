// The probe program that the interposer tests run as a child under
// LD_PRELOAD: each command exercises one behaviour and prints what it saw.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qv_syshooks.h"

namespace probe {

using Command = int (*)(int argc, char** argv);

struct CommandEntry {
  const char* name;
  Command run;
};

// Commands of each interposer, ended by an entry with a null name.
extern const CommandEntry heaphook_commands[];
extern const CommandEntry syshook_commands[];
extern const CommandEntry trackhook_commands[];

// A function the preloaded interposer exports, found at run time so that the
// probe also runs without it; the probe ends when it is not loaded.
template <typename Function>
Function loaded(Function function, const char* name) {
  if (!function) {
    std::fprintf(stderr, "probe: %s is not loaded\n", name);
    std::exit(2);
  }
  return function;
}
#define EXPORTED(function) ::probe::loaded(QV_SYSHOOKS_LOOKUP(function), #function)

// Permissions ("rw-p", "---p") of the mapping that holds address, or "none".
std::string permissions_at(const void* address);

// Prints "<what> ok" or "<what> FAILED" and returns whether it held.
bool check(const char* what, bool condition);

}  // namespace probe
