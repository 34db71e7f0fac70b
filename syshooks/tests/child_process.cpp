/*
 * Starts a program as a child with a rebuilt environment and collects its output and how it ended.
 * run_child copies the parent's environment without the preload, sanitizer and tunable variables
 * and appends the caller's entries. It then forks, points the child's standard output and error at
 * two pipes and execs the program. The parent reads both pipes through drain until each reaches
 * end of file, then waits for the child and records its exit status or signal. case_name, library
 * and probe build the test names and file paths that the tests pass in.
 */
#include "child_process.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

extern char** environ;

namespace syshooks_test {
namespace {

// Entries are matched by prefix including the '=', so a variable whose name merely begins with one
// of these names is kept.
bool inherited(const char* entry) {
  for (const char* name :
       {"LD_PRELOAD=", "QV_CHEAP_MEMORY_SANITIZER=", "QV_CHEAP_SANITIZER_THRESHOLD=", "GLIBC_TUNABLES="})
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return false;
  return true;
}

// The pointers point into the strings and stay valid only while those strings live unchanged. The
// trailing null ends the array, as execvpe requires.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads both pipes until the child closes them, so neither can fill up.
void drain(int out_fd, int err_fd, ChildResult& result) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    // A failed poll, such as one cut short by a signal, is retried.
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; i++) {
      // poll ignores a closed pipe's fd of -1, and this test skips it. POLLHUP and POLLERR are
      // read as well, so that end of file is seen.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        // A read of 0 (end of file) or an error closes that pipe; the loop ends once both pipes
        // are closed.
        close(fds[i].fd);
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> args = argv;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; entry++)
    if (inherited(*entry)) environment.emplace_back(*entry);
  environment.insert(environment.end(), env.begin(), env.end());
  // args is a copy because c_strings needs mutable strings.
  std::vector<char*> c_args = c_strings(args), c_env = c_strings(environment);

  int out_pipe[2], err_pipe[2];
  ChildResult result;
  // When a pipe cannot be made, the child is never started and the result keeps exit_code -1.
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // After dup2 the pipe descriptors are closed, so descriptors 1 and 2 are the child's only
    // write ends.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    execvpe(c_args[0], c_args.data(), c_env.data());
    // Reached only when execvpe fails; 127 is the status shells use for a command that could not
    // be run.
    _exit(127);
  }
  // The parent drops its write ends; otherwise drain would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  drain(out_pipe[0], err_pipe[0], result);
  int status = 0;
  // Waiting only after draining means the child is never left blocked on a full pipe while the
  // parent waits.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string case_name(std::initializer_list<const char*> parts) {
  std::string name;
  for (const char* part : parts) {
    if (!name.empty()) name += '_';
    // A null part becomes "unset"; for {"1", " 64"} the result is "1__64".
    for (const char* c = part ? part : "unset"; *c; c++)
      name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  }
  return name;
}

std::string library(const char* name) { return std::string(SYSHOOKS_LIB_DIR) + "/lib" + name + ".so"; }

std::string probe(const char* variant) { return std::string(SYSHOOKS_PROBE_DIR) + "/" + variant; }

}  // namespace syshooks_test
