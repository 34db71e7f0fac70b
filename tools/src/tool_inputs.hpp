// Reading the tools' inputs: the IR module and the object file, each
// reporting its own failure on standard error (offsets: ticks_file.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "llvm/ADT/StringRef.h"
#include "llvm/Object/ObjectFile.h"

namespace llvm {
class LLVMContext;
class Module;
}  // namespace llvm

namespace locmap {

// Parses a text or bitcode module; on failure prints the parser's diagnostic
// under `programName` and returns null.
std::unique_ptr<llvm::Module> readModule(llvm::StringRef path, llvm::LLVMContext& context, llvm::StringRef programName);

// Opens an object file; on failure prints "Can't open object file <path>"
// (the file cannot be opened) or "Can't read object file <path>" (its
// contents are no object, or a damaged one) and the reason, and returns null.
std::unique_ptr<llvm::object::OwningBinary<llvm::object::ObjectFile>> openObject(llvm::StringRef path);

}  // namespace locmap
