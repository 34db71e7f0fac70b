// The console's pages about the virtual machine it runs in (menu "JVM"): the
// VM's name, version, vendor, uptime and thread count, its input arguments and
// its system properties. The pages read a snapshot the agent takes once the VM
// is live; they never call into the VM, so a request that races the VM's
// shutdown reads only the agent's own memory.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace qvprof {
class WebServer;
}

namespace qvagent {

struct JvmSnapshot {
  std::string name;
  std::string version;
  std::string vendor;
  std::vector<std::string> arguments;  // the process's command line
  std::vector<std::pair<std::string, std::string>> properties;
};

// What the agent knows about the VM; the pages hold a reference to it for the
// life of the process.
class JvmState {
 public:
  // Hands the snapshot over; it is never freed.
  void publish(const JvmSnapshot* snapshot) { _snapshot.store(snapshot, std::memory_order_release); }
  const JvmSnapshot* snapshot() const { return _snapshot.load(std::memory_order_acquire); }
  void thread_started() { _java_threads.fetch_add(1, std::memory_order_relaxed); }
  void thread_ended() { _java_threads.fetch_sub(1, std::memory_order_relaxed); }
  long java_threads() const { return _java_threads.load(std::memory_order_relaxed); }
  // The VM's start: now when the agent loads with the VM, the process's start
  // when it is attached later.
  void set_started(bool with_the_vm);
  long uptime_seconds() const;

 private:
  std::atomic<const JvmSnapshot*> _snapshot{nullptr};
  std::atomic<long> _java_threads{0};
  std::atomic<long long> _started_ns{0};  // on the monotonic clock
};

// Adds "/jvm", "/jvm/arguments" and "/jvm/properties" to the console.
void add_jvm_pages(qvprof::WebServer* console, const JvmState& state);

}  // namespace qvagent
