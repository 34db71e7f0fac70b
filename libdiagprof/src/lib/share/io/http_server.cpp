// The listener's life: start (selector, socket, bind with background retries,
// listen, first workers), stop, abort, its state and status element, and the
// service of one request with the keep-alive rule.
#include "io/http_server.hpp"

#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "io/http_connection.hpp"
#include "io/http_request.hpp"
#include "io/http_response.hpp"
#include "io/http_stream.hpp"
#include "io/servlet.hpp"
#include "io/xml.hpp"

namespace qvprof {

namespace {

const int kLowestPort = 1025;
const int kHighestPort = 65535;

// Sleeps without a timer of its own; a signal only shortens one round.
void sleep_ms(int ms) {
  while (poll(nullptr, 0, ms) < 0 && errno == EINTR) {
  }
}

}  // namespace

HttpServer::HttpServer(Protocol protocol, Servlet* root)
    : Server(protocol, root),
      _mutex(true),
      _interface(),
      _port(0),
      _fd(-1),
      _privilege(1, false),
      _state(-1, "Not started"),
      _selector(),
      _bind_attempt_thread(this),
      _selector_mutex(true),
      _lead_mutex(),
      _lead_changed(),
      _lead_owner(nullptr),
      _serving_since_ms(0),
      _last_served_ms(0),
      _resting_followers(0),
      _worker_thread(this),
      _thread_count(0),
      _idle_thread_count(0),
      _listener_registered(false),
      _receive_timeout_ms(DEFAULT_RECEIVE_TIMEOUT_MS),
      _keep_alive_timeout_ms(DEFAULT_KEEP_ALIVE_TIMEOUT_MS),
      _idle_timeout_ms(POLL_TIMEOUT_MS),
      _bind_retries(BIND_RETRIES),
      _bind_retry_interval_ms(BIND_RETRY_INTERVAL_MS) {
  _selector.reset();
}

HttpServer::~HttpServer() {}

// ---------------------------------------------------------------------------
// Start and bind

void HttpServer::start(const char* interface, int port, const Privilege& privilege, bool retry, Result& result) {
  MutexLocker locker(_mutex);
  if (listening_fd() != -1) {
    result.set(-1, "Already listening on %s:%d", _interface, _port);
    return;
  }
  if (interface == nullptr) interface = "";
  if (strlen(interface) >= INTERFACE_SIZE) {
    result.set(-1, "Interface name longer than %lu characters", INTERFACE_SIZE - 1);
    return;
  }
  snprintf(_interface, INTERFACE_SIZE, "%s", interface);
  _port = port;
  _privilege = privilege;
  start_http(retry, result);
}

void HttpServer::set_state(Result& result, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  _state.vset(code, format, args);
  va_end(args);
  result = _state;
}

void HttpServer::start_http(bool retry, Result& result) {
  if (create_selector()) {
    set_state(result, -1, "Selector creation failed");
    return;
  }
  // Never blocking: a client gone between poll and accept costs nothing.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int error = errno;
    set_state(result, -1, "Creation of a new socket failed (%d: %s)", error, strerror(error));
    return;
  }
  set_listening_fd(fd);
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    int error = errno;
    set_state(result, -1, "Setting the REUSEADDR socket option failed (%d: %s)", error, strerror(error));
    close0();
    return;
  }
  if (bind(retry, result) == Bind::RETRY_LATER) start_bind_attempts();
}

void HttpServer::start_bind_attempts() {
  _bind_attempt_thread.set_log(Log::get());
  if (_bind_attempt_thread.start()) {
    Log::err("Unable to create a bind attempt thread (out of memory?)");
  }
}

