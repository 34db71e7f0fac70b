// The scryvo demo: reads libscryvo's published section tables as the VM does,
// then preloads a buffer from the sample CSL file and shows what it holds.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "demo.hpp"
#include "scryvo_csl.hpp"
#include "scryvo_diag.hpp"

namespace {

// Joins the four version fields with dots, so {1, 2, 3, 4} prints as 1.2.3.4.
std::string version_text(const Scryvo::SW_VERSION_T& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.micro) + "." +
         std::to_string(v.patch);
}

void print_section_types() {
  std::printf("libscryvo %s, reads buffers back to %s\n", version_text(Scryvo::_current_sw_ver).c_str(),
              version_text(Scryvo::_earliest_sw_ver).c_str());
  std::printf("  %-5s %-18s %s\n", "type", "name", "layout versions");
  // For each section type, the whole type-version table is scanned, and the layout versions whose
  // type matches are joined with commas.
  for (uint64_t i = 0; i < Scryvo::_section_types_cnt; i++) {
    const Scryvo::SECTION_CONSTANTS_T& section = Scryvo::_constants_by_type[i];
    std::string versions;
    for (uint64_t row = 0; row < Scryvo::_type_version_cnt; row++) {
      const Scryvo::TYPE_VERSION_T& layout = Scryvo::_type_version_table[row];
      if (layout.type != static_cast<uint64_t>(section.type)) continue;
      versions += (versions.empty() ? "" : ", ") + version_text(layout.version);
    }
    // The precision sizeof section.name caps how many bytes of the fixed name array printf reads,
    // so a name that fills the array needs no terminating zero.
    std::printf("  %-5d %-18.*s %s\n", section.type, static_cast<int>(sizeof section.name), section.name,
                versions.c_str());
  }
}

// Hex and text of the buffer up to its last non-zero byte.
void print_hex_summary(const std::vector<char>& buffer) {
  // Trailing zeros are dropped because the buffer starts zero-filled. An all-zero buffer gives 0
  // bytes and no lines.
  size_t used = buffer.size();
  while (used > 0 && buffer[used - 1] == 0) used--;
  std::printf("  %zu bytes up to the last non-zero one:\n", used);
  for (size_t line = 0; line < used; line += 16) {
    std::printf("  %04zx ", line);
    std::string text;
    // Each line shows 16 bytes. On a short last line, such as bytes 16..19 of a 20-byte buffer,
    // each missing byte prints three spaces so the text column still lines up.
    for (size_t i = line; i < line + 16; i++) {
      if (i < used) {
        unsigned char byte = static_cast<unsigned char>(buffer[i]);
        std::printf(" %02x", byte);
        // Only printable ASCII, 32..126, appears in the text column; every other byte shows as a
        // dot.
        text.push_back(byte >= 32 && byte < 127 ? static_cast<char>(byte) : '.');
      } else {
        std::printf("   ");
      }
    }
    std::printf("  |%s|\n", text.c_str());
  }
}

int convert_sample() {
  const char* path = vmhost::source_path("libscryvo/samples/monitor.csl");
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "scryvo demo: cannot open %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  // The buffer starts as 64 KiB of zeros: the conversion writes into it, and the hex summary trims
  // the zero tail it left.
  std::vector<char> buffer(64 * 1024, 0);
  unsigned long characters = 0;
  std::printf("\npreloading a %zu-byte buffer from %s\n", buffer.size(), path);
  // Flushes this line so it appears ahead of the library's trace output.
  std::fflush(stdout);
  // Show the library's own trace lines for the conversion, prefixed as the VM would.
  ScryvoDiag::_verbosity = 3;
  std::snprintf(ScryvoDiag::_prefix, sizeof ScryvoDiag::_prefix, "vmhost");
  // Must equal the length of the prefix written above; "vmhost" is 6 characters.
  ScryvoDiag::_prefix_len = 6;
  bool ok = ScryvoCSL::convert_csl_to_bin(buffer.data(), buffer.size(), fd, path, &characters);
  // Verbosity goes back to 0, and the descriptor is closed, before the result is checked, so a
  // failed conversion also leaves tracing off.
  ScryvoDiag::_verbosity = 0;
  close(fd);
  if (!ok) {
    std::fprintf(stderr, "scryvo demo: conversion failed\n");
    return 1;
  }
  std::printf("  %lu characters of CSL read\n", characters);
  print_hex_summary(buffer);
  return 0;
}

int run() {
  print_section_types();
  return convert_sample();
}

// Order 10 makes this the first demo to run.
const vmhost::DemoRegistrar registrar({10, "scryvo",
                                       "libscryvo: section tables and a CSL file preloaded into "
                                       "a buffer",
                                       run});

}  // namespace
