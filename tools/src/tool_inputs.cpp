#include "tool_inputs.hpp"

#include <cstdlib>

#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/IRReader/IRReader.h"
#include "llvm/Support/ErrorHandling.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/raw_ostream.h"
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

}  // namespace

std::unique_ptr<llvm::Module> readModule(llvm::StringRef path, llvm::LLVMContext& context,
                                         llvm::StringRef programName) {
  ModuleBeingRead reading{programName, path};
  llvm::ScopedFatalErrorHandler fatalErrors(reportUnreadableModule, &reading);
  llvm::SMDiagnostic diagnostic;
  std::unique_ptr<llvm::Module> module = llvm::parseIRFile(path, diagnostic, context);
  if (!module)
    diagnostic.print(programName.str().c_str(), llvm::errs(), /*ShowColors=*/true,
                     /*ShowKindLabel=*/true);
  return module;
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