HttpServer::Bind HttpServer::bind(bool retry, Result& result) {
  struct sockaddr_in address;
  if (resolve(result, &address)) {
    close0();  // a refused start leaves nothing that looks like a listener
    return Bind::DONE;
  }
  if (::bind(listening_fd(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    if (_port == 0) {
      set_state(result, -1, "Binding to interface %s failed (%d: %s)", _interface, error, strerror(error));
    } else {
      set_state(result, -1, "Binding to interface %s and port %d failed (%d: %s)", _interface, _port, error,
                strerror(error));
    }
    if (retry && _port != 0 && error == EADDRINUSE) {
      result.set(-2, "Port %d is currently in use", _port);
      return Bind::RETRY_LATER;
    }
    close0();
    return Bind::DONE;
  }
  if (listen_and_register(result)) return Bind::DONE;
  start_workers(result);
  if (listening_fd() == -1) return Bind::DONE;
  set_state(result, _port, "Listening for %s connections on %s:%d", _protocol == HTTP ? "HTTP" : "HTTPS", _interface,
            _port);
  return Bind::DONE;
}

// The interface's first IPv4 address and the port; true on failure.
bool HttpServer::resolve(Result& result, struct sockaddr_in* address) {
  struct hostent entry;
  struct hostent* host = nullptr;
  char scratch[1024];
  int error = 0;
  if (gethostbyname_r(_interface, &entry, scratch, sizeof scratch, &host, &error) != 0 || host == nullptr ||
      host->h_addr_list[0] == nullptr) {
    set_state(result, -1, "Unknown interface \"%s\"", _interface);
    Log::err("Unknown interface");
    return true;
  }
  if (host->h_addrtype != AF_INET) {
    set_state(result, -1, "Invalid interface type \"%s\"", _interface);
    Log::err("Invalid interface type");
    return true;
  }
  if (_port != 0 && (_port < kLowestPort || _port > kHighestPort)) {
    set_state(result, -1, "Invalid port address \"%d\"", _port);
    Log::err("Invalid port address.");
    return true;
  }
  memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<unsigned short>(_port));
  memcpy(&address->sin_addr, host->h_addr_list[0], sizeof address->sin_addr);
  return false;
}

// The port the system chose, listen(), and the socket into the selector;
// true on failure (the socket is then closed).
bool HttpServer::listen_and_register(Result& result) {
  int fd = listening_fd();
  if (_port == 0) {
    struct sockaddr_in bound;
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) != 0) {
      int error = errno;
      set_state(result, -1, "Unable to determine the port bound to (%d: %s)", error, strerror(error));
      Log::err("Unable to determine the port bound to.");
      close0();
      return true;
    }
    _port = ntohs(bound.sin_port);
  }
  if (listen(fd, LISTEN_BACKLOG) != 0) {
    int error = errno;
    set_state(result, -1, "Unable to begin listening on %s:%d (%d: %s)", _interface, _port, error, strerror(error));
    Log::err("Unable to begin listening on port.");
    close0();
    return true;
  }
  if (send_command(QVPROF_POLLCMD_ADD_FD, fd)) {
    set_state(result, -1, "Server socket registration with selector failed");
    Log::err("Server socket registration failed.");
    close0();
    return true;
  }
  _listener_registered = true;
  return false;
}

void HttpServer::start_workers(Result& result) {
  if (top_up_workers()) {
    set_state(result, -1, "Unable to start a worker thread (out of memory?)");
    Log::err("Unable to start a worker thread.");
    close0();
  }
}

// Attempt i runs with the retry flag while i is below the retry count, so the
// last attempt gives a final answer.
void HttpServer::BindAttemptThread::run() {
  Log* previous = Log::get();
  if (_log != nullptr) Log::set(_log);
  Result result;
  for (int attempt = 0;; attempt++) {
    bool again;
    {
      MutexLocker locker(_server->_mutex);
      if (_server->listening_fd() == -1) break;  // stopped meanwhile
      again = _server->bind(attempt < _server->_bind_retries, result) == Bind::RETRY_LATER;
    }
    if (!again) {
      if (result.code() >= 0) {
        Log::info("%s.", result.message());
      } else {
        Log::warn("%s.", result.message());
      }
      break;
    }
    sleep_ms(_server->_bind_retry_interval_ms);
  }
  Log::set(previous);
}

// ---------------------------------------------------------------------------
// Stop, abort, state

// The selector owns a registered listening socket: the command wakes the
// poller, which takes the socket out of its table and closes it, and the
// workers then see it gone and end one by one. Whatever the poller has not
// done yet is done here under the selector mutex, so that when this returns
// the descriptor is closed and no table holds its number: a descriptor the
// host opens next may well get it.
int HttpServer::close0() {
  int fd = listening_fd();
  Log::debug("close0():", "closing %d", fd);
  set_listening_fd(-1);
  if (!_listener_registered) {
    // A failed start: this thread holds the only reference. Linux frees the
    // descriptor even when close() is interrupted, so it is never repeated:
    // a second close could hit a descriptor reused meanwhile.
    int closed = fd >= 0 ? ::close(fd) : 0;
    int error = errno;
    if (closed != 0 && error == EINTR) closed = 0;
    (void)send_command(QVPROF_POLLCMD_WAKEUP, -1);
    errno = error;
    return closed;
  }
  _listener_registered = false;
  if (send_command(QVPROF_POLLCMD_DEL_FD, fd)) Log::debug("close0():", "selector wake-up failed");
  MutexLocker locker(_selector_mutex);
  apply_pending_commands();
  return 0;
}

