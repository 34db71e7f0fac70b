// Function names from an object file's ELF symbol table, as a VM's decoder
// reads them: the full table (.symtab) when the file has one, else the
// dynamic one (.dynsym); a stripped object's separate debug file, found by
// its build id under /usr/lib/debug/.build-id/, is read instead when it
// exists. Each object is read once and kept; lookups run when a report is
// written, never on an allocation path.
#pragma once

#include <stddef.h>

#include "host_services.hpp"

namespace host {

// The function of the object at `path` (loaded at `base`) holding the address: its raw name and the
// offset into it. False when the object or no function there is known.
HOST_API bool elf_function_name(const char* path, unsigned long base, unsigned long address, char* name, size_t size,
                                unsigned long* offset);

}  // namespace host
