// The ELF symbol tables behind the host's function names. A table is a
// sorted array of function symbols, cached per object path for the
// process's life; the names stay in the file, mapped read-only, so only the
// pages of names a report prints become resident.
#include "elf_symbols.hpp"

#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

struct FunctionSymbol {
  unsigned long start;
  unsigned long size;
  unsigned int name;  // offset in the table's names
};

struct SymbolTable {
  char* path;
  FunctionSymbol* symbols;
  size_t count;
  const char* names;
  unsigned long names_size;
  bool absolute;  // symbol values are addresses (a program linked at fixed addresses)
};

const int MAX_OBJECTS = 256;
SymbolTable tables[MAX_OBJECTS];
int table_count = 0;
pthread_mutex_t tables_lock = PTHREAD_MUTEX_INITIALIZER;

// A whole file mapped read-only; null when it cannot be read.
struct MappedFile {
  const unsigned char* bytes = nullptr;
  size_t size = 0;
  explicit MappedFile(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        bytes = static_cast<const unsigned char*>(map);
        size = static_cast<size_t>(st.st_size);
      }
    }
    close(fd);
  }
  ~MappedFile() {
    if (bytes != nullptr && !kept) munmap(const_cast<unsigned char*>(bytes), size);
  }
  bool kept = false;  // a table points into it
  bool holds(unsigned long offset, unsigned long length) const { return offset <= size && length <= size - offset; }
};

// The section headers of a 64-bit little-endian ELF file; null when the
// file is anything else or its headers lie outside it.
const Elf64_Shdr* section_headers(const MappedFile& file, const Elf64_Ehdr** header) {
  if (file.bytes == nullptr) return nullptr;
  const Elf64_Ehdr* ehdr = reinterpret_cast<const Elf64_Ehdr*>(file.bytes);
  if (memcmp(ehdr->e_ident, ELFMAG, SELFMAG) != 0 || ehdr->e_ident[EI_CLASS] != ELFCLASS64 ||
      ehdr->e_shentsize != sizeof(Elf64_Shdr) || !file.holds(ehdr->e_shoff, ehdr->e_shnum * sizeof(Elf64_Shdr)))
    return nullptr;
  *header = ehdr;
  return reinterpret_cast<const Elf64_Shdr*>(file.bytes + ehdr->e_shoff);
}

const Elf64_Shdr* find_section(const Elf64_Ehdr* ehdr, const Elf64_Shdr* sections, unsigned type) {
  for (unsigned i = 0; i < ehdr->e_shnum; i++)
    if (sections[i].sh_type == type && sections[i].sh_size > 0) return &sections[i];
  return nullptr;
}

int by_start(const void* a, const void* b) {
  unsigned long x = static_cast<const FunctionSymbol*>(a)->start, y = static_cast<const FunctionSymbol*>(b)->start;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Copies the function symbols of one symbol section; false when there are none.
bool read_symbols(MappedFile& file, const Elf64_Ehdr* ehdr, const Elf64_Shdr* sections, const Elf64_Shdr* symtab,
                  SymbolTable* table) {
  if (symtab->sh_link >= ehdr->e_shnum || symtab->sh_entsize != sizeof(Elf64_Sym)) return false;
  const Elf64_Shdr* strtab = &sections[symtab->sh_link];
  if (!file.holds(symtab->sh_offset, symtab->sh_size) || !file.holds(strtab->sh_offset, strtab->sh_size) ||
      strtab->sh_size == 0 || strtab->sh_size > 0xffffffffu)
    return false;
  const Elf64_Sym* symbols = reinterpret_cast<const Elf64_Sym*>(file.bytes + symtab->sh_offset);
  size_t total = symtab->sh_size / sizeof(Elf64_Sym);
  FunctionSymbol* kept = static_cast<FunctionSymbol*>(calloc(total + 1, sizeof(FunctionSymbol)));
  if (kept == nullptr) return false;
  size_t count = 0;
  for (size_t i = 0; i < total; i++) {
    const Elf64_Sym& symbol = symbols[i];
    if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value == 0 || symbol.st_shndx == SHN_UNDEF ||
        symbol.st_name >= strtab->sh_size)
      continue;
    kept[count++] = {symbol.st_value, symbol.st_size, symbol.st_name};
  }
  if (count == 0) {
    free(kept);
    return false;
  }
  qsort(kept, count, sizeof(FunctionSymbol), by_start);
  file.kept = true;  // the names stay in the mapping
  table->symbols = kept;
  table->count = count;
  table->names = reinterpret_cast<const char*>(file.bytes + strtab->sh_offset);
  table->names_size = strtab->sh_size;
  return true;
}

