// Diagnostic lines and the lock-free record of the first failures.
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "diag_log.hpp"

// The diagnostic state is plain static storage shared by all threads; the line printers below read
// _verbosity and the prefix fields without locking.
unsigned long ScryvoDiag::_verbosity = 0;
char ScryvoDiag::_prefix[PREFIX_SIZE] = {};
int ScryvoDiag::_prefix_len = 0;
bool ScryvoDiag::_triggered = false;
int ScryvoDiag::_index = 0;
unsigned long ScryvoDiag::_line[SLOTS] = {};
const char* ScryvoDiag::_file[SLOTS] = {};
int ScryvoDiag::_pid[SLOTS] = {};

// Records where a failure happened. The first caller takes slot 0 by flipping _triggered, and each
// later caller claims the next slot through _index. With SLOTS of 4, the second to fourth failures
// land in slots 1 to 3, and any later ones are not recorded.
void ScryvoDiag::abend(unsigned long line, const char* file, int pid) {
  int slot = 0;
  bool untriggered = false;
  if (!std::atomic_ref<bool>(_triggered).compare_exchange_strong(untriggered, true)) {
    std::atomic_ref<int> index(_index);
    int seen = index.load();
    do {
      if (seen >= SLOTS - 1) return;  // every slot is taken: the failure is dropped
    } while (!index.compare_exchange_weak(seen, seen + 1));
    // _index counts the slots claimed after slot 0, so the value won by the exchange is one below
    // the slot to fill.
    slot = seen + 1;
  }
  _line[slot] = line;
  _file[slot] = file;
  _pid[slot] = pid;
}

namespace Scryvo {
namespace {

std::atomic<FILE*> redirected{nullptr};

// Keeps only the part after the last slash, so "src/scryvo.cpp" prints as "scryvo.cpp"; a name
// without a slash is returned whole.
const char* short_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The prefix and message go out under the stream's lock so that lines of
// concurrent callers never interleave.
void emit(const char* prefix, const char* format, va_list args) {
  FILE* stream = diag_stream();
  flockfile(stream);
  std::fputs(prefix, stream);
  std::vfprintf(stream, format, args);
  funlockfile(stream);
}

constexpr size_t PREFIX_LINE_SIZE = 256;

}  // namespace

FILE* diag_stream() {
  FILE* stream = redirected.load(std::memory_order_relaxed);
  return stream ? stream : stderr;
}

void set_diag_stream(FILE* stream) { redirected.store(stream, std::memory_order_relaxed); }

void trace_line(unsigned long level, int line, const char* unit, const char* format, ...) {
  char prefix[PREFIX_LINE_SIZE];
  // The host prefix is right-aligned in _prefix_len columns and cut to PREFIX_SIZE characters.
  // Then come the level, the line number in six columns and the unit name padded or cut to twenty.
  // A prefix "vm" with length 4 and level 4 gives "  vm 4[".
  std::snprintf(prefix, sizeof prefix, "%*.*s %lu[% 6d %-20.20s]:  ", ScryvoDiag::_prefix_len, ScryvoDiag::PREFIX_SIZE,
                ScryvoDiag::_prefix, level, line, short_name(unit));
  va_list args;
  va_start(args, format);
  emit(prefix, format, args);
  va_end(args);
}

void error_line(int line, const char* unit, const char* format, ...) {
  char prefix[PREFIX_LINE_SIZE];
  // Error lines carry "=>" where trace lines carry the level, and no verbosity check stands before
  // them.
  std::snprintf(prefix, sizeof prefix, "%*.*s=>[% 6d %-20.20s]:  ", ScryvoDiag::_prefix_len, ScryvoDiag::PREFIX_SIZE,
                ScryvoDiag::_prefix, line, short_name(unit));
  va_list args;
  va_start(args, format);
  emit(prefix, format, args);
  va_end(args);
  // The failure is recorded only after its message is out, and abend returns to the caller.
  ScryvoDiag::abend(line, unit, getpid());
}

void assertion_failed(int line, const char* unit) {
  error_line(line, unit, "SQ_ASSERT() failed at line %d in file \"%s\".\n", line, unit);
}

}  // namespace Scryvo
