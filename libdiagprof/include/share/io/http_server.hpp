// A small multi-threaded HTTP/1.x listener: one IPv4 interface and port, a
// poll selector shared by 2 to 8 leader/follower workers on host stacks, one
// request per turn handed to the root servlet, keep-alive back to the selector.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <condition_variable>
#include <mutex>

#include "io/privilege.hpp"
#include "io/server.hpp"

namespace qvprof QVPROF_API {

class ConnectionSet;
class HttpConnection;
class HttpRequest;
class HttpResponse;
class HttpStream;

// Commands sent through the selector's pipe: command, descriptor and, for a
// kept connection, the connection object that travels with it.
enum PollCommand {
  QVPROF_POLLCMD_ADD_FD = 1,  // put the descriptor in the first free entry
  QVPROF_POLLCMD_DEL_FD = 2,  // free the entry that holds the descriptor
  QVPROF_POLLCMD_WAKEUP = 3,  // no change; the poller looks at the listening socket again
};

// The entries a poller serves after one poll, in the order it serves them:
// every entry past the pipe's (entry 0) that the poll found ready or that
// holds input already read (`buffered`), each once, beginning at
// `*scan_from`; `*scan_from` then points past the last one, so that busy
// entries early in the table cannot keep the later ones waiting. Returns how
// many positions were written.
int ready_entries(const struct pollfd* fds, const bool* buffered, int entries, int* scan_from, int* positions);

class HttpServer : public Server {
 public:
  static constexpr int MAX_FDS = 8;
  static constexpr int MIN_THREADS = 2;
  static constexpr int MAX_THREADS = 8;
  static constexpr int POLL_TIMEOUT_MS = 3000;
  static constexpr int LISTEN_BACKLOG = 256;
  // An interface name with its terminator; the console's address has the
  // same size, and a longer name is refused, never cut.
  static constexpr unsigned long INTERFACE_SIZE = 128;
  static constexpr int BIND_RETRIES = 30;
  static constexpr int BIND_RETRY_INTERVAL_MS = 1000;
  // A request's header and body must arrive within this time, and a send
  // that makes no progress for as long ends the connection.
  static constexpr int DEFAULT_RECEIVE_TIMEOUT_MS = 5000;
  // A kept connection is closed after waiting this long for its next request.
  static constexpr int DEFAULT_KEEP_ALIVE_TIMEOUT_MS = 15000;
  // While every worker is busy, a request still arriving or a send still
  // blocked after this long gives its worker up, so that one is free soon.
  static constexpr long BUSY_GRACE_MS = 250;
  // A worker that polled serves what it found itself; once one page has
  // run this long, a waiting worker takes over the polling.
  static constexpr long SLOW_PAGE_MS = 20;
  // After this long without a page, waiting workers stop watching the time.
  static constexpr long QUIET_LEAD_MS = 1000;

  // All workers share one of these; its run() is the server's run().
  class WorkerThread : public Thread {
   public:
    explicit WorkerThread(HttpServer* server) : _server(server) {}
    void run() override;

   private:
    HttpServer* _server;
  };

  // Retries a busy port in the background, logging to the log it carries.
  class BindAttemptThread : public Thread {
   public:
    explicit BindAttemptThread(HttpServer* server) : _server(server), _log(nullptr) {}
    void run() override;
    void set_log(Log* log) { _log = log; }

   private:
    HttpServer* _server;
    Log* _log;
  };

  HttpServer(Protocol protocol, Servlet* root);
  // Meant for a stopped server: destroys the two mutexes only.
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The "http-server" element: message, interface, port, fd, thread counts.
  void to_xml(Response* response) override;
  // Port 0 asks the system for a free port. With `retry`, a busy port gives
  // (-2, "Port %d is currently in use") and is retried in the background.
  virtual void start(const char* interface, int port, const Privilege& privilege, bool retry, Result& result);
  // One worker turn (despite its name it serves, not only selects): waits
  // for ready connections and serves their requests for as long as they
  // follow one another; -1 when the worker is to end, else 0.
  virtual int select();

  void stop(Result& result);
  void state(Result& result);
  // Closes the listening socket after a failure the workers cannot recover
  // from, and the calling worker ends; never called by a worker that holds
  // the selector. Kept for hosts that stop a server that way.
  void abort(const char* reason);
  // Runs select() until it asks the thread to end, then detach().
  void run();

