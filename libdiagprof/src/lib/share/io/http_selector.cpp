// The listener's selector and its leader/follower workers: the worker that
// holds the selector mutex polls the pipe, the listening socket and the idle
// connections, the others wait for the mutex; table changes from other
// threads arrive as 8-byte commands through the pipe.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "io/http_server.hpp"

namespace qvprof {

namespace {

const char kSelect0[] = "HttpServer::select0";
const char kLoopAgain[] = "Selector.wait returned %i. looping around and trying again.";

}  // namespace

// ---------------------------------------------------------------------------
// The table

void HttpServer::Selector::reset() {
  for (int i = 0; i < MAX_FDS; i++) free_at(i);
  _read_end = _write_end = -1;
  count(-used());
  _max_fds = MAX_FDS;
  _scan_from = 1;
}

void HttpServer::Selector::free_at(int pos) {
  _fds[pos].fd = -1;
  _fds[pos].events = 0;
  _fds[pos].revents = 0;
}

void HttpServer::Selector::add_fd(int fd, int listener) {
  int free = -1;
  bool listener_in = false;
  for (int i = 0; i < _max_fds; i++) {
    if (_fds[i].fd == fd) return;
    if (free < 0 && _fds[i].fd < 0) free = i;
    listener_in = listener_in || (listener >= 0 && _fds[i].fd == listener);
  }
  int room = _max_fds - used() - (fd == listener || listener_in ? 0 : 1);
  if (free < 0 || room < 1) {
    if (fd != listener) ::close(fd);
    return;
  }
  _fds[free].fd = fd;
  _fds[free].events = POLLIN;
  _fds[free].revents = 0;
  count(1);
}

void HttpServer::Selector::del_fd(int fd) {
  int pos = 0;
  while (pos < _max_fds && _fds[pos].fd != fd) pos++;
  guarantee(pos < _max_fds);
  if (pos >= _max_fds) return;
  free_at(pos);
  count(-1);
}

// Closes what an earlier start left behind (its pipe and the connections
// that were waiting in its table: nothing else can reach them), then builds
// a fresh table around a new pipe. True on failure.
bool HttpServer::create_selector() {
  MutexLocker locker(_selector_mutex);
  for (int i = 1; i < MAX_FDS; i++) {
    int fd = _selector._fds[i].fd;
    if (fd >= 0 && fd != listening_fd()) ::close(fd);
  }
  if (_selector._read_end >= 0) ::close(_selector._read_end);
  int old_write_end = __atomic_exchange_n(&_selector._write_end, -1, __ATOMIC_ACQ_REL);
  if (old_write_end >= 0) ::close(old_write_end);
  _selector.reset();
  int ends[2];
  if (pipe(ends) != 0) {
    Log::info("Poll::create() pipe failed: errno = %d.", errno);
    return true;
  }
  if (ends[0] < 0 || ends[1] < 0) {
    Log::info("Poll::create() failed pipe[0]=%d pipe[1]=%d", ends[0], ends[1]);
    return true;
  }
  _selector._read_end = ends[0];
  __atomic_store_n(&_selector._write_end, ends[1], __ATOMIC_RELEASE);
  _selector._fds[0].fd = ends[0];
  _selector._fds[0].events = POLLIN;
  _selector.count(1);
  return false;
}

bool HttpServer::send_command(int cmd, int fd) {
  PollCmd command = {cmd, fd};
  int write_end = __atomic_load_n(&_selector._write_end, __ATOMIC_ACQUIRE);
  ssize_t n;
  do {
    n = ::write(write_end, &command, sizeof command);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof command);
}

// ---------------------------------------------------------------------------
// Worker threads

bool HttpServer::start_thread(Thread* thread) {
  if (thread->start()) return true;
  __atomic_add_fetch(&_thread_count, 1, __ATOMIC_RELAXED);
  return false;
}

void HttpServer::leave() {
  __atomic_sub_fetch(&_thread_count, 1, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&_idle_thread_count, 1, __ATOMIC_RELAXED);
}

// Brings the workers up to the minimum; true when a thread could not start.
// Workers still on their way out of an earlier start count, and poll the new
// table like the new ones. The count is claimed atomically instead of under
// the selector mutex: an idle leader holds that mutex until a connection
// arrives, which may be never, and a worker of the earlier start may be that
// leader.
bool HttpServer::top_up_workers() {
  for (int count = thread_count(); count < MIN_THREADS; count = thread_count()) {
    if (!__atomic_compare_exchange_n(&_thread_count, &count, count + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      continue;
    }
    if (_worker_thread.start()) {
      __atomic_sub_fetch(&_thread_count, 1, __ATOMIC_SEQ_CST);
      return true;
    }
  }
  return false;
}

// A worker that saw the socket closed leaves. A start may have followed the
// close and counted this worker before it left; then the worker tops the
// new start's workers up on its way out. (Its decrement and the new start's
// socket are both sequentially consistent, so one of the two sees the other.)
int HttpServer::leave_closed() {
  leave();
  if (__atomic_load_n(&_fd, __ATOMIC_SEQ_CST) != -1 && top_up_workers()) {
    Log::err("Unable to start a worker thread.");
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Selector wait

int HttpServer::select0() {
  __atomic_add_fetch(&_idle_thread_count, 1, __ATOMIC_RELAXED);
  MutexLocker locker(_selector_mutex);
  for (;;) {
    if (listening_fd() == -1) return leave_closed();
    int ready = -1;
    int outcome = poll_once(&ready);
    if (outcome < 0) return -1;
    if (outcome > 0) {
      grow_workers();
      return ready;
    }
  }
}

// 1: `*ready` is a connection to serve; 0: poll again; -1: this thread ends.
int HttpServer::poll_once(int* ready) {
  int n = poll(_selector._fds, MAX_FDS, _idle_timeout_ms);
  if (n == 0) {
    Log::debug(kSelect0, "listening socket timed out");
    if (thread_count() > MIN_THREADS) {
      leave();
      Log::debug(kSelect0, "too many httpserver threads, so we're bailing");
      return -1;
    }
    return 0;
  }
  if (n < 0) {
    Log::debug(kSelect0, kLoopAgain, -1);
    return 0;
  }
  if (_selector._fds[0].revents != 0 && !read_command()) return 0;
  for (int k = 0; k < MAX_FDS - 1; k++) {
    int i = 1 + (_selector._scan_from - 1 + k) % (MAX_FDS - 1);
    struct pollfd& entry = _selector._fds[i];
    if (entry.fd < 0 || entry.revents == 0) continue;
    if ((entry.revents & POLLNVAL) != 0) {  // closed under us: forget it
      _selector.free_at(i);
      _selector.count(-1);
      continue;
    }
    int fd = entry.fd;
    _selector._scan_from = i % (MAX_FDS - 1) + 1;
    _selector.free_at(i);
    _selector.count(-1);
    if (fd != listening_fd()) {
      *ready = fd;
      return 1;
    }
    return accept_connection(ready);
  }
  return 0;
}

// Reads and applies one command; false when the poller is to look again
// from the start (a short read or a wake-up).
bool HttpServer::read_command() {
  PollCmd pollcmd;
  ssize_t n;
  do {
    n = ::read(_selector._read_end, &pollcmd, sizeof pollcmd);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof pollcmd)) {
    Log::debug(kSelect0, kLoopAgain, static_cast<int>(n));
    return false;
  }
  switch (pollcmd.cmd) {
    case QVPROF_POLLCMD_ADD_FD:
      _selector.add_fd(pollcmd.fd, listening_fd());
      return true;
    case QVPROF_POLLCMD_DEL_FD:
      _selector.del_fd(pollcmd.fd);
      return true;
    case QVPROF_POLLCMD_WAKEUP:
      Log::debug(kSelect0, kLoopAgain, static_cast<int>(n));
      return false;
    default:
      Log::info("Poll::wait() bad cmd:%d.", pollcmd.cmd);
      guarantee(pollcmd.cmd == QVPROF_POLLCMD_ADD_FD || pollcmd.cmd == QVPROF_POLLCMD_DEL_FD);
      return false;
  }
}

// Accepts one connection and puts the listening socket back in the table.
// This thread holds the selector mutex, so it changes the table itself
// instead of through the pipe: the next poll already waits for the next
// connection, and the entry kept free for the listening socket is always there.
// 1 with the connection, 0 to poll again.
int HttpServer::accept_connection(int* ready) {
  int listener = listening_fd();
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) {
    int error = errno;
    if (error != EINTR && error != ECONNABORTED) {
      Log::warn("Accept failed (%d: %s)", error, strerror(error));
    }
  }
  _selector.add_fd(listener, listener);
  if (fd < 0) return 0;
  prepare_connection(fd);
  *ready = fd;
  return 1;
}

// Small responses leave at once instead of waiting for the peer's delayed
// acknowledgement, and a peer that stops sending, or stops reading, costs a
// worker only until the timeout: a send that times out turns into the
// bounded EWOULDBLOCK retries of FdStream::write instead of blocking for ever.
void HttpServer::prepare_connection(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  int ms = receive_timeout_ms();
  if (ms > 0) {
    struct timeval timeout;
    timeout.tv_sec = ms / 1000;
    timeout.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
}

// The last idle worker is taking a connection: one more keeps the selector
// polled, up to the maximum.
void HttpServer::grow_workers() {
  long idle = __atomic_sub_fetch(&_idle_thread_count, 1, __ATOMIC_RELAXED);
  if (idle != 0 || thread_count() > MAX_THREADS - 1) return;
  if (start_thread(&_worker_thread)) {
    Log::err("Unable to start another worker thread when none were idle (out of memory?)");
  }
}

}  // namespace qvprof
