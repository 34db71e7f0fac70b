/*
 * Reads and parses the kernel release once, stores the host's safe-fetch function, and sleeps with
 * nanosleep. All state is static.
 */
#include "utils/os.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "utils/log.hpp"

int32_t os::_kernel_revision[4] = {0, 0, 0, 0};
struct utsname os::_uname;
qv_tall_safe_fetch32_t SafeFetch::_safe_fetch32 = nullptr;

int os::initialize() { return initialize_kernel_info(); }

int os::initialize_kernel_info() {
  memset(&_uname, 0, sizeof(_uname));
  // If uname fails, the previous revision values remain.
  if (uname(&_uname) != 0) {
    log(QV_TALL_LOG_FAILURE, "Failed to fetch uname from system, errno %d", errno);
    return -1;
  }
  parse_kernel_release(_uname.release, _kernel_revision);
  return 0;
}

const int32_t* os::kernelrev() { return _kernel_revision; }

void os::parse_kernel_release(const char* release, int32_t revision[4]) {
  const char* cursor = release;
  for (int i = 0; i < 4; i++) {
    char* end = const_cast<char*>(cursor);
    // Where no digits stand, strtol leaves end at cursor and gives 0, and one character is
    // skipped. For example, "4.19.7-100.el7" gives 4, 19, 7, 100.
    revision[i] = (*cursor != '\0') ? static_cast<int32_t>(strtol(cursor, &end, 10)) : 0;
    cursor = end;
    if (*cursor != '\0') cursor++;  // exactly one separator
  }
}

bool os::kernel_at_least(int32_t major, int32_t minor, int32_t patch) {
  const int32_t* rev = _kernel_revision;
  // Compares major, then minor, then patch. The fourth number is ignored. For example, 4.19.7 is
  // at least 4.18.0.
  if (rev[0] != major) return rev[0] > major;
  if (rev[1] != minor) return rev[1] > minor;
  return rev[2] >= patch;
}

void SafeFetch::initialize_safe_fetch32(qv_tall_safe_fetch32_t function) { _safe_fetch32 = function; }

bool SafeFetch::is_safe_fetch32_available() { return _safe_fetch32 != nullptr; }

// Calls the stored pointer without checking it.
int SafeFetch::safe_fetch32(int* address, int error_value) { return _safe_fetch32(address, error_value); }

void TimerUtils::sleep_micros(int64_t micros) {
  struct timespec request;
  // For example, 2500000 µs becomes 2 s and 500000000 ns.
  request.tv_sec = micros / 1000000;
  request.tv_nsec = (micros % 1000000) * 1000;
  nanosleep(&request, nullptr);
}