// The path of the separate debug file named by the object's build id.
bool debug_file_path(const MappedFile& file, const Elf64_Ehdr* ehdr, const Elf64_Shdr* sections, char* path,
                     size_t size) {
  for (unsigned i = 0; i < ehdr->e_shnum; i++) {
    const Elf64_Shdr& note = sections[i];
    if (note.sh_type != SHT_NOTE || !file.holds(note.sh_offset, note.sh_size)) continue;
    const unsigned char* at = file.bytes + note.sh_offset;
    const unsigned char* end = at + note.sh_size;
    while (at + sizeof(Elf64_Nhdr) <= end) {
      const Elf64_Nhdr* header = reinterpret_cast<const Elf64_Nhdr*>(at);
      const unsigned char* name = at + sizeof(Elf64_Nhdr);
      const unsigned char* desc = name + ((header->n_namesz + 3) & ~3u);
      if (desc > end || header->n_descsz > static_cast<size_t>(end - desc)) break;
      if (header->n_type == NT_GNU_BUILD_ID && header->n_namesz == 4 && memcmp(name, "GNU", 4) == 0 &&
          header->n_descsz >= 2 && header->n_descsz <= 64) {
        int used = snprintf(path, size, "/usr/lib/debug/.build-id/%02x/", desc[0]);
        for (unsigned k = 1; k < header->n_descsz && used > 0 && static_cast<size_t>(used) < size; k++)
          used += snprintf(path + used, size - used, "%02x", desc[k]);
        return used > 0 && static_cast<size_t>(used) + 7 < size && strcat(path, ".debug") != nullptr;
      }
      at = desc + ((header->n_descsz + 3) & ~3u);
    }
  }
  return false;
}

// The full table of the object, or of its debug file when the object has
// none; else its dynamic table.
void load(const char* path, SymbolTable* table) {
  MappedFile file(path);
  const Elf64_Ehdr* ehdr = nullptr;
  const Elf64_Shdr* sections = section_headers(file, &ehdr);
  if (sections == nullptr) return;
  table->absolute = ehdr->e_type == ET_EXEC;
  const Elf64_Shdr* symtab = find_section(ehdr, sections, SHT_SYMTAB);
  if (symtab != nullptr && read_symbols(file, ehdr, sections, symtab, table)) return;
  char debug_path[256];
  if (debug_file_path(file, ehdr, sections, debug_path, sizeof debug_path)) {
    MappedFile debug(debug_path);
    const Elf64_Ehdr* debug_ehdr = nullptr;
    const Elf64_Shdr* debug_sections = section_headers(debug, &debug_ehdr);
    const Elf64_Shdr* debug_symtab =
        debug_sections == nullptr ? nullptr : find_section(debug_ehdr, debug_sections, SHT_SYMTAB);
    if (debug_symtab != nullptr && read_symbols(debug, debug_ehdr, debug_sections, debug_symtab, table)) return;
  }
  const Elf64_Shdr* dynsym = find_section(ehdr, sections, SHT_DYNSYM);
  if (dynsym != nullptr) read_symbols(file, ehdr, sections, dynsym, table);
}

// The object's table, read on first use; null when the cache is full.
const SymbolTable* table_of(const char* path) {
  for (int i = 0; i < table_count; i++)
    if (strcmp(tables[i].path, path) == 0) return &tables[i];
  if (table_count == MAX_OBJECTS) return nullptr;
  SymbolTable* table = &tables[table_count];
  table->path = strdup(path);
  if (table->path == nullptr) return nullptr;
  load(path, table);
  table_count++;
  return table;
}

}  // namespace

bool elf_function_name(const char* path, unsigned long base, unsigned long address, char* name, size_t size,
                       unsigned long* offset) {
  if (path == nullptr || path[0] == '\0' || name == nullptr || size == 0) return false;
  pthread_mutex_lock(&tables_lock);
  const SymbolTable* table = table_of(path);
  bool found = false;
  if (table != nullptr && table->count > 0) {
    unsigned long at = table->absolute ? address : address - base;
    size_t low = 0, high = table->count;  // first symbol starting after `at`
    while (low < high) {
      size_t middle = (low + high) / 2;
      if (table->symbols[middle].start <= at)
        low = middle + 1;
      else
        high = middle;
    }
    if (low > 0) {
      const FunctionSymbol& symbol = table->symbols[low - 1];
      if (at - symbol.start < (symbol.size == 0 ? 1 : symbol.size)) {
        // a name running off the end of its table stops there
        snprintf(name, size, "%.*s", static_cast<int>(table->names_size - symbol.name), table->names + symbol.name);
        if (offset != nullptr) *offset = at - symbol.start;
        found = true;
      }
    }
  }
  pthread_mutex_unlock(&tables_lock);
  return found;
}

}  // namespace host
