// The agent's console ends with the VM: a JVM created in this process with
// the agent serves the console, and once DestroyJavaVM has returned (the VM's
// death has run) no console thread runs library code, the port refuses
// connections and the process holds no more sockets than before.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <jni.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>

#include "host_services.hpp"
#include "web/web_server.hpp"

namespace {

int socket_count() {
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (dirent* entry = fds != nullptr ? readdir(fds) : nullptr) {
    char target[PATH_MAX];
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, n).rfind("socket:", 0) == 0) count++;
  }
  if (fds != nullptr) closedir(fds);
  return count;
}

bool connects(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

void run_vm_and_destroy_it() {
  const int sockets_before = socket_count();
  std::string agent = "-agentpath:" QVAGENT_PATH "=port=0";
  JavaVMOption options[] = {{agent.data(), nullptr}, {const_cast<char*>("-Xmx64m"), nullptr}};
  JavaVMInitArgs arguments{};
  arguments.version = JNI_VERSION_1_8;
  arguments.nOptions = 2;
  arguments.options = options;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  ASSERT_EQ(JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &arguments), JNI_OK);
  ASSERT_NE(qvprof::WebServer::_self, nullptr);
  const int port = qvprof::WebServer::_self->http().port();
  EXPECT_TRUE(connects(port));
  EXPECT_GT(host::thread_stacks_in_use(), 0u) << "the console's workers run on host stacks";
  EXPECT_GT(socket_count(), sockets_before);

  ASSERT_EQ(vm->DestroyJavaVM(), JNI_OK);
  EXPECT_EQ(host::thread_stacks_in_use(), 0u);
  EXPECT_FALSE(connects(port));
  EXPECT_EQ(socket_count(), sockets_before);
}

TEST(AgentShutdownTest, TheConsoleEndsWithTheVm) {
  // The VM wants a thread of its own rather than the process's first one.
  std::thread(run_vm_and_destroy_it).join();
}

}  // namespace
