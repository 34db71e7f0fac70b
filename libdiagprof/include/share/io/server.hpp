// The base of every listener of the embedded HTTP server: the protocol it is
// created for, the root servlet it hands requests to, and the callback that
// lets the host release what it keeps for a worker thread that leaves.
#pragma once

#include "init.hpp"

namespace qvprof QVPROF_API {

class Response;
class Servlet;

class Server {
 public:
  enum Protocol { HTTP = 1, HTTPS = 2, MON = 3, JNI = 4 };

  Server(Protocol protocol, Servlet* root) : _protocol(protocol), _root(root) {}
  virtual ~Server() {}
  // Writes the listener's status element; the base has none to write.
  virtual void to_xml(Response* response);

  static const char* protocol_to_str(Protocol protocol);
  const char* protocol_name() const { return protocol_to_str(_protocol); }
  Protocol protocol() const { return _protocol; }
  Servlet* root() const { return _root; }

  // Set once, before any worker may call detach().
  void set_detach_callback(void (*f)(void*), void* arg);
  void detach();

 protected:
  Protocol _protocol;
  Servlet* _root;
  void (*volatile _detach_callback)(void*) = nullptr;
  void* _detach_arg = nullptr;
};

}  // namespace QVPROF_API
