/*
 * Routes log lines to one host callback filtered by a threshold, and fatal reports to a second
 * callback followed by abort. All settings are atomics, so they can be changed while other threads
 * log.
 */
#include "utils/log.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int log_buffer_size = 2000;

std::atomic<qv_tall_log_callback_t> log_callback{nullptr};
std::atomic<int> log_threshold{0};
std::atomic<qv_tall_report_and_die_callback_t> fatal_callback{nullptr};

}  // namespace

void set_log_callback(qv_tall_log_callback_t callback, int level) {
  // Out-of-range levels are clamped.
  if (level < QV_TALL_LOG_OFF) level = QV_TALL_LOG_OFF;
  if (level > QV_TALL_LOG_TRACE) level = QV_TALL_LOG_TRACE;
  log_threshold.store(level, std::memory_order_relaxed);
  // The threshold is stored before the callback is released, so a reader that acquires the
  // callback also sees the new threshold.
  log_callback.store(callback, std::memory_order_release);
}

void log(int level, const char* format, ...) {
  qv_tall_log_callback_t callback = log_callback.load(std::memory_order_acquire);
  if (callback == nullptr || level > log_threshold.load(std::memory_order_relaxed)) return;
  char buffer[log_buffer_size];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to fit the buffer. A negative result is a formatting error, and the
  // line is dropped.
  int written = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (written < 0) return;
  callback(static_cast<qv_tall_log_level_t>(level), buffer);
}

void set_report_and_die_callback(qv_tall_report_and_die_callback_t callback) {
  fatal_callback.store(callback, std::memory_order_release);
}

void report_and_die(const char* file, int line, const char* message) {
  qv_tall_report_and_die_callback_t callback = fatal_callback.load(std::memory_order_acquire);
  // The callback's return value is ignored. The process is always aborted afterwards.
  if (callback != nullptr) (void)callback(file, line, message);
  fprintf(stderr, "Error at %s:%d\n%s\n", file, line, message);
  fflush(stderr);
  abort();
}
