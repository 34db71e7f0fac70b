// Small operating-system helpers: the kernel release, the host's
// fault-tolerant read and a plain sleep.
#pragma once

#include <cstdint>
#include <sys/utsname.h>

#include "qv_tall.h"

class os {
 public:
  // initialize_kernel_info(); 0 or -1.
  static int initialize();
  // uname() and the release parsed into kernelrev(); -1 (logged) when uname fails.
  static int initialize_kernel_info();
  // major, minor, patch, fourth.
  static const int32_t* kernelrev();
  // Reads up to four numbers of a release such as "4.19.7-100.el7", skipping
  // exactly one separator after each; missing numbers are 0.
  static void parse_kernel_release(const char* release, int32_t revision[4]);
  // kernelrev() is at least major.minor.patch.
  static bool kernel_at_least(int32_t major, int32_t minor, int32_t patch);

 private:
  static int32_t _kernel_revision[4];
  static struct utsname _uname;
};

// The host's safe fetch: a read that returns an error value instead of
// faulting on an address that cannot be read.
class SafeFetch {
 public:
  static void initialize_safe_fetch32(qv_tall_safe_fetch32_t function);
  static bool is_safe_fetch32_available();
  // Callers check is_safe_fetch32_available() first.
  static int safe_fetch32(int* address, int error_value);

 private:
  static qv_tall_safe_fetch32_t _safe_fetch32;
};

class TimerUtils {
 public:
  // nanosleep; an interrupted sleep is not resumed.
  static void sleep_micros(int64_t micros);
};