  // Host and test settings; take effect for the next request or start. A
  // receive timeout of 0 sets no limit (but a busy server's grace).
  void set_receive_timeout_ms(int ms) { __atomic_store_n(&_receive_timeout_ms, ms, __ATOMIC_RELAXED); }
  int receive_timeout_ms() const { return __atomic_load_n(&_receive_timeout_ms, __ATOMIC_RELAXED); }
  void set_keep_alive_timeout_ms(int ms) { __atomic_store_n(&_keep_alive_timeout_ms, ms, __ATOMIC_RELAXED); }
  int keep_alive_timeout_ms() const { return __atomic_load_n(&_keep_alive_timeout_ms, __ATOMIC_RELAXED); }
  // How long the poller waits before an extra worker may end.
  void set_idle_timeout_ms(int ms) { _idle_timeout_ms = ms; }
  void set_bind_retry(int retries, int interval_ms) {
    _bind_retries = retries;
    _bind_retry_interval_ms = interval_ms;
  }

  // Snapshots for the host and tests.
  int port();
  int fd() const { return listening_fd(); }
  int thread_count() const { return __atomic_load_n(&_thread_count, __ATOMIC_SEQ_CST); }
  // Entries of the selector in use: the pipe, the listening socket (unless
  // a worker is accepting on it) and the connections waiting for a request.
  int selector_entries() const { return _selector.used(); }
  long idle_thread_count() const { return __atomic_load_n(&_idle_thread_count, __ATOMIC_RELAXED); }
  // Every worker there may be is busy: nobody polls for the next client.
  bool saturated() const { return idle_thread_count() <= 0 && thread_count() >= MAX_THREADS; }
  // Milliseconds of a clock that never steps.
  static long now_ms();

 private:
  friend class ConnectionSet;

  // The poll table and its command pipe. Entry 0 is the pipe's read end; the
  // listening socket and the connections waiting for their next request
  // take the others, and one entry always stays free for the listening socket
  // while a worker accepts on it. Only the holder of the selector mutex calls
  // these; other threads send commands through the pipe.
  class Selector {
   public:
    void reset();
    // Closes what the table and the pipe still hold, then opens a new pipe;
    // true on failure.
    bool open();
    // The listening socket's entry (it owns the socket from now on).
    void add_listener(int fd);
    // Takes the listening socket out and closes it; a socket already out
    // (a worker accepting on it) is closed by that worker.
    void drop_listener();
    // A connection waiting for its next request (the table owns it now).
    // With the table full, the connection that has waited longest is
    // closed to make room.
    void add_connection(HttpConnection* connection, long now_ms);
    // A connection just accepted, before its first request (no object
    // yet); false when the table has no free room for it.
    [[nodiscard]] bool add_fresh(int fd, long now_ms);
    void remove(int fd);
    // Frees the entry; the caller owns its descriptor and connection now.
    int take(int pos);
    HttpConnection* connection_at(int pos) const { return _connections[pos]; }
    // Frees the entry and closes what it held.
    void discard(int pos);
    // Closes every connection waiting in the table, kept or just accepted;
    // the pipe and the listening socket stay.
    void discard_connections();
    // Closes kept connections that waited longer than `idle_ms` and fresh
    // ones that sent nothing for `fresh_ms`; the time until the next one
    // expires (or `longest`).
    long close_idle(long now_ms, long idle_ms, long fresh_ms, long longest);
    // One consistency check over the table: the count matches the used
    // entries, entry 0 is the pipe, the listener is in at most one entry.
    bool invariant() const;

    struct pollfd* fds() {
      return _fds;
    }
    int listener() const { return _listener; }
    int read_end() const { return _read_end; }
    int write_end() const { return __atomic_load_n(&_write_end, __ATOMIC_ACQUIRE); }
    int used() const { return __atomic_load_n(&_used_fds, __ATOMIC_RELAXED); }
    // Where the next scan for a ready entry begins, so that busy connections
    // early in the table cannot keep the later ones (and the listening
    // socket) waiting.
    int _scan_from;

   private:
    int find(int fd) const;
    // No room for another connection.
    bool is_full() const;
    void put(int pos, int fd, HttpConnection* connection, long now_ms);
    void count(int change) { __atomic_add_fetch(&_used_fds, change, __ATOMIC_RELAXED); }
    void close_entries();

