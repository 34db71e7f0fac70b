// Ends the run with status 1 and a message naming the object file when LLVM's
// object or DWARF readers give up on damaged contents, instead of an abort.
#pragma once

#include "llvm/ADT/StringRef.h"

namespace locmap {

// While one is alive, LLVM's fatal and out-of-memory errors, and the crash
// signals its readers raise on some damaged debug information, print
// "Can't read object file <path>" and the reason, then exit with status 1.
// One at a time; it restores the previous handlers when it goes.
class ObjectReadGuard {
 public:
  explicit ObjectReadGuard(llvm::StringRef path);
  ~ObjectReadGuard();
  ObjectReadGuard(const ObjectReadGuard&) = delete;
  ObjectReadGuard& operator=(const ObjectReadGuard&) = delete;
};

}  // namespace locmap
