// The host's native-memory tracker counts the blocks its intercepts hand out.
#include <hostnmt/hostnmt.hpp>

#include <cstdio>

int main() {
  HostNmtUsage before{}, after{};
  hostnmt_usage(&before);
  void* block = MallocIntercept(64);
  hostnmt_usage(&after);
  FreeIntercept(block);
  std::printf("hostnmt: %lu live block(s) after one MallocIntercept\n",
              (unsigned long)(after.live_blocks - before.live_blocks));
  return block != nullptr && after.live_blocks == before.live_blocks + 1 ? 0 : 1;
}
