// Feeds arbitrary bytes as CSL text to the converter through a pipe-like
// descriptor. The output area ends right before a PROT_NONE page and is
// preceded by canary bytes, so any write outside it is caught.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag_log.hpp"
#include "scryvo_csl.hpp"

namespace {

constexpr size_t PAGE = 4096;
constexpr size_t PAGES = 4;
constexpr unsigned char CANARY = 0x5A;
constexpr size_t AREA_SIZES[] = {0, 1, 1000, PAGES* PAGE - 3};

char* mapping() {
  static char* m = [] {
    void* p = mmap(nullptr, (PAGES + 1) * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || mprotect(static_cast<char*>(p) + PAGES * PAGE, PAGE, PROT_NONE) != 0) std::abort();
    return static_cast<char*>(p);
  }();
  return m;
}

// A descriptor reading back exactly the given bytes.
int descriptor_with(const uint8_t* data, size_t size) {
  static int fd = [] {
    FILE* sink = std::fopen("/dev/null", "w");  // diagnostic lines would drown the fuzzer's
    if (sink) Scryvo::set_diag_stream(sink);
    return memfd_create("csl-fuzz", 0);
  }();
  if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* const end = mapping() + PAGES * PAGE;
  for (size_t area_size : AREA_SIZES) {
    char* const area = end - area_size;
    std::memset(mapping(), CANARY, PAGES * PAGE);
    unsigned long count = ~0ul;
    bool ok = ScryvoCSL::convert_csl_to_bin(area, area_size, descriptor_with(data, size), "fuzz", &count);
    if (ok && count > size) std::abort();    // more characters counted than given
    if (!ok && count != ~0ul) std::abort();  // count stored on failure
    for (char* p = mapping(); p < area; p++)
      if (static_cast<unsigned char>(*p) != CANARY) std::abort();  // wrote before the area
  }
  return 0;
}
