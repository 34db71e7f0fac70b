// Helpers for the leak tracker tests: a stack walker that replays the stack
// the calling thread scripted, a table switched on without the interposer,
// and a response that keeps its status, headers and body as text.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host.hpp"
#include "host_services.hpp"
#include "io/http_request.hpp"
#include "io/http_response.hpp"
#include "leak/leak.hpp"
#include "leak/leak_threads.hpp"

namespace leak_test {

// Frames for scripted stacks: code addresses whose names the host can tell,
// and one it cannot.
inline unsigned long inside(const void* function) { return reinterpret_cast<unsigned long>(function) + 1; }
inline const unsigned long CREATE = inside(reinterpret_cast<const void*>(&thread_stack_create));
inline const unsigned long PRERUN = inside(reinterpret_cast<const void*>(&preRun));
inline const unsigned long RELEASE = inside(reinterpret_cast<const void*>(&host::thread_stack_release));
inline const unsigned long NAMELESS = 0x10;

// The next walks on this thread report these frames (innermost first).
inline thread_local unsigned long scripted[qvprof::LeakSite::MAX_FRAMES];
inline thread_local int scripted_count = 0;
// When false the host has no walker to give.
inline bool walker_available = true;
// When true every 32nd walk sleeps longer than a clear of the table takes,
// so that resets come while hooks are running.
inline thread_local bool yield_in_walk = false;
inline thread_local unsigned walks = 0;
// What the walker was last called with, on this thread.
inline thread_local long seen_pc, seen_sp, seen_fp;

inline void script(std::initializer_list<unsigned long> frames) {
  scripted_count = 0;
  for (unsigned long frame : frames) scripted[scripted_count++] = frame;
}

inline int replay(long pc, long sp, long fp, int count, void** frames) {
  if (yield_in_walk && ++walks % 32 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  seen_pc = pc;
  seen_sp = sp;
  seen_fp = fp;
  int n = 0;
  for (; n < count && n < scripted_count; n++) frames[n] = reinterpret_cast<void*>(scripted[n]);
  // Leaves junk after the end marker, which the tracker must ignore.
  for (int i = n; i < count; i++) frames[i] = reinterpret_cast<void*>(i == n ? 0ul : 0xdead0ul + i);
  return n;
}

// The next heap address above `key` whose record search starts at the same
// slot (a neighbour a record of `key` may have to step past).
inline unsigned long same_home(unsigned long key) {
  unsigned long home = qvprof::Leak::home_record(key);
  for (unsigned long other = key + 32;; other += 32)
    if (qvprof::Leak::home_record(other) == home) return other;
}

// Makes the tracker record into a fresh table as if the hooks were set.
inline qvprof::Leak* start_recording() {
  using qvprof::Leak;
  if (Leak::_leak == nullptr) Leak::_leak = Leak::create_table();
  qvprof::leak_prepare_hook_waits();  // as enabling does before the hooks are set
  Leak::_leak->clear();
  Leak::_fstopped = false;
  Leak::_enabled = true;
  Leak::update_exact_table();  // the exact hooks' word follows the switch
  return Leak::_leak;
}

inline void stop_recording() {
  qvprof::Leak::_enabled = false;
  qvprof::Leak::update_exact_table();
}

// Live records of a site, by walking the record table; pages never touched
// hold only zeros, so only resident ones are read.
inline unsigned long live_records(const qvprof::Leak* table, const qvprof::LeakSite* site,
                                  unsigned long* bytes = nullptr) {
  const unsigned long page = 4096, per_page = page / sizeof(qvprof::LeakRecord);
  uintptr_t first = reinterpret_cast<uintptr_t>(table->record_at(0));
  uintptr_t start = first & ~(page - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(table->record_at(qvprof::Leak::RECORD_SLOTS));
  std::vector<unsigned char> resident((end - start + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(start), end - start, resident.data()) != 0) resident.assign(resident.size(), 1);
  unsigned long n = 0, sum = 0;
  for (size_t p = 0; p < resident.size(); p++) {
    if (!(resident[p] & 1)) continue;
    uintptr_t from = start + p * page < first ? first : start + p * page;
    unsigned long i = (from - first + sizeof(qvprof::LeakRecord) - 1) / sizeof(qvprof::LeakRecord);
    for (unsigned long k = 0; k <= per_page && i < qvprof::Leak::RECORD_SLOTS; k++, i++) {
      const qvprof::LeakRecord* record = table->record_at(i);
      if (reinterpret_cast<uintptr_t>(record) >= start + (p + 1) * page) break;
      if (record->state >= 4 && record->site == site) {
        n++;
        sum += record->size;
      }
    }
  }
  if (bytes != nullptr) *bytes = sum;
  return n;
}

// A response that writes nothing anywhere: the status line, headers and body
// are kept as text for the test to compare.
class TextResponse : public qvprof::Response {
 public:
  explicit TextResponse(const char* uri = "/leak/sites") : TextResponse(qvprof::Request::parse(nullptr, uri)) {}

  std::string head;
  std::string body;

  bool is_non_blocking() override { return false; }
  void set_non_blocking(bool) override {}
  void ok(const char* content_type, long length) override {
    status(200);
    head += "Content-Type: " + std::string(content_type) + "; length " + std::to_string(length) + "\n";
  }
  void ok() override { status(200); }
  void bad_request() override { status(400); }
  void see_other(const char* format, ...) override {
    status(303);
    va_list args;
    va_start(args, format);
    char location[512];
    vsnprintf(location, sizeof location, format, args);
    va_end(args);
    head += "Location: " + std::string(location) + "\n";
  }
  void not_modified() override { status(304); }
  void unauthorized() override { status(401); }
  void forbidden() override { status(403); }
  void not_acceptable() override { status(406); }
  void not_found() override { status(404); }
  void precondition_failed() override { status(412); }
  void internal_server_error() override { status(500); }
  void not_implemented() override { status(501); }
  long vheaderf(const char* name, const char* format, va_list args) override {
    char value[512];
    vsnprintf(value, sizeof value, format, args);
    return header(name, value);
  }
  long headerf(const char* name, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    long n = vheaderf(name, format, args);
    va_end(args);
    return n;
  }
  long header(const char* name, const char* value) override {
    head += std::string(name) + ": " + value + "\n";
    return 1;
  }
  void end_header() override {}
  long write(const char* buf, unsigned long n) override {
    body.append(buf, n);
    return static_cast<long>(n);
  }
  long vprint(const char* format, va_list args) override {
    char* text = nullptr;
    int n = vasprintf(&text, format, args);
    if (n >= 0) body.append(text, static_cast<size_t>(n));
    ::free(text);
    return n;
  }
  void end() override {}

 private:
  explicit TextResponse(qvprof::Request* request) : Response(request), _owned(request) {}
  void status(int code) { head += "Status: " + std::to_string(code) + "\n"; }
  std::unique_ptr<qvprof::Request> _owned;
};

}  // namespace leak_test

#ifndef LEAK_TEST_OWN_WALKER
// The scripted walker stands in for the host's.
extern "C" HostStackWalker get_backtrace_callback() {
  return leak_test::walker_available ? leak_test::replay : nullptr;
}
#endif
