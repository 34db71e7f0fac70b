// The host's record of its memory over the last ten minutes: once a second a
// sampler thread reads each account's committed and allocated bytes through
// the module's statistics functions; the history page reads the samples back.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vmhost {

class MemoryHistory {
 public:
  static constexpr int CAPACITY = 600;  // ten minutes of one-second samples
  static constexpr int ACCOUNTS = 2;

  struct Sample {
    int64_t seconds;  // since the sampler started
    uint64_t committed[ACCOUNTS];
    uint64_t allocated[ACCOUNTS];
  };

  explicit MemoryHistory(const int (&accounts)[ACCOUNTS]);
  void start();
  void stop();

  void add(const Sample& sample);
  // Copies the samples, oldest first, into out (room for CAPACITY); returns
  // how many there are.
  int snapshot(Sample* out) const;
  // Takes one sample now from the module.
  Sample read(int64_t seconds) const;

 private:
  void run();

  int _accounts[ACCOUNTS];
  mutable std::mutex _mutex;
  Sample _ring[CAPACITY];
  int _next = 0;
  int _count = 0;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

}  // namespace vmhost
