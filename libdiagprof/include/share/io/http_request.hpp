// One parsed request held in a single fixed 64 KiB text buffer: the request
// line, headers, form body and every decoded string live in that buffer and
// are referred to by pointers, so parsing needs no allocation of its own.
#pragma once

#include <time.h>

#include "io/privilege.hpp"
#include "io/server.hpp"

namespace qvprof QVPROF_API {

class HttpStream;
class Session;

class Request {
 public:
  static constexpr unsigned long BUFFER_SIZE = 65536;
  static constexpr unsigned long MAX_PARAMETERS = 16;
  static constexpr unsigned long MAX_HEADERS = 16;
  static constexpr unsigned long BASE_SIZE = 32;
  static constexpr int MAX_BASE_LEVELS = 10;

  Request(const Server* server, Server::Protocol protocol);
  virtual ~Request() {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const Server* server() const { return _server; }
  // The security layer's context of this request; the server only carries it.
  Session* session() const { return _session; }
  void set_session(Session* session) { _session = session; }
  // What the listener grants a request before any login.
  const Privilege& unauthenticated_privilege() const { return _unauthenticated_privilege; }
  void set_unauthenticated_privilege(const Privilege& privilege) { _unauthenticated_privilege = privilege; }
  Server::Protocol protocol() const { return _protocol; }
  const char* protocol_name() const { return Server::protocol_to_str(_protocol); }

  const char* raw_uri() const { return _raw_uri; }
  const char* raw_query() const { return _raw_query; }
  const char* base() const { return _base; }
  const char* path() const { return _path; }
  const char* fragment() const { return _fragment; }

  unsigned long parameter_count() const { return _parameter_count; }
  const char* parameter_name_at(unsigned long i) const { return _parameters[i].name; }
  char* parameter_value_at(unsigned long i) { return _parameters[i].value; }
  const char* parameter_value_at(unsigned long i) const { return _parameters[i].value; }
  // The value of the first parameter with exactly this name; null when there
  // is none (or it was given without '=').
  char* parameter_by_name(const char* name);
  const char* parameter_by_name(const char* name) const;
  // Index of the first parameter with exactly this name, -1 when none.
  long parameter_index(const char* name) const;

  // Missing parameters and null values give false or 0. Integers take base 0
  // (decimal, 0x hexadecimal, leading-zero octal); booleans only "true".
  bool bool_parameter_at(unsigned long i) const;
  bool bool_parameter_by_name(const char* name) const;
  int int32_parameter_at(unsigned long i) const;
  int int32_parameter_by_name(const char* name) const;
  unsigned int uint32_parameter_at(unsigned long i) const;
  unsigned int uint32_parameter_by_name(const char* name) const;
  long long int64_parameter_at(unsigned long i) const;
  long long int64_parameter_by_name(const char* name) const;
  unsigned long long uint64_parameter_at(unsigned long i) const;
  unsigned long long uint64_parameter_by_name(const char* name) const;
  double double_parameter_at(unsigned long i) const;
  double double_parameter_by_name(const char* name) const;

  unsigned long header_count() const { return _header_count; }
  const char* header_name_at(unsigned long i) const { return _headers[i].name; }
  const char* header_value_at(unsigned long i) const { return _headers[i].value; }
  // Header names compare without regard to case.
  const char* header_by_name(const char* name) const;
  time_t time_header_by_name(const char* name) const;
  // An HTTP date in any of its three forms; 0 when none fits the whole text.
  static time_t ptime(const char* text);

  // The first of `types` named in the "Accept" header, else the first type.
  const char* acceptable_content_type(const char* const* types, unsigned long n) const;

  // The path without its leading '/' and with '/' turned into '_', in a new
  // block that the caller frees with Memory::free.
  char* cookie_prefix() const;

  // Both return true when nothing was added.
  [[nodiscard]] bool add_header(const char* name, const char* value);
  [[nodiscard]] bool add_default_parameter(const char* name, const char* value);

  // The headers the console's checks read are kept wherever they stand in a
  // request with more headers than the table holds (others make room for
  // them); this says that some header was dropped all the same, so that
  // pages that change state can refuse such a request.
  bool header_table_overflowed() const { return _header_table_overflowed; }
  // The client asked to keep the connection (HTTP/1.1, "Connection:
  // keep-alive").
  bool keep_alive_asked() const { return _keep_alive_asked; }

  // Decodes '+' and %XX in place; null on a malformed escape. %00 ends the text.
  static char* unescape(char* text);
  // A new request for protocol 1 holding the parsed URI; null on failure.
  static Request* parse(const Server* server, const char* uri);

  const char* buffer() const { return _buf; }
  unsigned long buffer_used() const { return _used; }

 protected:
  struct Pair {
    char* name;
    char* value;
  };

  char* free_end() { return _buf + _used; }
  unsigned long free_size() const { return BUFFER_SIZE - _used; }
  // Appends len bytes (cut at the end of the buffer) and a terminator;
  // null when not even the terminator fits.
  char* buf_copy(const char* text, unsigned long len);
  char* buf_copy(const char* text);
  // Steps the used count past a string already placed at the free end.
  char* claim(unsigned long len);
  // The text itself when it already lives in the buffer, else a copy.
  char* own(const char* text);
  const char* value_or_null(unsigned long i) const;
  unsigned long index_of(const char* name) const;

  // Adds the header, or when the table is full keeps it in place of one the
  // checks do not read; true when it could not be kept.
  bool keep_header(char* name, char* value);
  bool parse_uri(const char* uri);
  bool parse_query(char* raw);
  void build_base();
  bool add_parameter(char* name, char* value);
  // Length of the cookie prefix when `name` starts with it, else -1.
  long match_cookie_prefix(const char* name) const;
  void add_cookie_parameters(const char* cookies);

  const Server* _server;
  Session* _session;
  Privilege _unauthenticated_privilege;
  Server::Protocol _protocol;
  char _buf[BUFFER_SIZE];
  unsigned long _used;
  char* _raw_uri;
  char* _raw_query;
  char _base[BASE_SIZE];
  char* _path;
  Pair _parameters[MAX_PARAMETERS];
  unsigned long _parameter_count;
  char* _fragment;
  Pair _headers[MAX_HEADERS];
  unsigned long _header_count;
  bool _header_table_overflowed;
  bool _keep_alive_asked;
};

// A request read from a connection stream.
class HttpRequest : public Request {
 public:
  static constexpr int PEER_CLOSED = 1;

  // The server is any listener (an HttpServer in practice); it may be null.
  HttpRequest(const Server* server, Server::Protocol protocol, int port);

  // Reads and parses one request; true means failure.
  bool read(HttpStream* stream);
  // A request with no server holding the parsed line, or null.
  static HttpRequest* test_parse_request_line(const char* line);

  int flags() const { return _flags; }
  bool peer_closed() const { return (_flags & PEER_CLOSED) != 0; }
  int port() const { return _port; }
  const char* method() const { return _method; }
  const char* version() const { return _version; }

 private:
  bool parse_request_line(char* line);
  // Reads one line into the free end; its length, or -1 when it failed or
  // did not fit.
  long read_line(HttpStream* stream);
  bool read_headers(HttpStream* stream);
  // The body's length by its framing headers: 0 when none is declared, -1
  // when the framing is one this server does not take (see read()).
  long body_length() const;
  bool read_body(HttpStream* stream, long length);
  bool read_form_body(HttpStream* stream, long length);
  void apply_cookies();

  int _flags;
  int _port;
  char* _method;
  char* _version;
};

}  // namespace QVPROF_API
