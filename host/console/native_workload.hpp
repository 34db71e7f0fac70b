// Native work of the host: a thread that allocates and frees with malloc
// from a few named functions, and leaks slowly from one of them, so the leak
// pages have real sites to show.
#pragma once

#include <atomic>
#include <thread>

namespace vmhost {

// Where the slow leak comes from; exported so the leak pages can name it.
__attribute__((visibility("default"), noinline)) void remember_request_record(unsigned serial);

class NativeWorkload {
 public:
  void start();
  void stop();

 private:
  void run();

  std::atomic<bool> _stop{false};
  std::thread _thread;
};

}  // namespace vmhost
