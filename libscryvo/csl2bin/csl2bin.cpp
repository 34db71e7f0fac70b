// csl2bin: converts a CSL text file into the binary layout of a monitoring
// buffer, as the host fills its buffers, and writes the bytes to a file.
//   csl2bin [--max-size BYTES] <input.csl> <output.bin>
// The output is written only after the whole input converted; any failure
// leaves it untouched and ends with status 1 (2 for a wrong command line).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "csl_conversion.hpp"
#include "scryvo_csl.hpp"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "usage: csl2bin [--max-size BYTES] <input.csl> <output.bin>\n"
               "Converts CSL records into a monitoring buffer's bytes and writes them to <output.bin>.\n"
               "--max-size bounds the output (default and most %lu bytes).\n",
               ScryvoCSL::MAX_RESERVE_MEMORY);
}

struct Arguments {
  unsigned long max_size = ScryvoCSL::MAX_RESERVE_MEMORY;
  const char* input = nullptr;
  const char* output = nullptr;
};

// Accepts only a plain decimal count: ERANGE, no digits, trailing characters, a leading minus,
// zero and sizes above MAX_RESERVE_MEMORY are all refused. "-1" fails on the minus test even
// though strtoull would turn it into a large value.
bool parse_size(const char* text, unsigned long* size) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value == 0 ||
      value > ScryvoCSL::MAX_RESERVE_MEMORY)
    return false;
  *size = static_cast<unsigned long>(value);
  return true;
}

// Status 0 to go on, else the status to end with.
int parse_arguments(int argc, char** argv, Arguments* args) {
  int positional = 0;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) {
      usage(stdout);
      // -1 stands for "stop with status 0"; main maps negative results to 0.
      return -1;
    }
    if (!std::strcmp(arg, "--max-size")) {
      // The value comes from the next argument, which ++i also skips past.
      if (i + 1 == argc || !parse_size(argv[++i], &args->max_size)) {
        std::fprintf(stderr, "csl2bin: --max-size needs a byte count from 1 to %lu\n", ScryvoCSL::MAX_RESERVE_MEMORY);
        return 2;
      }
      continue;
    }
    // A lone "-" is not an option and counts as a file name.
    if (arg[0] == '-' && arg[1] != '\0') {
      std::fprintf(stderr, "csl2bin: unknown option %s\n", arg);
      usage(stderr);
      return 2;
    }
    // A third file name is still counted, so the check below rejects it.
    if (positional == 0) args->input = arg;
    if (positional == 1) args->output = arg;
    positional++;
  }
  if (positional != 2) {
    std::fprintf(stderr, "csl2bin: needs an input file and an output file\n");
    usage(stderr);
    return 2;
  }
  return 0;
}

// Continues after partial writes and EINTR; a write that returns 0 counts as a failure.
bool write_all(int fd, const char* bytes, unsigned long length) {
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<unsigned long>(n);
  }
  return true;
}

int write_output(const char* path, const char* bytes, unsigned long length) {
  // The output is opened and truncated only here, after the conversion succeeded.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "csl2bin: can't create %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  const bool written = write_all(fd, bytes, length);
  // Saved because close may overwrite errno.
  const int saved = errno;
  if (close(fd) != 0 || !written) {
    // A failed write reports its own errno; a close that fails after a good write reports close's
    // errno.
    std::fprintf(stderr, "csl2bin: can't write %s: %s\n", path, std::strerror(written ? errno : saved));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  // Help returns -1, which ends the program with status 0.
  if (int status = parse_arguments(argc, argv, &args)) return status < 0 ? 0 : status;
  const int in = open(args.input, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    std::fprintf(stderr, "csl2bin: can't open %s: %s\n", args.input, std::strerror(errno));
    return 1;
  }
  // Not zeroed; only the first written bytes are saved.
  std::unique_ptr<char[]> area(new char[args.max_size]);
  unsigned long characters = 0, written = 0;
  const bool converted = scryvo::convert_csl(area.get(), args.max_size, in, args.input, &characters, &written);
  // Closed whether or not the conversion succeeded.
  close(in);
  if (!converted) {
    std::fprintf(stderr, "csl2bin: %s was not converted; %s is left as it was\n", args.input, args.output);
    return 1;
  }
  if (int status = write_output(args.output, area.get(), written)) return status;
  std::printf("csl2bin: %lu characters of %s converted into %lu bytes in %s\n", characters, args.input, written,
              args.output);
  return 0;
}
