#include "compressed_sections.hpp"

#include <unistd.h>

#include <algorithm>

#include "llvm/Object/Decompressor.h"
#include "llvm/Object/ObjectFile.h"

namespace locmap {

namespace {

// Neither zlib nor zstd expands a stream much beyond 32,768 to 1 (a run of
// zeros); twice that leaves room. No claim beyond the machine's memory can be
// honoured either way.
uint64_t decompressedSizeLimit(uint64_t streamBytes) {
  constexpr uint64_t maximumRatio = 65536;
  uint64_t memory = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
  return std::min(streamBytes > UINT64_MAX / maximumRatio ? UINT64_MAX : streamBytes * maximumRatio, memory);
}

// A name that cannot be read is empty.
std::string nameOf(const llvm::object::SectionRef& section) {
  llvm::Expected<llvm::StringRef> name = section.getName();
  if (name) return name->str();
  llvm::consumeError(name.takeError());
  return "";
}

// What the section's compression header claims; none when the header does not
// read, which the DWARF reader reports on its own.
std::optional<uint64_t> claimedSize(const llvm::object::ObjectFile& object, const llvm::object::SectionRef& section,
                                    llvm::StringRef contents) {
  auto stream = llvm::object::Decompressor::create(nameOf(section), contents, object.isLittleEndian(),
                                                   object.getBytesInAddress() == 8);
  if (!stream) {
    llvm::consumeError(stream.takeError());
    return std::nullopt;
  }
  return stream->getDecompressedSize();
}

}  // namespace

std::optional<std::string> findOversizedCompressedSection(const llvm::object::ObjectFile& object) {
  for (const llvm::object::SectionRef& section : object.sections()) {
    if (!section.isCompressed() || section.isBSS() || section.isVirtual()) continue;
    llvm::Expected<llvm::StringRef> contents = section.getContents();
    if (!contents) {
      llvm::consumeError(contents.takeError());
      continue;
    }
    std::optional<uint64_t> claimed = claimedSize(object, section, *contents);
    if (claimed && *claimed > decompressedSizeLimit(contents->size()))
      return "Section " + nameOf(section) + " claims " + std::to_string(*claimed) +
             " bytes once decompressed, more than its " + std::to_string(contents->size()) + " bytes can hold";
  }
  return std::nullopt;
}

}  // namespace locmap
