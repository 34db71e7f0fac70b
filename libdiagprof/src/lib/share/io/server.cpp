#include "io/server.hpp"

namespace qvprof {

void Server::to_xml(Response*) { unimplemented(); }

const char* Server::protocol_to_str(Protocol protocol) {
  switch (protocol) {
    case HTTP:
      return "http";
    case HTTPS:
      return "https";
    case MON:
      return "mon";
    case JNI:
      return "jni";
  }
  should_not_reach_here();
  return "";
}

// The argument is published before the function, so a worker that sees the
// function also sees its argument.
void Server::set_detach_callback(void (*f)(void*), void* arg) {
  guarantee(f && !_detach_callback);
  _detach_arg = arg;
  __sync_synchronize();
  _detach_callback = f;
}

void Server::detach() {
  void (*f)(void*) = _detach_callback;
  if (f != nullptr) f(_detach_arg);
}

}  // namespace qvprof
