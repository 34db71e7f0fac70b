// The listener's selector and its leader/follower workers: the worker that
// holds the selector mutex polls the pipe, the listening socket and the idle
// connections, the others wait for the mutex; table changes from other
// threads arrive as commands through the pipe. A connection keeps its object
// (stream and rings) wherever it goes: in the table, in the pipe, in a
// worker's set.
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "io/http_connection.hpp"
#include "io/http_server.hpp"

namespace qvprof {

namespace {

const char kSelect0[] = "HttpServer::select0";
const char kLoopAgain[] = "Selector.wait returned %i. looping around and trying again.";

// Whether this worker holds the lead, and the address that names it as the
// holder.
__thread bool t_leads __attribute__((tls_model("initial-exec"))) = false;
__thread char t_lead_token __attribute__((tls_model("initial-exec")));

}  // namespace

// ---------------------------------------------------------------------------
// The table

long HttpServer::now_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

void HttpServer::Selector::reset() {
  for (int i = 0; i < MAX_FDS; i++) put(i, -1, nullptr, 0);
  _read_end = _write_end = _listener = -1;
  count(-used());
  _max_fds = MAX_FDS;
  _scan_from = 1;
}

void HttpServer::Selector::put(int pos, int fd, HttpConnection* connection, long now_ms) {
  _fds[pos].fd = fd;
  _connections[pos] = connection;
  _fds[pos].events = fd >= 0 ? POLLIN : 0;
  _fds[pos].revents = 0;
  _since_ms[pos] = now_ms;
}

int HttpServer::Selector::find(int fd) const {
  for (int i = 0; i < _max_fds; i++) {
    if (_fds[i].fd == fd) return i;
  }
  return -1;
}

// What an earlier start left behind is this table's alone: the connections
// that waited in it, those still on their way back through the pipe, the
// pipe itself. (close0 has taken the listening socket out already.)
void HttpServer::Selector::close_entries() {
  PollCmd pending;
  while (_read_end >= 0 && ::read(_read_end, &pending, sizeof pending) == static_cast<ssize_t>(sizeof pending)) {
    if (pending.cmd != QVPROF_POLLCMD_ADD_FD) continue;
    if (pending.connection != nullptr) {
      delete pending.connection;
    } else if (pending.fd >= 0) {
      ::close(pending.fd);
    }
  }
  for (int i = 1; i < _max_fds; i++) {
    if (_fds[i].fd >= 0) discard(i);
  }
  if (_read_end >= 0) ::close(_read_end);
  int old_write_end = __atomic_exchange_n(&_write_end, -1, __ATOMIC_ACQ_REL);
  if (old_write_end >= 0) ::close(old_write_end);
}

// The read end never blocks, so leftovers can be drained at the next start.
bool HttpServer::Selector::open() {
  close_entries();
  reset();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    Log::info("Poll::create() pipe failed: errno = %d.", errno);
    return true;
  }
  if (ends[0] < 0 || ends[1] < 0) {
    Log::info("Poll::create() failed pipe[0]=%d pipe[1]=%d", ends[0], ends[1]);
    return true;
  }
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  _read_end = ends[0];
  __atomic_store_n(&_write_end, ends[1], __ATOMIC_RELEASE);
  put(0, ends[0], nullptr, 0);
  count(1);
  return false;
}

void HttpServer::Selector::add_listener(int fd) {
  _listener = fd;
  if (find(fd) >= 0) return;
  put(find(-1), fd, nullptr, 0);
  count(1);
}

void HttpServer::Selector::drop_listener() {
  if (_listener < 0) return;
  int pos = find(_listener);
  if (pos > 0) ::close(take(pos));
  _listener = -1;
}

// Room for connections: every entry but the pipe's and the listening
// socket's, whether or not it is in the table just now.
bool HttpServer::Selector::is_full() const {
  int waiting = used() - 1 - (_listener >= 0 && find(_listener) >= 0 ? 1 : 0);
  return waiting >= _max_fds - 2;
}

