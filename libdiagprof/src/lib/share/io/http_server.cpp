#include "io/http_server.hpp"

#include <string.h>

namespace qvprof {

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
      _worker_thread(this),
      _thread_count(0),
      _idle_thread_count(0),
      _receive_timeout_ms(DEFAULT_RECEIVE_TIMEOUT_MS),
      _bind_retries(BIND_RETRIES),
      _bind_retry_interval_ms(BIND_RETRY_INTERVAL_MS) {}

HttpServer::~HttpServer() {}

void HttpServer::WorkerThread::run() { _server->run(); }
void HttpServer::BindAttemptThread::run() {}
void HttpServer::to_xml(Response*) {}
void HttpServer::start(const char*, int, const Privilege&, bool, Result& result) {
  result.set(-1, "Not started");
}
int HttpServer::select() { return -1; }
void HttpServer::stop(Result& result) { result.set(-1, "Not listening"); }
void HttpServer::state(Result& result) {
  MutexLocker locker(_mutex);
  result = _state;
}
void HttpServer::abort(const char*) {}
void HttpServer::run() {}
int HttpServer::port() { return _port; }
int HttpServer::fd() { return _fd; }
int HttpServer::thread_count() { return _thread_count; }

}  // namespace qvprof
