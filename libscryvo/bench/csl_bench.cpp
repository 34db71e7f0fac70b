// CSL conversion speed from a file and from a pipe, against a loop that issues
// the same read calls and parses nothing: the converter's own cost is the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "scryvo_csl.hpp"

namespace {

// A generated CSL text and the sizes of the pieces the converter reads.
struct Workload {
  // The full CSL text, read back from a file or a pipe by each benchmark.
  std::string text;
  // Byte counts of the read calls the converter issues for this text, in order; read_pieces
  // replays them as the baseline.
  std::vector<uint32_t> pieces;
  size_t binary = 0;

  // A record costs four reads: '[', the five bracket characters with ']', the data with its comma,
  // and the newline, which the converter reads on its own.
  void record(const std::string& bracket, const std::string& data, size_t bytes) {
    text += "[" + bracket + "]" + data + ",\n";
    pieces.insert(pieces.end(), {1, 6, static_cast<uint32_t>(data.size() + 1), 1});
    binary += bytes;
  }
  // A REPEAT clause is read as 'R', a five-character field, then the newline; it adds no bytes
  // itself, so workload() accounts for the copies.
  void repeat(unsigned count) {
    char clause[8];
    std::snprintf(clause, sizeof clause, "R%04u,", count);
    text += std::string(clause) + "\n";
    pieces.insert(pieces.end(), {1, 5, 1});
  }
  // Two 8-byte values and a 200-character string: 259 characters, 216 bytes.
  void group(uint64_t seed) {
    char hex[17];
    for (int i = 0; i < 2; i++) {
      // Adding i makes the two values of a group differ; the converter accepts uppercase digits as
      // well as lowercase.
      std::snprintf(hex, sizeof hex, "%016" PRIX64, uint64_t{seed * 0x9E3779B97F4A7C15u + static_cast<uint64_t>(i)});
      // "8X000" is an 8-byte value with repetition 0, so exactly one copy of 8 bytes.
      record("8X000", hex, 8);
    }
    record("S0200", std::string(200, static_cast<char>('a' + seed % 26)), 200);
  }
};

// About 23 MB of text that fill 19.4 of the area's 20 MiB, 1 MB of it by REPEAT.
constexpr size_t DIRECT_GROUPS = 88000;
constexpr size_t REPEATED_GROUPS = 1500;
constexpr unsigned REPEAT_COUNT = 3;

// Built once on first use and shared by the benchmarks and the pipe writer threads.
const Workload& workload() {
  static const Workload w = [] {
    Workload w;
    for (size_t i = 0; i < DIRECT_GROUPS; i++) w.group(i);
    // Placed after all direct groups, so the open block is closed and replicated only when the
    // converter reaches the end of the text.
    w.repeat(REPEAT_COUNT);
    size_t block_start = w.binary;
    for (size_t i = 0; i < REPEATED_GROUPS; i++) w.group(DIRECT_GROUPS + i);
    // The block is written once as read, then REPEAT_COUNT more times: 1500 × 216 = 324000 bytes
    // plus 3 × 324000, on top of 88000 × 216 = 19008000, for 20304000 bytes in all.
    w.binary += (w.binary - block_start) * REPEAT_COUNT;
    return w;
  }();
  return w;
}

// One 20 MiB output area serves every iteration; MAP_POPULATE faults its pages in at setup so they
// are not timed.
char* area() {
  static char* mapping = [] {
    void* m = mmap(nullptr, ScryvoCSL::MAX_RESERVE_MEMORY, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (m == MAP_FAILED) std::abort();
    return static_cast<char*>(m);
  }();
  return mapping;
}

int text_file() {
  static int fd = [] {
    char path[] = "/tmp/scryvo-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) std::abort();
    // Unlinking at once leaves the descriptor usable while no file stays behind.
    unlink(path);
    const std::string& text = workload().text;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    return fd;
  }();
  // Each call rewinds, so every iteration reads the text from its start.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// A pipe whose writer thread delivers the whole text, then closes its end.
struct TextPipe {
  int fds[2];
  std::thread writer;
  TextPipe() {
    if (pipe(fds) != 0) std::abort();
    // A larger pipe lets the writer run further ahead between the reader's small reads.
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    writer = std::thread([fd = fds[1]] {
      const std::string& text = workload().text;
      for (size_t at = 0; at < text.size();) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        // On a write error the text ends early and the reader sees end of file.
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close(fd);
    });
  }
  ~TextPipe() {
    // Joined before the read end is closed.
    writer.join();
    close(fds[0]);
  }
};

// Reads the input piece by piece, as convert does, but keeps nothing; a short input aborts.
void read_pieces(int fd) {
  char buffer[512];
  for (uint32_t piece : workload().pieces) {
    for (uint32_t got = 0; got < piece;) {
      ssize_t n = read(fd, buffer + got, piece - got);
      if (n <= 0) std::abort();
      got += static_cast<uint32_t>(n);
    }
  }
  benchmark::DoNotOptimize(buffer);
}

void convert(benchmark::State& state, int fd) {
  unsigned long count = 0;
  if (!ScryvoCSL::convert_csl_to_bin(area(), ScryvoCSL::MAX_RESERVE_MEMORY, fd, "bench.csl", &count) ||
      count != workload().text.size())
    state.SkipWithError("conversion failed");
}

void finish(benchmark::State& state, const char* baseline) {
  // Throughput is reported in text bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * workload().text.size()));
  state.counters["text_MB"] = static_cast<double>(workload().text.size()) / 1e6;
  state.counters["binary_MiB"] = static_cast<double>(workload().binary) / (1 << 20);
  // Names the baseline whose time this one is to be divided by.
  if (baseline) state.SetLabel(std::string("vs:") + baseline);
}

void BM_ReadPiecesFromFile(benchmark::State& state) {
  for (auto _ : state) read_pieces(text_file());
  finish(state, nullptr);
}

void BM_ConvertFromFile(benchmark::State& state) {
  for (auto _ : state) convert(state, text_file());
  finish(state, "BM_ReadPiecesFromFile/real_time");
}

void BM_ReadPiecesFromPipe(benchmark::State& state) {
  for (auto _ : state) {
    // One pass uses a pipe up, so each iteration makes a new one with its own writer thread, in
    // the baseline and the conversion alike.
    TextPipe input;
    read_pieces(input.fds[0]);
  }
  finish(state, nullptr);
}

void BM_ConvertFromPipe(benchmark::State& state) {
  for (auto _ : state) {
    TextPipe input;
    convert(state, input.fds[0]);
  }
  finish(state, "BM_ReadPiecesFromPipe/real_time");
}

// Wall-clock time, since the pipe benchmarks wait on the writer thread.
BENCHMARK(BM_ReadPiecesFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPiecesFromPipe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertFromPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
