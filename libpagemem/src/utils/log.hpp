// Logging through the host's callback and the one way the library ends the
// process on an internal inconsistency.
#pragma once

#include "qv_tall.h"

// Stores the callback (null: logging off) and the threshold clamped to 0..5.
void set_log_callback(qv_tall_log_callback_t callback, int level);
// printf-style; reaches the callback when level <= threshold, cut to 1999 characters.
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void set_report_and_die_callback(qv_tall_report_and_die_callback_t callback);
// Calls the fatal callback, prints "Error at <file>:<line>\n<message>\n" to
// standard error and aborts.
[[noreturn]] void report_and_die(const char* file, int line, const char* message);

// The build maps the library's folder out of __FILE__, so reports name the
// source as "src/pmem/pmem.cpp".
#define QV_FATAL(message) report_and_die(__FILE__, __LINE__, message)
#define QV_CHECK(condition, message)     \
  do {                                   \
    if (!(condition)) QV_FATAL(message); \
  } while (0)
