// libdiagprof's utilities, resolved with the host layer that libhostsvc gives.
#include <util.hpp>

#include <cstdio>

int main() {
  char text[32];
  qvprof::format_size(text, sizeof text, 3u << 20);
  std::printf("diagprof: next power of two of 5 is %u, 3 MiB is %s\n", qvprof::next_power_of_2(5), text);
  return qvprof::next_power_of_2(5) == 8 ? 0 : 1;
}
