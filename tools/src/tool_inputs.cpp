#include "tool_inputs.hpp"

#include <cstdlib>

#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/AsmParser/Parser.h"
#include "llvm/Bitcode/BitcodeReader.h"
#include "llvm/IRReader/IRReader.h"
#include "llvm/Support/ErrorHandling.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/raw_ostream.h"
#include "metadata_first.hpp"
#include "offset_mapper.hpp"

namespace locmap {

namespace {

struct ModuleBeingRead {
  llvm::StringRef programName;
  llvm::StringRef path;
};

// A module that parses but fails verification is a fatal error inside the
// reader, which would abort with a crash report: end like any unreadable
// module instead, after the verifier's own findings.
[[noreturn]] void reportUnreadableModule(void* data, const char* reason, bool) {
  auto* reading = static_cast<ModuleBeingRead*>(data);
  llvm::errs() << reading->programName << ": " << reading->path << ": error: " << reason << '\n';
  std::_Exit(1);
}

// The module from its text with the metadata moved first; null when the
// file is not such text or the reordered text does not parse.
std::unique_ptr<llvm::Module> parseMetadataFirst(llvm::StringRef path, llvm::LLVMContext& context) {
  llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>> file =
      llvm::MemoryBuffer::getFile(path, /*IsText=*/false, /*RequiresNullTerminator=*/false);
  if (!file) return nullptr;
  auto bytes = reinterpret_cast<const unsigned char*>((*file)->getBufferStart());
  if (llvm::isBitcode(bytes, bytes + (*file)->getBufferSize())) return nullptr;
  std::optional<std::string> reordered = metadataFirst((*file)->getBuffer());
  if (!reordered) return nullptr;
  file->reset();  // only the reordered text while the module grows
  llvm::SMDiagnostic ignored;
  return llvm::parseAssembly(llvm::MemoryBufferRef(*reordered, path), ignored, context);
}

}  // namespace

ParsedModule readModule(llvm::StringRef path, llvm::StringRef programName) {
  ModuleBeingRead reading{programName, path};
  llvm::ScopedFatalErrorHandler fatalErrors(reportUnreadableModule, &reading);
  ParsedModule parsed{std::make_unique<llvm::LLVMContext>(), nullptr};
  parsed.module = parseMetadataFirst(path, *parsed.context);
  if (parsed.module) return parsed;
  // A failed parse leaves its named types in the context, where they would
  // rename the types of the next parse.
  parsed.context = std::make_unique<llvm::LLVMContext>();
  llvm::SMDiagnostic diagnostic;
  parsed.module = llvm::parseIRFile(path, diagnostic, *parsed.context);
  if (!parsed.module)
    diagnostic.print(programName.str().c_str(), llvm::errs(), /*ShowColors=*/true,
                     /*ShowKindLabel=*/true);
  return parsed;
}

std::unique_ptr<llvm::object::OwningBinary<llvm::object::ObjectFile>> openObject(llvm::StringRef path) {
  llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>> contents =
      llvm::MemoryBuffer::getFile(path, /*IsText=*/false, /*RequiresNullTerminator=*/false);
  if (!contents) {
    llvm::errs() << "Can't open object file " << path << '\n' << contents.getError().message() << '\n';
    return nullptr;
  }
  auto object = llvm::object::ObjectFile::createObjectFile((*contents)->getMemBufferRef());
  if (!object) {
    reportUnreadableObject(path, llvm::toString(object.takeError()));
    return nullptr;
  }
  return std::make_unique<llvm::object::OwningBinary<llvm::object::ObjectFile>>(std::move(*object),
                                                                                std::move(*contents));
}

}  // namespace locmap