void HttpServer::stop(Result& result) {
  MutexLocker locker(_mutex);
  if (listening_fd() == -1) {
    result.set(-1, "Not listening");
    return;
  }
  if (close0() != 0) {
    int error = errno;
    result.set(-1, "Close failed (%d: %s)", error, strerror(error));
  } else {
    result.set(0);
  }
  _state.set(-1, "Stopped");
}

void HttpServer::state(Result& result) {
  MutexLocker locker(_mutex);
  result = _state;
}

void HttpServer::abort(const char* reason) {
  {
    MutexLocker locker(_mutex);
    if (close0() != 0) {
      int error = errno;
      _state.set(-1, "Closing the server socket after %s also failed (%d: %s)", reason, error, strerror(error));
    } else {
      _state.set(-1, "Stopped since %s", reason);
    }
    Log::err("%s", _state.message());
  }
  leave();
}

void HttpServer::to_xml(Response* response) {
  MutexLocker locker(_mutex);
  Xml element(response, "http-server");
  if (_state.message()[0] != '\0') Xml::leaf(response, "message", _state.message());
  Xml::leaf(response, "interface", _interface);
  Xml::leaf(response, "port", _port);
  Xml::leaf(response, "fd", listening_fd());
  Xml::leaf(response, "thread-count", thread_count());
  Xml::leaf(response, "idle-thread-count", idle_thread_count());
}

int HttpServer::port() {
  MutexLocker locker(_mutex);
  return _port;
}

// ---------------------------------------------------------------------------
// Workers

void HttpServer::WorkerThread::run() { _server->run(); }

void HttpServer::run() {
  while (select() == 0) {
  }
  detach();
}

// One worker turn. The worker polls, and serves the ready connections it
// found itself while it still holds the selector: their kept connections go
// straight back into the table and it polls again, so requests that follow
// one another cost no hand-over between threads. Once a peer makes it wait,
// it has let the selector go (a follower polls now) and serves that
// connection alone until its requests stop following one another.
int HttpServer::select() {
  take_lead();
  for (;;) {
    Batch batch;
    {
      MutexLocker table(_selector_mutex);
      if (select0(batch) < 0) {
        release_lead();
        return -1;
      }
    }
    grow_workers();
    Log::debug("HttpServer::select", "fd ready");
    ConnectionSet set(this);
    for (int i = 0; i < batch.count; i++) {
      HttpConnection* connection = batch.entries[i].connection;
      if (connection == nullptr) connection = open_connection(batch.entries[i].fd);
      if (connection != nullptr) set.add(connection);
    }
    serve_ready(set);
    if (!holds_lead()) {
      serve(set);
      return 0;
    }
    set.hand_back_all();
    __atomic_add_fetch(&_idle_thread_count, 1, __ATOMIC_RELAXED);  // polling again
  }
}

// The object of a connection just accepted; null when its rings cannot be
// had (the client is then told so and the descriptor closed).
HttpConnection* HttpServer::open_connection(int fd) {
  HttpConnection* connection = new HttpConnection(this, fd);
  if (!connection->alloc()) return connection;
  Log::debug("HttpServer::select", "httpstream::alloc failed");
  static const char kFailure[] = "HTTP/1.1 500 Internal Server Error\r\n\r\n";
  connection->begin_request();
  connection->stream()->stream()->write(kFailure, sizeof kFailure - 1);
  delete connection;
  return nullptr;
}

// Serves the members with a request waiting, then waits a moment for the
// next ones: clients that keep their connections usually send the next
// request right after reading the answer, and serving it here saves the way
// through the selector (a pipe write and read, a poll, a wake-up).
void HttpServer::serve(ConnectionSet& set) {
  while (!set.is_empty()) {
    serve_ready(set);
    if (set.is_empty()) return;
    if (listening_fd() == -1) {  // stopped meanwhile: nobody will serve them
      while (!set.is_empty()) set.close(0);
      return;
    }
    if (!set.any_input() && !wait_for_requests(set)) {
      set.hand_back_all();
      return;
    }
  }
}

