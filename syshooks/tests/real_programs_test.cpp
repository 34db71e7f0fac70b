// Real programs under each interposer must behave exactly as without it:
// same standard output, same exit status. Start-up traps (a resolver that
// allocates before set-up, a calloc reached while resolving) show up here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "child_process.hpp"

namespace syshooks_test {
namespace {

// Allocates and frees a few hundred MB in blocks of many sizes, small and
// large, keeping a window of them alive; prints a digest of what it saw.
constexpr const char* kPythonWorkload = R"(
import hashlib, random, sys
r = random.Random(7)
live, total, digest = [], 0, hashlib.sha256()
for i in range(2500):
    n = r.choice((r.randrange(1, 512), r.randrange(512, 65536), r.randrange(65536, 400000)))
    block = bytearray(n)
    block[0], block[-1] = i & 255, n & 255
    total += n
    live.append(block)
    words = {str(k): k * i for k in range(i % 40)}
    if len(live) > 64:
        old = live.pop(r.randrange(len(live)))
        digest.update(bytes(old[:1]) + bytes(old[-1:]) + str(len(words)).encode())
print(total >> 20, digest.hexdigest(), len(sys.argv))
)";

// A file of pseudo-random lines for sort, made once per test process.
std::string sort_input() {
  static std::string path;
  if (!path.empty()) return path;
  char name[] = "/tmp/syshooks-sort-XXXXXX";
  int fd = mkstemp(name);
  FILE* file = fdopen(fd, "w");
  unsigned long state = 12345;
  for (int line = 0; line < 150000; line++) {
    state = state * 6364136223846793005UL + 1442695040888963407UL;
    std::fprintf(file, "%016lx %d word%lu\n", state, line, (state >> 33) % 997);
  }
  std::fclose(file);
  path = name;
  std::atexit([] { unlink(path.c_str()); });
  return path;
}

struct Program {
  const char* name;
  std::vector<std::string> (*argv)();
  bool takes_extra_argument;  // can be handed the host's tracking option
};

const Program kPrograms[] = {
    {"BashPipeline",
     [] {
       return std::vector<std::string>{
           "bash", "-c",
           "for i in $(seq 1 3000); do echo \"line $i\"; done | grep 7 | sort -r | head -n 100 | tr a-z A-Z | "
           "md5sum; exit 3"};
     },
     true},
    {"Python",
     [] {
       return std::vector<std::string>{"/usr/bin/python3", "-c", kPythonWorkload};
     },
     true},
    {"Sort",
     [] {
       return std::vector<std::string>{"sort", sort_input()};
     },
     false},
    {"GitVersion",
     [] {
       return std::vector<std::string>{"git", "--version"};
     },
     false},
    // Asks malloc_usable_size of its blocks while starting; "--" lets it take
    // the host's option as a script argument.
    {"Node",
     [] {
       return std::vector<std::string>{"node", "-e", "console.log(1)", "--"};
     },
     true},
};

// Whether a program named without a path can be found in PATH.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (access((dirs.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

struct Interposer {
  const char* name;
  const char* libraries;  // separated by ':' as in LD_PRELOAD
  std::vector<std::string> env;
  bool tracking_option;
};

const Interposer kInterposers[] = {
    {"Heaphook", "heaphook", {}, false},
    {"HeaphookSanitizer4096", "heaphook", {"QV_CHEAP_MEMORY_SANITIZER=1", "QV_CHEAP_SANITIZER_THRESHOLD=4096"}, false},
    {"HeaphookSanitizerDefault", "heaphook", {"QV_CHEAP_MEMORY_SANITIZER=true"}, false},
    {"Trackhook", "trackhook", {}, false},
    {"TrackhookTracking", "trackhook", {}, true},
    {"Syshook", "syshook", {}, false},
    {"SyshookAndHeaphookSanitizer", "syshook:heaphook", {"QV_CHEAP_MEMORY_SANITIZER=1"}, false},
};

std::string preload(const std::string& libraries) {
  std::string list;
  size_t start = 0;
  while (start <= libraries.size()) {
    size_t end = libraries.find(':', start);
    if (end == std::string::npos) end = libraries.size();
    list += (list.empty() ? "" : ":") + library(libraries.substr(start, end - start).c_str());
    start = end + 1;
  }
  return list;
}

// Standard error without the lines the sanitizer writes: the notice that it
// is on (one per process of a pipeline) and what it says about unguarded
// blocks.
std::string without_sanitizer_notices(const std::string& err) {
  std::string kept;
  for (size_t start = 0; start < err.size();) {
    size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(start, end - start);
    if (line.rfind("Sanitizer mode: on;", 0) != 0 && line.find("without guard pages") == std::string::npos)
      kept += line;
    start = end;
  }
  return kept;
}

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }
void PrintTo(const Interposer& i, std::ostream* os) { *os << i.name; }

