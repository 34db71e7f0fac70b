// vmhost: a small stand-in for the Java VM that loads this project's native
// libraries and uses them the way the VM does, printing what it sees.
#include "demo.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace vmhost {
namespace {

std::vector<Demo>& demos() {
  static std::vector<Demo> all;
  return all;
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: vmhost [--help] [demo ...]\n"
               "\n"
               "Stand-in for the host VM: loads the native libraries and exercises them.\n"
               "With no demo named, every demo runs in order.\n"
               "\n"
               "demos:\n");
  for (const Demo& d : demos()) std::fprintf(out, "  %-12s %s\n", d.name, d.description);
}

} // namespace

void register_demo(const Demo& demo) {
  auto& all = demos();
  all.insert(std::upper_bound(all.begin(), all.end(), demo,
                              [](const Demo& a, const Demo& b) { return a.order < b.order; }),
             demo);
}

const char* source_path(const char* relative) {
  static thread_local std::string path;
  path = std::string(QV_SOURCE_DIR) + "/" + relative;
  return path.c_str();
}

} // namespace vmhost

int main(int argc, char** argv) {
  using namespace vmhost;
  std::vector<const Demo*> selected;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      usage(stdout);
      return 0;
    }
    auto it = std::find_if(demos().begin(), demos().end(),
                           [&](const Demo& d) { return !std::strcmp(d.name, argv[i]); });
    if (it == demos().end()) {
      std::fprintf(stderr, "vmhost: unknown demo '%s'\n\n", argv[i]);
      usage(stderr);
      return 2;
    }
    selected.push_back(&*it);
  }
  if (selected.empty())
    for (const Demo& d : demos()) selected.push_back(&d);
  if (selected.empty()) std::printf("vmhost: no library demos are built yet\n");

  int failures = 0;
  for (const Demo* d : selected) {
    std::printf("== %s: %s\n", d->name, d->description);
    std::fflush(stdout);
    int rc = d->run();
    if (rc != 0) {
      std::fprintf(stderr, "vmhost: demo %s failed (%d)\n", d->name, rc);
      failures++;
    }
    std::printf("\n");
  }
  return failures ? 1 : 0;
}