// One request on each ready member. Serving one may hand the others back
// (its peer made the worker wait), so members are found again each time.
void HttpServer::serve_ready(ConnectionSet& set) {
  HttpConnection* ready[ConnectionSet::CAPACITY];
  int count = 0;
  for (int i = 0; i < set.count(); i++) {
    if (set.is_ready(i)) ready[count++] = set.at(i);
  }
  for (int k = 0; k < count; k++) {
    int i = set.find(ready[k]);
    if (i < 0) continue;
    set.set_ready(i, false);
    bool leading = holds_lead();
    if (leading) begin_serving();
    bool keep = service(ready[k]);
    if (leading && !end_serving()) Log::debug("HttpServer::select", "slow page: another worker polls now");
    i = set.find(ready[k]);
    if (!keep) {
      set.close(i);
    } else {
      ready[k]->last_answer_ms = now_ms();
    }
  }
}

// Waits up to the keep-reading window for any member's next request; false
// when none came (or every worker is busy, when others wait for this one).
// Members quiet for longer than the window go back to the selector.
bool HttpServer::wait_for_requests(ConnectionSet& set) {
  if (saturated()) return false;
  struct pollfd entries[ConnectionSet::CAPACITY];
  for (int i = 0; i < set.count(); i++) entries[i] = {set.at(i)->fd(), POLLIN, 0};
  int n;
  do {
    n = poll(entries, static_cast<nfds_t>(set.count()), KEEP_READING_MS);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  long now = now_ms();
  for (int i = set.count() - 1; i >= 0; i--) {
    if (entries[i].revents != 0) {
      set.set_ready(i, true);
    } else if (now - set.at(i)->last_answer_ms >= KEEP_READING_MS) {
      set.hand_back(i);  // moves the last member here, which was looked at already
    }
  }
  return true;
}

// A kept connection waits in the selector's table for its next request:
// put there at once by the worker that holds the selector, else through the
// pipe. If the selector cannot be told, the connection closes.
void HttpServer::hand_back(HttpConnection* connection) {
  if (holds_lead()) {
    MutexLocker table(_selector_mutex);
    apply_command({QVPROF_POLLCMD_ADD_FD, connection->fd(), connection});
    return;
  }
  if (send_command(QVPROF_POLLCMD_ADD_FD, connection->fd(), connection)) {
    Log::err("selector client socket registration failed");
    delete connection;
  }
}

// ---------------------------------------------------------------------------
// One request

bool HttpServer::service(HttpConnection* connection) {
  Privilege privilege;
  int port;
  {
    MutexLocker locker(_mutex);
    privilege = _privilege;
    port = _port;
  }
  connection->begin_request();
  HttpStream* stream = connection->stream();
  HttpRequest* request = new HttpRequest(this, _protocol, port);
  request->set_unauthenticated_privilege(privilege);
  HttpResponse* response;
  bool keep = false;
  if (request->read(stream)) {
    Log::debug("HttpServer::service", "HttpRequest::read reports failure!");
    response = new HttpResponse(request, stream);
    if (!request->peer_closed()) {
      response->bad_request();
      response->end();
    }
    if (!stream->is_closed()) stream->close();
  } else {
    response = new HttpResponse(request, stream);
    _root->pre_service(request, response);
    _root->service(request, response);
    _root->post_service(request, response);
    if (!stream->is_closed()) response->end();
    keep = keep_or_close(connection, response);
  }
  if ((DebugFlag::get() & DebugFlag::HTTP_CONTENT) != 0) Log::flush();
  delete response;
  delete request;
  return keep;
}

// The response decided whether the connection stays (and said so in its
// header). Everything leaves before the connection may go to another worker.
bool HttpServer::keep_or_close(HttpConnection* connection, HttpResponse* response) {
  HttpStream* stream = connection->stream();
  if (!response->keeps_connection() || stream->is_closed() || stream->flush(-1) < 0 || stream->is_closed()) {
    if (!stream->is_closed()) stream->close();
    return false;
  }
  return true;
}

}  // namespace qvprof