class RealProgram : public testing::TestWithParam<std::tuple<Program, Interposer>> {};

TEST_P(RealProgram, BehavesAsWithoutTheInterposer) {
  const auto& [program, interposer] = GetParam();
  std::vector<std::string> argv = program.argv();
  if (argv[0].find('/') == std::string::npos && !on_path(argv[0])) GTEST_SKIP() << argv[0] << " is not installed";
  if (interposer.tracking_option) {
    if (!program.takes_extra_argument) GTEST_SKIP() << "the program would reject the option";
    argv.push_back("-XX:NativeMemoryTracking=summary");
  }
  ChildResult plain = run_child(argv);
  std::vector<std::string> env = interposer.env;
  env.push_back("LD_PRELOAD=" + preload(interposer.libraries));
  ChildResult hooked = run_child(argv, env);
  EXPECT_FALSE(plain.out.empty());
  EXPECT_EQ(hooked.out, plain.out);
  EXPECT_EQ(hooked.exit_code, plain.exit_code) << hooked.err;
  EXPECT_EQ(hooked.signal, 0) << hooked.err;
  EXPECT_EQ(without_sanitizer_notices(hooked.err), plain.err);
}

INSTANTIATE_TEST_SUITE_P(Interposed, RealProgram,
                         testing::Combine(testing::ValuesIn(kPrograms), testing::ValuesIn(kInterposers)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Programs that hold more large blocks than the process may have guarded
// mappings: under the sanitizer they must still run to the end, with the
// blocks past the mapping budget served unguarded.
const Program kManyLargeBlocks[] = {
    {"PythonHolds40000",
     [] {
       return std::vector<std::string>{"/usr/bin/python3", "-c",
                                       "l = [bytearray(5000) for _ in range(40000)]; print(len(l))"};
     },
     false},
    {"PythonFrees50000ThenHolds12000",
     [] {
       return std::vector<std::string>{"/usr/bin/python3", "-c",
                                       "l = [bytearray(5000) for _ in range(50000)]\n"
                                       "del l\n"
                                       "k = [bytearray(5000) for _ in range(12000)]\n"
                                       "print(len(k))"};
     },
     false},
    {"NodeHolds40000Buffers",
     [] {
       return std::vector<std::string>{
           "node", "-e",
           "const l = []; for (let i = 0; i < 40000; i++) l.push(Buffer.alloc(5000)); console.log(l.length)"};
     },
     false},
};

class ManyLargeBlocks : public testing::TestWithParam<Program> {};

TEST_P(ManyLargeBlocks, RunToTheEndUnderTheSanitizer) {
  std::vector<std::string> argv = GetParam().argv();
  if (argv[0].find('/') == std::string::npos && !on_path(argv[0])) GTEST_SKIP() << argv[0] << " is not installed";
  ChildResult plain = run_child(argv);
  ChildResult hooked = run_child(argv, {"LD_PRELOAD=" + library("heaphook"), "QV_CHEAP_MEMORY_SANITIZER=1"});
  EXPECT_EQ(hooked.exit_code, 0) << hooked.err;
  EXPECT_EQ(hooked.out, plain.out);
  EXPECT_EQ(without_sanitizer_notices(hooked.err), plain.err);
  EXPECT_NE(hooked.err.find("large blocks were served from the heap without guard pages"), std::string::npos)
      << hooked.err;
}

INSTANTIATE_TEST_SUITE_P(Sanitizer, ManyLargeBlocks, testing::ValuesIn(kManyLargeBlocks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace syshooks_test
