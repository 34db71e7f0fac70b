// vmhost: a small stand-in for the Java VM that loads this project's native
// libraries and uses them the way the VM does: `vmhost serve` runs the host
// with its console, `vmhost demo` prints what one-shot demos see.
#include "demo.hpp"
#ifdef VMHOST_SERVE
#include "console/serve.hpp"
#endif

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
               "usage: vmhost serve [options]   run the host and serve its console until Ctrl-C\n"
               "       vmhost demo [name ...]   run one-shot demos (all of them when none is named)\n"
               "       vmhost --help\n"
               "\n"
               "Stand-in for the host VM: loads the native libraries and exercises them.\n");
#ifdef VMHOST_SERVE
  std::fflush(out);
  if (out == stdout) {
    std::printf("\nserve options:\n");
    serve_usage("  ");
  }
#endif
  std::fprintf(out, "\ndemos:\n");
  for (const Demo& d : demos()) std::fprintf(out, "  %-12s %s\n", d.name, d.description);
}

}  // namespace

void register_demo(const Demo& demo) {
  auto& all = demos();
  all.insert(
      std::upper_bound(all.begin(), all.end(), demo, [](const Demo& a, const Demo& b) { return a.order < b.order; }),
      demo);
}

const char* source_path(const char* relative) {
  static thread_local std::string path;
  path = std::string(QV_SOURCE_DIR) + "/" + relative;
  return path.c_str();
}

int run_demos(int argc, char** argv);

namespace {

// Each demo runs in a child of its own: the memory module starts once per
// process and keeps its zones and spaces, so a demo started after another in
// the same process would find the module taken and its pages in use. Any
// order of demos then behaves as each one alone.
int run_in_child(const Demo& demo) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("vmhost: fork");
    return 1;
  }
  if (child == 0) {
    const int rc = demo.run();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("vmhost: waitpid");
      return 1;
    }
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

}  // namespace vmhost

int main(int argc, char** argv) {
  using namespace vmhost;
  const char* command = argc > 1 ? argv[1] : "";
  if (!std::strcmp(command, "--help") || !std::strcmp(command, "-h")) {
    usage(stdout);
    return 0;
  }
  if (!std::strcmp(command, "demo")) return run_demos(argc - 2, argv + 2);
#ifdef VMHOST_SERVE
  if (!std::strcmp(command, "serve")) return serve(argc - 2, argv + 2, argv);
#endif
  if (argc > 1)
    std::fprintf(stderr, "vmhost: unknown command '%s'\n\n", command);
  else
    std::fprintf(stderr, "vmhost: name a command\n\n");
  usage(stderr);
  return 2;
}

int vmhost::run_demos(int argc, char** argv) {
  std::vector<const Demo*> selected;
  for (int i = 0; i < argc; i++) {
    auto it =
        std::find_if(demos().begin(), demos().end(), [&](const Demo& d) { return !std::strcmp(d.name, argv[i]); });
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
    int rc = run_in_child(*d);
    if (rc != 0) {
      std::fprintf(stderr, "vmhost: demo %s failed (%d)\n", d->name, rc);
      failures++;
    }
    std::printf("\n");
  }
  return failures ? 1 : 0;
}
