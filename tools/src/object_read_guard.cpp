#include "object_read_guard.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string>

#include "llvm/Support/ErrorHandling.h"

namespace locmap {

namespace {

// Formatted when the guard is made, so that a signal handler only writes it.
std::string heading;

// Release builds of LLVM turn some unexpected values in damaged debug
// information (an unknown form in a line-table header, for one) into
// undefined behaviour, which ends in one of these.
constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction previousActions[std::size(crashSignals)];

void writeError(const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= size_t(written);
  }
}

[[noreturn]] void reportUnreadable(const char* reason) {
  writeError(heading.data(), heading.size());
  writeError(reason, std::strlen(reason));
  writeError("\n", 1);
  _exit(1);
}

[[noreturn]] void reportFatalError(void*, const char* reason, bool) { reportUnreadable(reason); }

void reportCrash(int signal) {
  char reason[64] = "Reading its contents ended with signal ";
  size_t end = std::strlen(reason);
  char digits[4];
  size_t count = 0;
  do {
    digits[count++] = char('0' + signal % 10);
    signal /= 10;
  } while (signal > 0 && count < sizeof(digits));
  while (count > 0) reason[end++] = digits[--count];
  reason[end] = '\0';
  reportUnreadable(reason);
}

}  // namespace

ObjectReadGuard::ObjectReadGuard(llvm::StringRef path) {
  heading = "Can't read object file " + path.str() + "\n";
  llvm::install_fatal_error_handler(reportFatalError);
  llvm::install_bad_alloc_error_handler(reportFatalError);
  struct sigaction action = {};
  action.sa_handler = reportCrash;
  action.sa_flags = SA_ONSTACK;
  sigfillset(&action.sa_mask);
  for (size_t i = 0; i < std::size(crashSignals); ++i) sigaction(crashSignals[i], &action, &previousActions[i]);
}

ObjectReadGuard::~ObjectReadGuard() {
  for (size_t i = 0; i < std::size(crashSignals); ++i) sigaction(crashSignals[i], &previousActions[i], nullptr);
  llvm::remove_bad_alloc_error_handler();
  llvm::remove_fatal_error_handler();
}

}  // namespace locmap
