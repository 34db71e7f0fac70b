#include "console/native_workload.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Leaking sites whose names hold '<' and '>', as template code's names do;
// one of them reads as an HTML tag. They live outside any namespace so that
// their names are exactly "Registry<Entry>::grow" and "Registry<img>::grow".
struct Entry {
  unsigned serial;
  char text[60];
};
struct img {
  unsigned serial;
  char text[28];
};

template <class Item>
struct Registry {
  __attribute__((visibility("default"), noinline)) static void grow(unsigned serial);
  static Item* volatile newest;
};

template <class Item>
Item* volatile Registry<Item>::newest = nullptr;

// Each call leaks the item the previous one made.
template <class Item>
void Registry<Item>::grow(unsigned serial) {
  auto* item = static_cast<Item*>(std::malloc(sizeof(Item)));
  if (item == nullptr) return;
  item->serial = serial;
  std::snprintf(item->text, sizeof item->text, "item %u", serial);
  newest = item;
}

template struct Registry<Entry>;
template struct Registry<img>;

namespace vmhost {
namespace {

// What the leaking function keeps: never freed, never read again.
struct RequestRecord {
  RequestRecord* next;
  unsigned serial;
  char text[236];
};
RequestRecord* volatile kept_records = nullptr;

const auto STEP = std::chrono::milliseconds(50);
const unsigned LEAK_EVERY_STEPS = 10;

}  // namespace

void remember_request_record(unsigned serial) {
  auto* record = static_cast<RequestRecord*>(std::malloc(sizeof(RequestRecord)));
  if (record == nullptr) return;
  record->serial = serial;
  std::snprintf(record->text, sizeof record->text, "request %u", serial);
  record->next = kept_records;
  kept_records = record;
}

// Short-lived buffers of a few sizes, each freed before the step ends.
__attribute__((visibility("default"), noinline)) void format_response_buffer(unsigned serial) {
  char* buffer = static_cast<char*>(std::malloc(4096 + serial % 4096));
  if (buffer == nullptr) return;
  std::snprintf(buffer, 4096, "response %u", serial);
  std::free(buffer);
}

__attribute__((visibility("default"), noinline)) void parse_small_tokens(unsigned serial) {
  void* tokens[8];
  for (unsigned i = 0; i < 8; i++) tokens[i] = std::calloc(1, 16 + (serial + i) % 48);
  for (void* token : tokens) std::free(token);
}

__attribute__((visibility("default"), noinline)) void grow_scratch_table(unsigned serial) {
  void* table = std::malloc(256);
  for (unsigned size = 512; table != nullptr && size <= 8192; size *= 2) {
    void* grown = std::realloc(table, size + serial % 16);
    if (grown == nullptr) break;
    table = grown;
  }
  std::free(table);
}

void NativeWorkload::start() {
  _thread = std::thread([this] { run(); });
}

void NativeWorkload::stop() {
  _stop = true;
  if (_thread.joinable()) _thread.join();
}

void NativeWorkload::run() {
  for (unsigned step = 0; !_stop; step++) {
    format_response_buffer(step);
    parse_small_tokens(step);
    if (step % 4 == 0) grow_scratch_table(step);
    if (step % LEAK_EVERY_STEPS == 0) remember_request_record(step);
    if (step % LEAK_EVERY_STEPS == LEAK_EVERY_STEPS / 2) {
      Registry<Entry>::grow(step);
      Registry<img>::grow(step);
    }
    std::this_thread::sleep_for(STEP);
  }
}

}  // namespace vmhost
