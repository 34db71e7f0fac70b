// The listener's life: start (selector, socket, bind with background retries,
// listen, first workers), stop, abort, its state and status element.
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
  close_waiting_connections();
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

}  // namespace qvprof