    struct pollfd _fds[MAX_FDS];
    HttpConnection* _connections[MAX_FDS];  // null for the pipe and the listener
    long _since_ms[MAX_FDS];                // when a connection entered the table
    int _read_end;
    int _write_end;
    int _used_fds;
    int _max_fds;
    int _listener;
  };
  struct PollCmd {
    int cmd;
    int fd;
    HttpConnection* connection;
  };
  // What one poll found ready: a connection that waited in the table, or a
  // descriptor just accepted (no connection object yet).
  struct Ready {
    int fd;
    HttpConnection* connection;
  };
  struct Batch {
    int count = 0;
    Ready entries[MAX_FDS];
  };

  int listening_fd() const { return __atomic_load_n(&_fd, __ATOMIC_ACQUIRE); }
  void set_listening_fd(int fd) { __atomic_store_n(&_fd, fd, __ATOMIC_SEQ_CST); }

  // Results: true means failure, except where a name says otherwise.
  enum class Bind { DONE, RETRY_LATER };

  // Start, bind, state.
  void start_http(bool retry, Result& result);
  // RETRY_LATER for a busy port with retry on; else the state says how it went.
  [[nodiscard]] Bind bind(bool retry, Result& result);
  [[nodiscard]] bool resolve(Result& result, struct sockaddr_in* address);
  [[nodiscard]] bool listen_and_register(Result& result);
  void start_workers(Result& result);
  void start_bind_attempts();
  void set_state(Result& result, int code, const char* format, ...) QVPROF_PRINTF(4, 5);
  int close0();

  // Selector: poll, commands, accept, worker count.
  [[nodiscard]] bool create_selector();
  [[nodiscard]] bool send_command(int cmd, int fd, HttpConnection* connection = nullptr);
  // Polls until connections are ready (the batch's count), or -1 when the
  // thread is to end. Called by the lead holder, under the selector mutex.
  int select0(Batch& batch);

  // The lead: one worker at a time polls, and then serves what it found
  // itself while keeping the lead, so that requests following one another
  // cost no hand-over between threads. The others wait for the lead; one
  // takes it when the holder lets it go (before it waits for a peer, or
  // when it ends) or when the holder's page has run for SLOW_PAGE_MS.
  void take_lead();
  void release_lead();
  bool holds_lead() const;
  void begin_serving();
  // False when another worker took the lead meanwhile.
  [[nodiscard]] bool end_serving();
  bool lead_is_stuck() const;
  int poll_once(Batch& batch);
  void take_ready(Batch& batch);
  // False when the poller is to look again from the start.
  [[nodiscard]] bool read_command();
  void apply_command(const PollCmd& pollcmd);
  void apply_pending_commands();
  // With the listener closed, closes the connections that wait for a next
  // request, in the table or on their way back through the pipe: nobody
  // would serve them, and their clients would wait in vain.
  void close_waiting_connections();
  void accept_connection(Batch& batch);
  void prepare_connection(int fd);
  void grow_workers();
  [[nodiscard]] bool start_thread(Thread* thread);
  void leave();
  [[nodiscard]] bool top_up_workers();
  int leave_closed();

  // The worker's side: connection objects for accepted descriptors, the
  // serving of what the poll found, and the way back to the selector.
  HttpConnection* open_connection(int fd);
  void serve_ready(ConnectionSet& set);
  void hand_back(HttpConnection* connection);
  // One request on a connection; true when the connection stays open for the next.
  bool service(HttpConnection* connection);
  bool keep_or_close(HttpConnection* connection, HttpResponse* response);

  Mutex _mutex;
  char _interface[INTERFACE_SIZE];
  int _port;
  int _fd;
  Privilege _privilege;
  Result _state;
  Selector _selector;
  BindAttemptThread _bind_attempt_thread;
  Mutex _selector_mutex;  // the table and the poll
  std::mutex _lead_mutex;
  std::condition_variable _lead_changed;
  const void* _lead_owner;  // the holder's token, null when free
  long _serving_since_ms;   // when the holder began a page, 0 while it polls
  long _last_served_ms;     // when the holder last ended a page
  int _resting_followers;   // waiting without a timeout
  WorkerThread _worker_thread;
  int _thread_count;
  long _idle_thread_count;
  // The listening socket went to the selector, which closes it (under _mutex).
  bool _listener_registered;

  int _receive_timeout_ms;
  int _keep_alive_timeout_ms;
  int _idle_timeout_ms;
  int _bind_retries;
  int _bind_retry_interval_ms;
};

}  // namespace QVPROF_API
