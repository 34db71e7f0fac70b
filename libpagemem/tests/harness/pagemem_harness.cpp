/*
 * Collects every message from the log callback into one list guarded by a mutex, which tests
 * clear, copy and search by exact text or by fragment. The file also gives the fatal callback that
 * prints to standard error and two safe-fetch functions. One reads the caller's own memory through
 * process_vm_readv; the other never signals an error.
 */
#include "harness/pagemem_harness.hpp"

#include <cstdio>
#include <mutex>
#include <sys/uio.h>
#include <unistd.h>

namespace pagemem_test {
namespace {

std::mutex log_mutex;
// A function-local static, built on first use.
std::vector<LogRecord>& records() {
  static std::vector<LogRecord> all;
  return all;
}

}  // namespace

void record_log(qv_tall_log_level_t level, const char* text) {
  std::lock_guard<std::mutex> lock(log_mutex);
  records().push_back(LogRecord{static_cast<int>(level), text});
}

std::vector<LogRecord> logged() {
  std::lock_guard<std::mutex> lock(log_mutex);
  // A copy is returned, so the searches below iterate without holding the lock while the library
  // may log from another thread.
  return records();
}

void clear_log() {
  std::lock_guard<std::mutex> lock(log_mutex);
  records().clear();
}

bool was_logged(int level, const std::string& text) {
  for (const LogRecord& record : logged())
    if (record.level == level && record.text == text) return true;
  return false;
}

bool was_logged_containing(const std::string& fragment) {
  for (const LogRecord& record : logged())
    if (record.text.find(fragment) != std::string::npos) return true;
  return false;
}

bool note_fatal(const char* file, int line, const char* message) {
  fprintf(stderr, "host fatal callback: %s:%d: %s\n", file, line, message);
  return true;
}

int safe_fetch32(int* address, int error_value) {
  int value = 0;
  struct iovec local = {&value, sizeof(value)};
  struct iovec remote = {address, sizeof(value)};
  // A failed or short read, as for an unmapped address, yields error_value instead of a fault.
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof(value))) return error_value;
  return value;
}

int broken_safe_fetch32(int* /*address*/, int /*error_value*/) { return 0; }

}  // namespace pagemem_test
