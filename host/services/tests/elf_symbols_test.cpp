// The host's function names from ELF symbol tables: a static function of
// this program is named from its full table, and files that are no ELF
// object, or lie about their sections, give no name and no crash.
#include "elf_symbols.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "host.hpp"

namespace {

__attribute__((noinline)) int only_in_the_full_table(int x) { return x * 3 + 1; }

TEST(ElfSymbols, StaticFunctionsAreNamedFromTheFullTable) {
  unsigned char* inside = reinterpret_cast<unsigned char*>(&only_in_the_full_table) + 1;
  char name[256];
  int offset = -1;
  ASSERT_TRUE(os::dll_address_to_function_name(inside, name, sizeof name, &offset, nullptr));
  EXPECT_STREQ(name, "(anonymous namespace)::only_in_the_full_table(int)");
  EXPECT_EQ(offset, 1);
  Dl_info info;
  ASSERT_NE(dladdr(inside, &info), 0);
  unsigned long into = 0;
  EXPECT_TRUE(host::elf_function_name("/proc/self/exe", reinterpret_cast<unsigned long>(info.dli_fbase),
                                      reinterpret_cast<unsigned long>(inside), name, sizeof name, &into));
  EXPECT_EQ(into, 1ul);
}

TEST(ElfSymbols, FilesThatAreNoGoodObjectsGiveNoName) {
  char directory[] = "/tmp/elf_symbols_XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  struct Case {
    const char* file;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "not an object at all, only some text to read"},
      {"short-header", std::string("\x7f"
                                   "ELF\x02\x01\x01",
                                   7)},
      // a 64-bit header whose section table lies far beyond the file
      {"bad-sections", std::string("\x7f"
                                   "ELF\x02\x01\x01",
                                   7) +
                           std::string(33, '\0') + std::string("\xff\xff\xff\xff\x00\x00\x00\x00", 8) +
                           std::string(10, '\0') + std::string("\x40\x00\x05\x00", 4) + std::string(4, '\0')},
  };
  for (const Case& c : cases) {
    std::string path = std::string(directory) + "/" + c.file;
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(c.bytes.data(), 1, c.bytes.size(), file);
    fclose(file);
    char name[64] = "unchanged";
    EXPECT_FALSE(host::elf_function_name(path.c_str(), 0, 0x1000, name, sizeof name, nullptr)) << c.file;
    EXPECT_STREQ(name, "unchanged") << c.file;
    unlink(path.c_str());
  }
  EXPECT_FALSE(host::elf_function_name("/nonexistent/object", 0, 0x1000, nullptr, 0, nullptr));
  char name[64];
  EXPECT_FALSE(host::elf_function_name("/nonexistent/object", 0, 0x1000, name, sizeof name, nullptr));
  rmdir(directory);
}

}  // namespace