void HttpServer::Selector::add_connection(HttpConnection* connection, long now_ms) {
  int fd = connection->fd();
  if (is_full()) {
    int oldest = -1;
    for (int i = 1; i < _max_fds; i++) {
      if (_fds[i].fd < 0 || _fds[i].fd == _listener) continue;
      if (oldest < 0 || _since_ms[i] < _since_ms[oldest]) oldest = i;
    }
    discard(oldest);
  }
  put(find(-1), fd, connection, now_ms);
  count(1);
}

// The sender keeps the descriptor; a connection object that held it goes.
void HttpServer::Selector::remove(int fd) {
  int pos = find(fd);
  if (pos <= 0) return;
  HttpConnection* connection = _connections[pos];
  take(pos);
  if (connection == nullptr) return;
  connection->forget();
  delete connection;
}

int HttpServer::Selector::take(int pos) {
  int fd = _fds[pos].fd;
  put(pos, -1, nullptr, 0);
  count(-1);
  return fd;
}

void HttpServer::Selector::discard(int pos) {
  HttpConnection* connection = _connections[pos];
  int fd = take(pos);
  if (connection != nullptr) {
    delete connection;
  } else {
    ::close(fd);
  }
}

void HttpServer::Selector::discard_connections() {
  for (int i = 1; i < _max_fds; i++) {
    if (_fds[i].fd >= 0 && _fds[i].fd != _listener) discard(i);
  }
}

bool HttpServer::Selector::add_fresh(int fd, long now_ms) {
  if (is_full()) return false;
  put(find(-1), fd, nullptr, now_ms);
  count(1);
  return true;
}

long HttpServer::Selector::close_idle(long now_ms, long idle_ms, long fresh_ms, long longest) {
  long next = longest;
  for (int i = 1; i < _max_fds; i++) {
    if (_fds[i].fd < 0 || _fds[i].fd == _listener) continue;
    long left = _since_ms[i] + (_connections[i] != nullptr ? idle_ms : fresh_ms) - now_ms;
    if (left <= 0) {
      discard(i);
    } else if (left < next) {
      next = left;
    }
  }
  return next;
}

bool HttpServer::Selector::invariant() const {
  int in_use = 0;
  int listeners = 0;
  for (int i = 0; i < _max_fds; i++) {
    if (_fds[i].fd < 0) continue;
    in_use++;
    if (_fds[i].fd == _listener) listeners++;
  }
  bool pipe_first = _read_end < 0 || _fds[0].fd == _read_end;
  return in_use == used() && listeners <= 1 && pipe_first && in_use - listeners <= _max_fds - 1;
}

// Closes what an earlier start left behind, then builds a fresh table
// around a new pipe. True on failure.
bool HttpServer::create_selector() {
  MutexLocker locker(_selector_mutex);
  return _selector.open();
}

// True on failure. One write of a few bytes is atomic on a pipe.
bool HttpServer::send_command(int cmd, int fd, HttpConnection* connection) {
  PollCmd command = {cmd, fd, connection};
  ssize_t n;
  do {
    n = ::write(_selector.write_end(), &command, sizeof command);
  } while (n < 0 && errno == EINTR);
  return n != static_cast<ssize_t>(sizeof command);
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
  if (listening_fd() == -1) close_waiting_connections();  // what was handed back since the stop
  leave();
  if (__atomic_load_n(&_fd, __ATOMIC_SEQ_CST) != -1 && top_up_workers()) {
    Log::err("Unable to start a worker thread.");
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Selector wait

// Waits while another worker leads; takes the lead when it is free or when
// its holder has been inside one page for too long (the holder learns so
// when the page returns). While pages are being served, waiting workers
// look again every SLOW_PAGE_MS; once the console has been quiet for a
// while they rest until the holder begins the next page, so an idle host
// sees no wake-ups from them.
void HttpServer::take_lead() {
  __atomic_add_fetch(&_idle_thread_count, 1, __ATOMIC_RELAXED);
  std::unique_lock<std::mutex> lock(_lead_mutex);
  while (_lead_owner != nullptr && !lead_is_stuck()) {
    if (_serving_since_ms == 0 && now_ms() - _last_served_ms >= QUIET_LEAD_MS) {
      _resting_followers++;
      _lead_changed.wait(lock);
      _resting_followers--;
    } else {
      _lead_changed.wait_for(lock, std::chrono::milliseconds(SLOW_PAGE_MS));
    }
  }
  _lead_owner = &t_lead_token;
  _serving_since_ms = 0;
  t_leads = true;
}

bool HttpServer::lead_is_stuck() const {
  return _serving_since_ms != 0 && now_ms() - _serving_since_ms >= SLOW_PAGE_MS;
}

void HttpServer::release_lead() {
  t_leads = false;
  {
    std::lock_guard<std::mutex> lock(_lead_mutex);
    if (_lead_owner != &t_lead_token) return;  // taken over already
    _lead_owner = nullptr;
    _serving_since_ms = 0;
  }
  _lead_changed.notify_all();
}

bool HttpServer::holds_lead() const { return t_leads; }

void HttpServer::begin_serving() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(_lead_mutex);
    _serving_since_ms = now_ms();
    wake = _resting_followers > 0;
  }
  if (wake) _lead_changed.notify_all();  // to watch this page's time
}

