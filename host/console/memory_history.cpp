/*
 * Keeps a ring of at most 600 samples behind a mutex: the sampler thread started by start() calls
 * read and then add once a second, and readers copy everything out, oldest first, with snapshot.
 * read takes no lock, so other callers can also sample on demand. stop sets the atomic flag and
 * joins the thread.
 */
#include "console/memory_history.hpp"

#include <chrono>

#include "qv_tall.h"

namespace vmhost {

MemoryHistory::MemoryHistory(const int (&accounts)[ACCOUNTS]) : _ring() {
  for (int i = 0; i < ACCOUNTS; i++) _accounts[i] = accounts[i];
}

void MemoryHistory::start() {
  _thread = std::thread([this] { run(); });
}

void MemoryHistory::stop() {
  _stop = true;
  if (_thread.joinable()) _thread.join();
}

void MemoryHistory::add(const Sample& sample) {
  std::lock_guard<std::mutex> lock(_mutex);
  _ring[_next] = sample;
  // Wraps after slot 599, overwriting the oldest sample once the ring is full.
  _next = (_next + 1) % CAPACITY;
  if (_count < CAPACITY) _count++;
}

int MemoryHistory::snapshot(Sample* out) const {
  std::lock_guard<std::mutex> lock(_mutex);
  // The oldest slot: with _next 5 and _count 600 it is 5; with _next 3 and _count 3 it is 0.
  const int first = (_next - _count + CAPACITY) % CAPACITY;
  for (int i = 0; i < _count; i++) out[i] = _ring[(first + i) % CAPACITY];
  return _count;
}

MemoryHistory::Sample MemoryHistory::read(int64_t seconds) const {
  qv_tall_account_usage_buffer_t usage{};
  uint64_t size = sizeof usage;
  // Unchecked; a failed call leaves zeros in the sample.
  qv_pmem_get_account_usage_tall(0, &usage, &size);
  Sample sample{seconds, {}, {}};
  for (int i = 0; i < ACCOUNTS; i++) {
    const account_usage_t& a = usage.accounts[_accounts[i]];
    sample.committed[i] = a.fund;
    sample.allocated[i] = a.allocated;
  }
  return sample;
}

// Samples on whole seconds from the start, so a slow read does not drift.
void MemoryHistory::run() {
  const auto begin = std::chrono::steady_clock::now();
  for (int64_t second = 0; !_stop; second++) {
    add(read(second));
    const auto next = begin + std::chrono::seconds(second + 1);
    // Sleeps in 50 ms slices, so stop() returns within about 50 ms rather than a whole second.
    while (!_stop && std::chrono::steady_clock::now() < next)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vmhost
