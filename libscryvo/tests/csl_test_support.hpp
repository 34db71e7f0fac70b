// Test fixtures for the CSL converter: output areas that end at a PROT_NONE
// guard page, CSL text served from a file, a pipe or a TCP socket, and the
// messages of captured diagnostic lines.
#pragma once

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace scryvo_test {

constexpr char FILL = '\xA5';  // what an area holds before conversion

// size bytes filled with FILL whose last byte sits right before a guard page:
// one byte written past the end faults.
class GuardedArea {
 public:
  explicit GuardedArea(size_t size);
  ~GuardedArea();
  GuardedArea(const GuardedArea&) = delete;
  GuardedArea& operator=(const GuardedArea&) = delete;
  char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string contents() const { return std::string(data_, size_); }

 private:
  char* mapping_;
  size_t mapping_size_;
  char* data_;
  size_t size_;
};

enum class Source { file, pipe, socket };
const char* source_name(Source source);

// A descriptor from which the text can be read to its end. Pipes and sockets
// are fed by a writer thread, in pieces of `chunk` bytes with a pause between
// them when chunk is not 0, so that the reader sees short reads.
class TextSource {
 public:
  TextSource(Source source, std::string text, size_t chunk = 0);
  ~TextSource();
  TextSource(const TextSource&) = delete;
  TextSource& operator=(const TextSource&) = delete;
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::thread writer_;
};

struct Conversion {
  bool ok;
  unsigned long count;      // left at ~0 when the converter does not store it
  std::string area;         // the whole output area afterwards
  std::string diagnostics;  // everything printed to standard error
  int fd;                   // the descriptor read, as messages name it
};

Conversion convert(const std::string& text, size_t area_size = 4096, Source source = Source::file, size_t chunk = 0);

// The message texts (after the prefix) of the error lines in diagnostics.
std::vector<std::string> error_messages(const std::string& diagnostics);
// Messages with "{fd}" standing for the descriptor number.
std::vector<std::string> with_fd(std::vector<std::string> messages, int fd);
// The same for trace lines.
std::vector<std::string> trace_messages(const std::string& diagnostics);

// The area holds exactly `expected` at its start and FILL after it.
std::string written(const Conversion& conversion, size_t length);
bool untouched_after(const Conversion& conversion, size_t length);

}  // namespace scryvo_test
