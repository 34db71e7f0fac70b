// A client connection with its rings, and the set of connections one worker
// serves in a turn.
#include "io/http_connection.hpp"

#include <limits.h>

#include "io/http_server.hpp"

namespace qvprof {

// Input starts at 1024 bytes. The wait object is attached to the socket, so blocking reads and
// writes ask remaining_ms for how long they may wait.
HttpConnection::HttpConnection(HttpServer* server, int fd)
    : _socket(new FdStream(fd)),
      _stream(_socket, 1024, HttpStream::INITIAL_OUTPUT_SIZE, HttpStream::getNodraMaxResponseSizeBytes(), server),
      _wait(server, this) {
  _socket->set_wait(&_wait);
}

HttpConnection::~HttpConnection() {
  // A socket already closed is not closed a second time.
  if (!_socket->is_closed()) _socket->close();
}

bool HttpConnection::alloc() { return _stream.alloc(); }

void HttpConnection::forget() { _socket->forget(); }

void HttpConnection::Wait::begin_request() { _request_start = HttpServer::now_ms(); }

long HttpConnection::Wait::remaining_ms(bool sending, long waited) {
  // On the first wait of a call, the owning set releases the connection's companions before this
  // one blocks.
  if (waited == 0 && _owner != nullptr) _owner->before_waiting(_connection);
  long timeout = _server->receive_timeout_ms();
  // A receive is timed from the start of the request, and a send from the waiting so far. For
  // example, with a 5000 ms timeout and a request that began 1200 ms ago, 3800 ms remain.
  long spent = sending ? waited : HttpServer::now_ms() - _request_start;
  long left = timeout > 0 ? timeout - spent : LONG_MAX;  // 0: no limit of its own
  if (_server->saturated()) {
    // On a saturated server, the grace period caps the wait; the result may be zero or negative.
    long grace = HttpServer::BUSY_GRACE_MS - spent;
    if (grace < left) left = grace;
  }
  return left;
}

// ---------------------------------------------------------------------------
// ConnectionSet

void ConnectionSet::add(HttpConnection* connection) {
  // Exceeding CAPACITY aborts the process.
  guarantee(_count < CAPACITY);
  connection->join(this);
  _members[_count++] = connection;
}

void ConnectionSet::remove(int i) {
  _members[i]->join(nullptr);
  _count--;
  // The last member moves into slot i, so order is not kept, and loops that remove members must
  // run downward.
  _members[i] = _members[_count];
}

void ConnectionSet::close(int i) {
  HttpConnection* connection = _members[i];
  remove(i);
  // The connection is destroyed after it leaves the set.
  delete connection;
}

void ConnectionSet::hand_back(int i) {
  HttpConnection* connection = _members[i];
  remove(i);
  _server->hand_back(connection);
}

void ConnectionSet::hand_back_all() {
  while (_count > 0) hand_back(_count - 1);
}

// The lead goes first, so the others travel through the pipe to whoever
// polls next.
void ConnectionSet::before_waiting(const HttpConnection* waiting) {
  if (_server->holds_lead()) _server->release_lead();
  // Runs downward because remove moves the last member into the freed slot.
  for (int i = _count - 1; i >= 0; i--) {
    if (_members[i] != waiting) hand_back(i);
  }
}

int ConnectionSet::find(const HttpConnection* connection) const {
  for (int i = 0; i < _count; i++) {
    if (_members[i] == connection) return i;
  }
  // -1 when the connection is not a member.
  return -1;
}

}  // namespace qvprof
