// A worker's turn: the lead, the connections it found ready served one
// after another, the way back to the selector, and the service of one
// request with the keep-alive rule.
#include "io/http_connection.hpp"
#include "io/http_request.hpp"
#include "io/http_response.hpp"
#include "io/http_server.hpp"
#include "io/http_stream.hpp"
#include "io/servlet.hpp"

namespace qvprof {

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
// or a page of its runs too long, another worker leads; this one finishes
// that request and hands what it holds back through the pipe, so the
// connections gather again at the one worker that polls.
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
    if (!holds_lead()) return 0;  // what is left goes back through the pipe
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

// One request on each member (the poll found them all ready). Serving one
// may hand the others back (its peer made the worker wait), so members are
// found again each time.
void HttpServer::serve_ready(ConnectionSet& set) {
  HttpConnection* ready[ConnectionSet::CAPACITY];
  int count = set.count();
  for (int i = 0; i < count; i++) ready[i] = set.at(i);
  for (int k = 0; k < count; k++) {
    if (set.find(ready[k]) < 0) continue;
    bool leading = holds_lead();
    if (leading) begin_serving();
    bool keep = service(ready[k]);
    bool lost = leading && !end_serving();
    if (!keep) set.close(set.find(ready[k]));
    if (lost) {  // another worker polls now, and serves the rest
      Log::debug("HttpServer::select", "slow page: another worker polls now");
      return;
    }
  }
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
