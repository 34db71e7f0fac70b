// Trace, error and assertion lines of libscryvo. Each unit names its source path
// in a constant sq_unit_path; errors and failed assertions are also recorded
// with ScryvoDiag::abend.
#pragma once

#include <cstdio>

#include "scryvo_diag.hpp"

namespace Scryvo {

// Where diagnostic lines go: standard error unless redirected (by fuzzers).
FILE* diag_stream();
void set_diag_stream(FILE* stream);

inline bool tracing(unsigned long level) { return level <= ScryvoDiag::_verbosity; }

void trace_line(unsigned long level, int line, const char* unit, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void error_line(int line, const char* unit, const char* format, ...) __attribute__((format(printf, 3, 4)));
void assertion_failed(int line, const char* unit);

}  // namespace Scryvo

#define SQ_TRACE(level, ...)                                                                    \
  do {                                                                                          \
    if (Scryvo::tracing(level)) Scryvo::trace_line(level, __LINE__, sq_unit_path, __VA_ARGS__); \
  } while (0)

#define SQ_ERROR(...) Scryvo::error_line(__LINE__, sq_unit_path, __VA_ARGS__)

#define SQ_ASSERT(condition)                                            \
  do {                                                                  \
    if (!(condition)) Scryvo::assertion_failed(__LINE__, sq_unit_path); \
  } while (0)