bool HttpServer::end_serving() {
  std::lock_guard<std::mutex> lock(_lead_mutex);
  if (_lead_owner != &t_lead_token) {
    t_leads = false;
    return false;
  }
  _serving_since_ms = 0;
  _last_served_ms = now_ms();
  return true;
}

int HttpServer::select0(Batch& batch) {
  for (;;) {
    int outcome = listening_fd() == -1 ? leave_closed() : poll_once(batch);
    if (outcome != 0) return outcome > 0 ? batch.count : -1;
  }
}

// 1: `batch` holds connections to serve; 0: poll again; -1: this thread
// ends. Kept connections that waited too long are closed before each poll,
// and the poll ends in time for the next one to expire. A connection that
// came back with bytes of its next request already in its ring is ready
// whatever the socket says.
int HttpServer::poll_once(Batch& batch) {
  long start = now_ms();
  long fresh_ms = receive_timeout_ms() > 0 ? receive_timeout_ms() : keep_alive_timeout_ms();
  long timeout = _selector.close_idle(start, keep_alive_timeout_ms(), fresh_ms, _idle_timeout_ms);
  for (int i = 1; i < MAX_FDS; i++) {
    HttpConnection* connection = _selector.connection_at(i);
    if (connection != nullptr && connection->has_input()) timeout = 0;
  }
  int n = poll(_selector.fds(), MAX_FDS, static_cast<int>(timeout));
  if (n == 0 && timeout == 0) n = 1;
  if (n == 0) {
    if (now_ms() - start < _idle_timeout_ms) return 0;  // a kept connection's time is up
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
  if (_selector.fds()[0].revents != 0 && !read_command()) return 0;
  guarantee(_selector.invariant());
  batch.count = 0;
  take_ready(batch);
  return batch.count > 0 ? 1 : 0;
}

// The scan begins where the last turn's ended and stays fixed for the whole
// turn, so every entry ready now is taken now: one passed over would wait a
// whole turn, or many, while its neighbours were served.
int ready_entries(const struct pollfd* fds, const bool* buffered, int entries, int* scan_from, int* positions) {
  const int slots = entries - 1;  // entry 0 is the pipe's
  const int first = *scan_from;
  int count = 0;
  for (int k = 0; k < slots; k++) {
    int i = 1 + (first - 1 + k) % slots;
    if (fds[i].fd < 0 || (fds[i].revents == 0 && !buffered[i])) continue;
    positions[count++] = i;
    *scan_from = i % slots + 1;
  }
  return count;
}

// Every ready entry goes to this worker, which serves them one after the
// other without sleeping in between; whichever of them would make it wait
// hands the rest back first.
void HttpServer::take_ready(Batch& batch) {
  bool buffered[MAX_FDS];
  for (int i = 0; i < MAX_FDS; i++) {
    HttpConnection* connection = _selector.connection_at(i);
    buffered[i] = connection != nullptr && connection->has_input();
  }
  int positions[MAX_FDS];
  int count = ready_entries(_selector.fds(), buffered, MAX_FDS, &_selector._scan_from, positions);
  for (int n = 0; n < count; n++) {
    int i = positions[n];
    HttpConnection* connection = _selector.connection_at(i);
    if ((_selector.fds()[i].revents & POLLNVAL) != 0) {  // closed under us: forget it
      _selector.take(i);
      if (connection != nullptr) connection->forget();
      delete connection;
      continue;
    }
    int fd = _selector.take(i);
    if (fd == _selector.listener()) {
      accept_connection(batch);
    } else {
      batch.entries[batch.count++] = {fd, connection};
    }
  }
}

// Reads and applies one command; false when the poller is to look again
// from the start (a short read or a wake-up).
bool HttpServer::read_command() {
  PollCmd pollcmd;
  ssize_t n;
  do {
    n = ::read(_selector.read_end(), &pollcmd, sizeof pollcmd);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof pollcmd)) {
    Log::debug(kSelect0, kLoopAgain, static_cast<int>(n));
    return false;
  }
  apply_command(pollcmd);
  return pollcmd.cmd != QVPROF_POLLCMD_WAKEUP;
}

