// Reading the tools' inputs: the IR module and the object file, each
// reporting its own failure on standard error (offsets: ticks_file.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/Object/ObjectFile.h"

namespace locmap {

// A module and the context that owns its types and metadata (members go in
// reverse order: the module, then its context).
struct ParsedModule {
  std::unique_ptr<llvm::LLVMContext> context;
  std::unique_ptr<llvm::Module> module;
};

// Parses a text or bitcode module, in a context of its own; on failure
// prints the parser's diagnostic under `programName` and leaves `module`
// null. Text as the IR printer lays it out is parsed with its metadata
// moved first (metadata_first.hpp); should that text not parse, the file is
// parsed again as it is, in a fresh context, for the diagnostic that names
// its own lines.
ParsedModule readModule(llvm::StringRef path, llvm::StringRef programName);

// Opens an object file; on failure prints "Can't open object file <path>"
// (the file cannot be opened) or "Can't read object file <path>" (its
// contents are no object, or a damaged one) and the reason, and returns null.
std::unique_ptr<llvm::object::OwningBinary<llvm::object::ObjectFile>> openObject(llvm::StringRef path);

}  // namespace locmap
