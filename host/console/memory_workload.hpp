// The host's heap at work on libpagemem: zones, two accounts and a mirrored,
// cached space with two aliases, and a thread that allocates and frees blocks
// there at a steady pace around a slowly changing live set.
#pragma once

#include <atomic>
#include <thread>

namespace vmhost {

struct MemorySetup {
  long zones[2] = {-1, -1};
  long space = -1;
  static constexpr int ACCOUNTS[2] = {1, 2};
  static constexpr const char* ACCOUNT_NAMES[2] = {"heap", "metadata"};
  static constexpr const char* SPACE_NAME = "java heap";
};

// Brings the module up on a memfd and creates what the workload uses;
// false with a message on standard error when a step fails.
bool set_up_memory(MemorySetup* setup);

class MemoryWorkload {
 public:
  explicit MemoryWorkload(const MemorySetup& setup) : _setup(setup) {}
  void start();
  // Stops the thread and gives every block back.
  void stop();

 private:
  void run();

  MemorySetup _setup;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

}  // namespace vmhost
