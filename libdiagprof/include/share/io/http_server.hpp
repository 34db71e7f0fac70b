// A small multi-threaded HTTP/1.x listener: one IPv4 interface and port, a
// poll selector shared by 2 to 8 leader/follower workers on host stacks, one
// request per turn handed to the root servlet, keep-alive back to the selector.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include "io/privilege.hpp"
#include "io/server.hpp"

namespace qvprof QVPROF_API {

class HttpRequest;
class HttpResponse;
class HttpStream;

// Commands sent through the selector's pipe: 8 bytes, command then descriptor.
enum PollCommand {
  QVPROF_POLLCMD_ADD_FD = 1,  // put the descriptor in the first free entry
  QVPROF_POLLCMD_DEL_FD = 2,  // free the entry that holds the descriptor
  QVPROF_POLLCMD_WAKEUP = 3,  // no change; the poller looks at the listening socket again
};

class HttpServer : public Server {
 public:
  static constexpr int MAX_FDS = 8;
  static constexpr int MIN_THREADS = 2;
  static constexpr int MAX_THREADS = 8;
  static constexpr int POLL_TIMEOUT_MS = 3000;
  static constexpr int LISTEN_BACKLOG = 256;
  static constexpr unsigned long INTERFACE_SIZE = 32;
  static constexpr int BIND_RETRIES = 30;
  static constexpr int BIND_RETRY_INTERVAL_MS = 1000;
  // A connection that sends nothing for this long is closed, so that silent
  // clients cannot keep every worker waiting.
  static constexpr int DEFAULT_RECEIVE_TIMEOUT_MS = 5000;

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
  // One worker turn: waits for a ready connection and serves one request;
  // -1 when the worker is to end, else 0.
  virtual int select();

  void stop(Result& result);
  void state(Result& result);
  // Closes the listening socket after a failure the workers cannot recover
  // from; the calling worker ends.
  void abort(const char* reason);
  // Runs select() until it asks the thread to end, then detach().
  void run();

  // Host and test settings; take effect for the next connection or start.
  // A receive timeout of 0 waits forever.
  void set_receive_timeout_ms(int ms) { __atomic_store_n(&_receive_timeout_ms, ms, __ATOMIC_RELAXED); }
  int receive_timeout_ms() const { return __atomic_load_n(&_receive_timeout_ms, __ATOMIC_RELAXED); }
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

 private:
  // The poll table: entry 0 is the command pipe's read end; a free entry has
  // descriptor -1 and no events.
  struct Selector {
    struct pollfd _fds[MAX_FDS];
    int _read_end;
    int _write_end;
    int _used_fds;
    int _max_fds;
    // Where the next scan for a ready entry begins, so that busy connections
    // early in the table cannot keep the later ones (and the listening
    // socket) waiting.
    int _scan_from;

    void reset();
    // Puts the descriptor in the first free entry. A connection that finds
    // no room is closed; one entry always stays for the listening socket,
    // which is out of the table while a worker accepts on it.
    void add_fd(int fd, int listener);
    void del_fd(int fd);
    void free_at(int pos);
    // Changed only by the selector's holder, read by anyone.
    void count(int change) { __atomic_add_fetch(&_used_fds, change, __ATOMIC_RELAXED); }
    int used() const { return __atomic_load_n(&_used_fds, __ATOMIC_RELAXED); }
  };
  struct PollCmd {
    int cmd;
    int fd;
  };

  int listening_fd() const { return __atomic_load_n(&_fd, __ATOMIC_ACQUIRE); }
  void set_listening_fd(int fd) { __atomic_store_n(&_fd, fd, __ATOMIC_SEQ_CST); }

  // Start, bind, state.
  void start_http(bool retry, Result& result);
  // True when the caller should retry later (busy port with retry on).
  bool bind(bool retry, Result& result);
  bool resolve(Result& result, struct sockaddr_in* address);
  bool listen_and_register(Result& result);
  void start_workers(Result& result);
  void start_bind_attempts();
  void set_state(Result& result, int code, const char* format, ...) QVPROF_PRINTF(4, 5);
  int close0();

  // Selector: poll, commands, accept, worker count.
  bool create_selector();
  bool send_command(int cmd, int fd);
  int select0();
  int poll_once(int* ready);
  bool read_command();
  int accept_connection(int* ready);
  void prepare_connection(int fd);
  void grow_workers();
  bool start_thread(Thread* thread);
  void leave();
  bool top_up_workers();
  int leave_closed();

  // One request on a connection; true when the kept connection already holds
  // the start of the next request, which is then served on the same stream.
  bool service(int fd, HttpStream* stream, int protocol);
  bool keep_or_close(int fd, HttpStream* stream, HttpRequest* request, HttpResponse* response);

  Mutex _mutex;
  char _interface[INTERFACE_SIZE];
  int _port;
  int _fd;
  Privilege _privilege;
  Result _state;
  Selector _selector;
  BindAttemptThread _bind_attempt_thread;
  Mutex _selector_mutex;
  WorkerThread _worker_thread;
  int _thread_count;
  long _idle_thread_count;

  int _receive_timeout_ms;
  int _idle_timeout_ms;
  int _bind_retries;
  int _bind_retry_interval_ms;
};

}  // namespace QVPROF_API
