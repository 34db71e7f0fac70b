// Entry of the probe program: "probe <command> [arguments...]".
#include "probe.hpp"

#include <cinttypes>
#include <cstring>

namespace probe {

// Returns the permission field (such as r-xp) of the /proc/self/maps line whose range, end
// excluded, holds the address, or "none" if the file cannot be opened or no mapping covers it.
std::string permissions_at(const void* address) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return "none";
  auto target = reinterpret_cast<uintptr_t>(address);
  char line[512];
  std::string found = "none";
  while (std::fgets(line, sizeof line, maps)) {
    uintptr_t start, end;
    char perms[8];
    // %7s keeps the field within perms, and lines that do not yield all three fields are skipped.
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s", &start, &end, perms) == 3 && target >= start &&
        target < end) {
      found = perms;
      break;
    }
  }
  std::fclose(maps);
  return found;
}

bool check(const char* what, bool condition) {
  std::printf("%s %s\n", what, condition ? "ok" : "FAILED");
  return condition;
}

}  // namespace probe

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: probe <command> [arguments...]\n");
    return 2;
  }
  // The first entry whose name matches, searching the three tables in this order, is run; each
  // table ends at an entry with a null name.
  for (const probe::CommandEntry* table :
       {probe::heaphook_commands, probe::syshook_commands, probe::trackhook_commands}) {
    for (const probe::CommandEntry* entry = table; entry->name; entry++) {
      if (std::strcmp(entry->name, argv[1]) == 0) {
        int status = entry->run(argc - 2, argv + 2);
        std::fflush(stdout);
        return status;
      }
    }
  }
  // Exit status 2 marks both a missing command and an unknown one.
  std::fprintf(stderr, "probe: unknown command %s\n", argv[1]);
  return 2;
}
