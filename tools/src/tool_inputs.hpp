// Reading the tools' inputs: the IR module, the object file and the offset
// text, each reporting its own failure on standard error.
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

// Opens an object file; on failure prints "Can't open object file <path>" and
// the reader's error, and returns null.
std::unique_ptr<llvm::object::OwningBinary<llvm::object::ObjectFile>> openObject(llvm::StringRef path);

// Decimal, 0x hexadecimal, 0b binary or 0 octal; nullopt when the text does
// not convert or the value needs more than 32 bits.
std::optional<uint32_t> parseOffset(llvm::StringRef text);

}  // namespace locmap
