// Compressed sections whose header claims more bytes than their stream can
// expand to: LLVM's DWARF reader allocates and clears the claimed size before
// it finds the stream damaged, which on a damaged header means minutes of
// clearing or the end of the machine's memory.
#pragma once

#include <optional>
#include <string>

namespace llvm::object {
class ObjectFile;
}

namespace locmap {

// The first such section, as "Section <name> claims <n> bytes once
// decompressed, more than its <m> bytes can hold"; nullopt when none.
std::optional<std::string> findOversizedCompressedSection(const llvm::object::ObjectFile& object);

}  // namespace locmap
