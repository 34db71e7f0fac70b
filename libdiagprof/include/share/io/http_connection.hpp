// One client connection of the HTTP server, made when it is accepted and
// freed when it closes: the descriptor, its connection stream with both
// rings, and how long a worker may wait for the peer. A kept connection
// travels whole between the selector and the workers, so bytes a client sent
// ahead (pipelined requests) stay in its input ring and are served next.
//
// A worker holds the connections it serves in a ConnectionSet; before it
// would block on one member (a slow or silent peer), it hands the others
// back to the selector (and a worker that still holds the selector lets it
// go), so one client can never hold up another.
#pragma once

#include "io/http_stream.hpp"
#include "io/stream.hpp"

namespace qvprof QVPROF_API {

class HttpServer;
class ConnectionSet;

class HttpConnection {
 public:
  HttpConnection(HttpServer* server, int fd);
  // Closes the descriptor unless it is closed already or was forgotten.
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Allocates the rings; true on failure.
  [[nodiscard]] bool alloc();
  // The descriptor was closed elsewhere: drop it without closing.
  void forget();

  int fd() const { return _socket->fd(); }
  HttpStream* stream() { return &_stream; }
  bool is_closed() const { return _stream.is_closed(); }
  // Bytes of the next request are in the input ring already.
  bool has_input() const { return !_stream.input().is_empty(); }
  // A request's header and body must arrive within the receive timeout
  // counted from here.
  void begin_request() { _wait.begin_request(); }
  void join(ConnectionSet* set) { _wait.set_owner(set); }

 private:
  // How long a worker waits for this connection's peer: a request's header
  // and body must arrive within the receive timeout counted from the
  // request's start (not per read), and a send blocked for as long gives
  // up. While every worker is busy, both give up after a short grace
  // instead. Before the first wait of a read or send, the other members of
  // the worker's set go back to the selector.
  class Wait : public FdStream::Wait {
   public:
    Wait(const HttpServer* server, HttpConnection* connection)
        : _server(server), _connection(connection), _owner(nullptr), _request_start(0) {}
    void begin_request();
    void set_owner(ConnectionSet* owner) { _owner = owner; }
    long remaining_ms(bool sending, long waited) override;

   private:
    const HttpServer* _server;
    HttpConnection* _connection;
    ConnectionSet* _owner;
    long _request_start;
  };

  FdStream* _socket;  // owned by the stream
  HttpStream _stream;
  Wait _wait;
};

// The connections one worker serves, at most as many as the selector's
// table holds. Lives on the worker's stack for one turn.
class ConnectionSet {
 public:
  static constexpr int CAPACITY = 8;

  explicit ConnectionSet(HttpServer* server) : _server(server), _count(0) {}
  // Whatever is still in the set goes back to the selector.
  ~ConnectionSet() { hand_back_all(); }
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  void add(HttpConnection* connection);
  // Closes and frees a member.
  void close(int i);
  // Gives a member back to the selector.
  void hand_back(int i);
  void hand_back_all();
  // The worker is about to wait for `waiting`'s peer: every other member
  // goes back to the selector, and a worker that polled lets the selector go.
  void before_waiting(const HttpConnection* waiting);
  int find(const HttpConnection* connection) const;

  int count() const { return _count; }
  bool is_empty() const { return _count == 0; }
  HttpConnection* at(int i) const { return _members[i]; }

 private:
  void remove(int i);

  HttpServer* _server;
  int _count;
  HttpConnection* _members[CAPACITY];
};

}  // namespace QVPROF_API
