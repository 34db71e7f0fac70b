// Both tools on objects damaged at test time from the fixtures: whatever the
// damage, a run ends with status 0, or 1 and a message, never with a signal.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "llvm/BinaryFormat/Dwarf.h"
#include "llvm/Object/ELF.h"
#include "tool_test_support.hpp"

namespace {

using namespace locmap_test;
using ElfHeader = llvm::object::ELF64LE::Shdr;

// Each tool once on `object`: asmlocmap at offset 0, ticklocmap over the
// first 64 bytes of text.
std::vector<RunResult> runBoth(const std::string& object, const std::string& fixtureName) {
  std::string module = fixture(fixtureName + ".ll");
  std::string ticks;
  for (int offset = 0; offset < 64; offset += 3) ticks += std::to_string(offset) + ",1\n";
  return {run({tool("asmlocmap"), object, module, "0"}),
          run({tool("ticklocmap"), object, scratchFile("damaged_ticks.csv", ticks), module})};
}

// Calls `change` with each section header of the ELF object in `bytes`,
// writable in place, and its name.
void forEachSection(std::string& bytes, const std::function<void(ElfHeader&, llvm::StringRef)>& change) {
  auto file = llvm::cantFail(llvm::object::ELF64LEFile::create(bytes));
  auto sections = llvm::cantFail(file.sections());
  for (const ElfHeader& section : sections) {
    llvm::StringRef name = llvm::cantFail(file.getSectionName(section));
    change(const_cast<ElfHeader&>(section), name);
  }
}

void linkRelocationsPastTheTable(std::string& bytes) {
  auto* header = reinterpret_cast<const llvm::object::ELF64LE::Ehdr*>(bytes.data());
  uint32_t pastTheTable = header->e_shnum + 5;
  forEachSection(bytes, [&](ElfHeader& section, llvm::StringRef) {
    if (section.sh_type == llvm::ELF::SHT_RELA || section.sh_type == llvm::ELF::SHT_REL) section.sh_link = pastTheTable;
  });
}

// The line table header (DWARF 5) describes its directory entries by pairs of
// content type and form; the first directory form becomes one DWARF does not
// define.
void unknownLineTableForm(std::string& bytes) {
  forEachSection(bytes, [&](ElfHeader& section, llvm::StringRef name) {
    if (name != ".debug_line") return;
    size_t header = section.sh_offset;
    uint8_t opcodeBase = uint8_t(bytes[header + 17]);
    size_t directoryFormats = header + 18 + (opcodeBase - 1);
    ASSERT_EQ(bytes[directoryFormats + 1], char(llvm::dwarf::DW_LNCT_path));
    bytes[directoryFormats + 2] = char(0x7f);
  });
}

// A compression header, claiming 2^62 bytes, over the start of the abbreviations.
void compressedSectionClaimingTooMuch(std::string& bytes) {
  forEachSection(bytes, [&](ElfHeader& section, llvm::StringRef name) {
    if (name != ".debug_abbrev") return;
    llvm::object::ELF64LE::Chdr header = {};
    header.ch_type = llvm::ELF::ELFCOMPRESS_ZLIB;
    header.ch_size = uint64_t(1) << 62;
    header.ch_addralign = 1;
    ASSERT_GE(section.sh_size, sizeof(header));
    bytes.replace(section.sh_offset, sizeof(header), reinterpret_cast<const char*>(&header), sizeof(header));
    section.sh_flags = section.sh_flags | llvm::ELF::SHF_COMPRESSED;
  });
}

struct DamageRow {
  const char* name;
  void (*damage)(std::string&);
  std::string reason;  // the second line of the message; a prefix when it ends in a space
};

TEST(DamagedObject, KnownDamagesEndWithTheirMessageAndStatusOne) {
  const DamageRow rows[] = {
      {"relocations linked past the section table", linkRelocationsPastTheTable,
       "Invalid data was encountered while parsing the file\n"},
      {"unknown form in the line table header", unknownLineTableForm, "Reading its contents ended with signal "},
      {"compressed section claiming too much", compressedSectionClaimingTooMuch,
       "Section .debug_abbrev claims 4611686018427387904 bytes once decompressed, more than its "},
  };
  for (const DamageRow& row : rows)
    for (const char* name : {"nested", "loop", "shapes"}) {
      std::string bytes = readFile(fixture(std::string(name) + ".o"));
      row.damage(bytes);
      std::string object = scratchFile(std::string(name) + ".damaged.o", bytes);
      for (const RunResult& result : runBoth(object, name)) {
        std::string heading = "Can't read object file " + object + "\n";
        EXPECT_EQ(result.status, 1) << row.name << ", " << name << ": " << result.err;
        EXPECT_EQ(result.out, "") << row.name << ", " << name;
        if (row.reason.ends_with(' '))
          EXPECT_TRUE(result.err.starts_with(heading + row.reason)) << row.name << ", " << name << ": " << result.err;
        else
          EXPECT_EQ(result.err, heading + row.reason) << row.name << ", " << name;
      }
    }
}

// One to eight bytes overwritten anywhere, from a fixed seed per copy: about
// one copy in eight used to end in an abort, some in a crash.
std::string randomlyDamaged(const std::string& original, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes = original;
  for (uint64_t count = 1 + random() % 8; count > 0; --count) bytes[random() % bytes.size()] = char(random());
  return bytes;
}

TEST(DamagedObject, RandomlyDamagedCopiesEndWithStatusZeroOrOneAndAMessage) {
  constexpr uint64_t copiesPerFixture = 16;
  for (const char* name : {"nested", "loop", "shapes"}) {
    std::string original = readFile(fixture(std::string(name) + ".o"));
    for (uint64_t seed = 0; seed < copiesPerFixture; ++seed) {
      std::string object = scratchFile(std::string(name) + ".random.o", randomlyDamaged(original, seed));
      for (const RunResult& result : runBoth(object, name)) {
        EXPECT_TRUE(result.status == 0 || result.status == 1) << name << ", seed " << seed << ": " << result.err;
        if (result.status != 0) {
          EXPECT_NE(result.err, "") << name << ", seed " << seed;
        }
        EXPECT_EQ(result.err.find("LLVM ERROR"), std::string::npos) << name << ", seed " << seed;
      }
    }
  }
}

}  // namespace