void HttpServer::apply_command(const PollCmd& pollcmd) {
  switch (pollcmd.cmd) {
    case QVPROF_POLLCMD_ADD_FD:
      if (pollcmd.connection == nullptr) {
        if (pollcmd.fd == listening_fd()) {
          _selector.add_listener(pollcmd.fd);
        } else if (pollcmd.fd >= 0) {
          ::close(pollcmd.fd);  // a listening socket that was stopped before it got here
        }
      } else if (listening_fd() == -1) {
        delete pollcmd.connection;  // handed back after the stop: nobody serves it now
      } else {
        _selector.add_connection(pollcmd.connection, now_ms());
      }
      return;
    case QVPROF_POLLCMD_DEL_FD:
      if (pollcmd.fd == _selector.listener()) {
        _selector.drop_listener();
      } else {
        _selector.remove(pollcmd.fd);
      }
      return;
    case QVPROF_POLLCMD_WAKEUP:
      Log::debug(kSelect0, kLoopAgain, static_cast<int>(sizeof pollcmd));
      return;
    default:
      Log::info("Poll::wait() bad cmd:%d.", pollcmd.cmd);
      guarantee(pollcmd.cmd == QVPROF_POLLCMD_ADD_FD || pollcmd.cmd == QVPROF_POLLCMD_DEL_FD);
  }
}

void HttpServer::close_waiting_connections() {
  apply_pending_commands();  // with no listener, a connection handed back is closed
  _selector.discard_connections();
}

// Applies the commands waiting in the pipe, as the poller would; for a
// thread that holds the selector mutex without polling.
void HttpServer::apply_pending_commands() {
  PollCmd pollcmd;
  while (::read(_selector.read_end(), &pollcmd, sizeof pollcmd) == static_cast<ssize_t>(sizeof pollcmd)) {
    apply_command(pollcmd);
  }
}

// Accepts one connection and puts the listening socket back in the table.
// This thread holds the selector mutex, so it changes the table itself
// instead of through the pipe: the next poll already waits for the next
// connection. The listening socket never blocks, so a connection that went
// away between poll and accept costs nothing. The worker that serves the
// first request makes the connection's object.
void HttpServer::accept_connection(Batch& batch) {
  int listener = _selector.listener();
  int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error != EINTR && error != ECONNABORTED && error != EAGAIN) {
      Log::warn("Accept failed (%d: %s)", error, strerror(error));
    }
  }
  _selector.add_listener(listener);
  if (fd < 0) return;
  prepare_connection(fd);
  // Its request has seldom arrived yet: the table watches for it, unless
  // the table is full, when the worker waits for it instead.
  if (!_selector.add_fresh(fd, now_ms())) batch.entries[batch.count++] = {fd, nullptr};
}

// Small responses leave at once instead of waiting for the peer's delayed
// acknowledgement. The socket never blocks: how long a worker waits for its
// peer is the connection's wait policy (see service()).
void HttpServer::prepare_connection(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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
