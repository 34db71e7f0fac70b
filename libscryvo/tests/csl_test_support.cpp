/*
 * Runs ScryvoCSL::convert_csl_to_bin under test conditions. Output goes to an area that ends at an
 * inaccessible page. Input comes from a temporary file, or from a pipe or loopback TCP connection
 * fed by a writer thread. Standard error is captured and split into messages. In convert the area
 * is built before the source, so the source's destructor closes the read end and joins the writer
 * before the area is unmapped.
 */
#include "csl_test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "scryvo_csl.hpp"

namespace scryvo_test {

namespace {

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Pipes and sockets may accept fewer bytes than asked, so the loop advances by what each write
// took, and it retries on EINTR.
void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader went away
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Takes text by value so that the writer thread owns its copy. With chunk 0 the whole text goes in
// one piece; with 22 bytes and chunk 5 there are five writes, 2 ms apart. Closing fd afterwards is
// what gives the reader EOF.
void feed(int fd, std::string text, size_t chunk) {
  if (chunk == 0) chunk = text.size();
  for (size_t at = 0; at < text.size(); at += chunk) {
    if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    write_all(fd, text.data() + at, std::min(chunk, text.size() - at));
  }
  close(fd);
}

// The file is unlinked at once, so it vanishes when the descriptor is closed. Rewinding lets the
// reader start at offset 0.
int file_with(const std::string& text) {
  char path[] = "/tmp/scryvo-csl-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  unlink(path);
  write_all(fd, text.data(), text.size());
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// A connected pair of TCP sockets on 127.0.0.1: {reader, writer}.
std::pair<int, int> tcp_pair() {
  // Port 0 from the zeroed address lets the kernel choose a port. getsockname reads the chosen
  // port back for connect, which completes against the backlog before accept runs.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int writer = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int reader = accept(listener, nullptr, nullptr);
  EXPECT_GE(reader, 0);
  close(listener);
  return {reader, writer};
}

// Lines keep their newline. The message is whatever follows "]:  " (four characters, hence +4),
// and a line counts as an error when "=>[" occurs before that marker. Lines without the marker are
// skipped.
std::vector<std::string> messages_after(const std::string& diagnostics, bool errors) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < diagnostics.size()) {
    size_t end = diagnostics.find('\n', at);
    end = end == std::string::npos ? diagnostics.size() : end + 1;
    std::string line = diagnostics.substr(at, end - at);
    size_t body = line.find("]:  ");
    bool is_error = line.find("=>[") != std::string::npos && line.find("=>[") < body;
    if (body != std::string::npos && is_error == errors) found.push_back(line.substr(body + 4));
    at = end;
  }
  return found;
}

}  // namespace

GuardedArea::GuardedArea(size_t size) : size_(size) {
  const size_t page = page_size();
  // Rounds up to whole pages and adds one guard page. With size 5000 and 4096-byte pages, three
  // pages are mapped, the third is guarded at offset 8192, and data_ starts at 3192. Size 0 maps
  // only the guard page.
  const size_t pages = (size + page - 1) / page;
  mapping_size_ = (pages + 1) * page;
  void* mapping = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) std::abort();
  mapping_ = static_cast<char*>(mapping);
  char* guard = mapping_ + pages * page;
  if (mprotect(guard, page, PROT_NONE) != 0) std::abort();
  data_ = guard - size;
  std::memset(data_, FILL, size);
}

GuardedArea::~GuardedArea() { munmap(mapping_, mapping_size_); }

const char* source_name(Source source) {
  switch (source) {
    case Source::file:
      return "file";
    case Source::pipe:
      return "pipe";
    case Source::socket:
      return "socket";
  }
  return "?";
}

TextSource::TextSource(Source source, std::string text, size_t chunk) {
  signal(SIGPIPE, SIG_IGN);  // a reader that stops early must not kill the writer
  switch (source) {
    case Source::file:
      read_fd_ = file_with(text);
      return;
    case Source::pipe: {
      int fds[2];
      EXPECT_EQ(pipe(fds), 0);
      read_fd_ = fds[0];
      writer_ = std::thread(feed, fds[1], std::move(text), chunk);
      return;
    }
    case Source::socket: {
      auto [reader, writer] = tcp_pair();
      read_fd_ = reader;
      writer_ = std::thread(feed, writer, std::move(text), chunk);
      return;
    }
  }
}

TextSource::~TextSource() {
  close(read_fd_);  // a writer still blocked on a full pipe now fails and ends
  if (writer_.joinable()) writer_.join();
}

Conversion convert(const std::string& text, size_t area_size, Source source, size_t chunk) {
  GuardedArea area(area_size);
  TextSource input(source, text, chunk);
  // count starts at ~0 so that a converter that never stores it shows up. fd is kept because the
  // descriptor is closed when input is destroyed.
  Conversion result{false, ~0ul, {}, {}, input.fd()};
  testing::internal::CaptureStderr();
  result.ok = ScryvoCSL::convert_csl_to_bin(area.data(), area.size(), input.fd(), "test.csl", &result.count);
  result.diagnostics = testing::internal::GetCapturedStderr();
  result.area = area.contents();
  return result;
}

std::vector<std::string> error_messages(const std::string& diagnostics) { return messages_after(diagnostics, true); }

std::vector<std::string> trace_messages(const std::string& diagnostics) { return messages_after(diagnostics, false); }

std::string written(const Conversion& conversion, size_t length) { return conversion.area.substr(0, length); }

bool untouched_after(const Conversion& conversion, size_t length) {
  // A length at or past the end leaves nothing to check and yields true.
  return conversion.area.find_first_not_of(FILL, length) == std::string::npos;
}

}  // namespace scryvo_test

namespace scryvo_test {

std::vector<std::string> with_fd(std::vector<std::string> messages, int fd) {
  for (std::string& message : messages) {
    size_t at = message.find("{fd}");
    if (at != std::string::npos) message.replace(at, 4, std::to_string(fd));
  }
  return messages;
}

}  // namespace scryvo_test
