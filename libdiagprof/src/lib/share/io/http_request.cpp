#include "io/http_request.hpp"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "io/http_stream.hpp"

namespace qvprof {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A header name compared without regard to case; the first letter turns
// most names away before strcasecmp is called.
bool is_named(const char* name, const char* expected) {
  return (name[0] | 0x20) == (expected[0] | 0x20) && strcasecmp(name, expected) == 0;
}

char* skip_blanks(char* p) {
  while (is_blank(*p)) p++;
  return p;
}

// Percent escapes of a cookie value, as written by the response side;
// unlike query text, '+' stays '+'. A value that is not a clean escape
// sequence (a cookie set by someone else) is left as it is.
void decode_cookie_value(char* value) {
  for (const char* p = value; (p = strchr(p, '%')) != nullptr; p += 3) {
    if (hex_value(p[1]) < 0 || hex_value(p[2]) < 0) return;
  }
  char* out = value;
  for (const char* in = value; *in != '\0'; out++) {
    if (*in == '%') {
      *out = static_cast<char>(hex_value(in[1]) * 16 + hex_value(in[2]));
      if (*out == '\0') break;
      in += 3;
    } else {
      *out = *in++;
    }
  }
  *out = '\0';
}

// A decimal length with nothing else around it; -1 when the text is not one.
long parse_content_length(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  unsigned long value = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9' || value > Request::BUFFER_SIZE) return -1;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
  }
  return static_cast<long>(value);
}

const char* const kDateFormats[] = {
    "%a, %d %b %Y %H:%M:%S GMT",  // RFC 1123
    "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
    "%a %b %d %H:%M:%S %Y",       // asctime
};

}  // namespace

// ---------------------------------------------------------------------------
// Buffer

Request::Request(const Server* server, Server::Protocol protocol)
    : _server(server),
      _session(nullptr),
      _unauthenticated_privilege(),
      _protocol(protocol),
      _used(0),
      _raw_uri(nullptr),
      _raw_query(nullptr),
      _path(nullptr),
      _parameters(),
      _parameter_count(0),
      _fragment(nullptr),
      _headers(),
      _header_count(0),
      _header_table_overflowed(false),
      _keep_alive_asked(false) {
  _buf[0] = '\0';
  _base[0] = '\0';
}

char* Request::buf_copy(const char* text, unsigned long len) {
  if (_used >= BUFFER_SIZE) return nullptr;
  unsigned long room = BUFFER_SIZE - _used - 1;
  if (len > room) len = room;
  char* copy = _buf + _used;
  memmove(copy, text, len);
  return claim(len);
}

char* Request::buf_copy(const char* text) { return buf_copy(text, strlen(text)); }

char* Request::claim(unsigned long len) {
  char* text = _buf + _used;
  text[len] = '\0';
  _used += len + 1;
  return text;
}

// ---------------------------------------------------------------------------
// URI, query and request line

char* Request::unescape(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0';) {
    if (*in == '+') {
      *out++ = ' ';
      in++;
    } else if (*in == '%') {
      int high = hex_value(in[1]);
      int low = high < 0 ? -1 : hex_value(in[2]);
      if (low < 0) return nullptr;
      if (high == 0 && low == 0) break;
      *out++ = static_cast<char>(high * 16 + low);
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
  return text;
}

bool Request::parse_uri(const char* uri) {
  _raw_uri = buf_copy(uri);
  if (_raw_uri == nullptr) return true;
  char* question = strchr(_raw_uri, '?');
  unsigned long path_length = question != nullptr ? question - _raw_uri : strlen(_raw_uri);
  if (path_length == 0) return true;
  _path = buf_copy(_raw_uri, path_length);
  if (_path == nullptr || unescape(_path) == nullptr || _path[0] != '/') return true;
  for (unsigned long len = strlen(_path); len > 1 && _path[len - 1] == '/';) _path[--len] = '\0';
  build_base();
  return question != nullptr && parse_query(question + 1);
}

// One "../" for every '/' after the first character, so that links made
// relative to it reach the server root.
void Request::build_base() {
  char* out = _base;
  int levels = 0;
  for (const char* p = _path + 1; *p != '\0' && levels < MAX_BASE_LEVELS; p++) {
    if (*p != '/') continue;
    memcpy(out, "../", 3);
    out += 3;
    levels++;
  }
  *out = '\0';
}

bool Request::parse_query(char* raw) {
  _raw_query = raw;
  // A copy cut at the end of the buffer would yield wrong or missing
  // parameters while looking like a whole query.
  if (strlen(raw) + 1 > free_size()) return true;
  char* query = buf_copy(raw);
  if (query == nullptr) return true;
  char* hash = strchr(query, '#');
  if (hash != nullptr) {
    *hash = '\0';
    _fragment = unescape(hash + 1);
    if (_fragment == nullptr) return true;
  }
  if (*query == '\0') return false;
  for (char* piece = query; piece != nullptr;) {
    char* amp = strchr(piece, '&');
    if (amp != nullptr) *amp = '\0';
    if (_parameter_count == MAX_PARAMETERS) {
      _fragment = nullptr;  // the rest of the query is dropped, fragment included
      break;
    }
    char* value = strchr(piece, '=');
    if (value != nullptr) {
      *value++ = '\0';
      if (unescape(value) == nullptr) return true;
    }
    if (unescape(piece) == nullptr) return true;
    add_parameter(piece, value);
    piece = amp != nullptr ? amp + 1 : nullptr;
  }
  return false;
}

Request* Request::parse(const Server* server, const char* uri) {
  Request* request = new Request(server, Server::HTTP);
  if (request->parse_uri(uri)) {
    delete request;
    return nullptr;
  }
  return request;
}

// ---------------------------------------------------------------------------
// Parameters

bool Request::add_parameter(char* name, char* value) {
  if (_parameter_count == MAX_PARAMETERS) return true;
  _parameters[_parameter_count].name = name;
  _parameters[_parameter_count].value = value;
  _parameter_count++;
  return false;
}

bool Request::add_default_parameter(const char* name, const char* value) {
  if (_parameter_count == MAX_PARAMETERS || parameter_index(name) >= 0) return true;
  char* own_name = own(name);
  char* own_value = value != nullptr ? own(value) : nullptr;
  if (own_name == nullptr || (value != nullptr && own_value == nullptr)) return true;
  return add_parameter(own_name, own_value);
}

char* Request::own(const char* text) {
  if (text >= _buf && text < _buf + _used) return const_cast<char*>(text);
  return buf_copy(text);
}

long Request::parameter_index(const char* name) const {
  for (unsigned long i = 0; i < _parameter_count; i++) {
    if (strcmp(_parameters[i].name, name) == 0) return static_cast<long>(i);
  }
  return -1;
}

char* Request::parameter_by_name(const char* name) {
  long i = parameter_index(name);
  return i < 0 ? nullptr : _parameters[i].value;
}

const char* Request::parameter_by_name(const char* name) const {
  long i = parameter_index(name);
  return i < 0 ? nullptr : _parameters[i].value;
}

const char* Request::value_or_null(unsigned long i) const {
  return i < _parameter_count ? _parameters[i].value : nullptr;
}

bool Request::bool_parameter_at(unsigned long i) const {
  const char* value = value_or_null(i);
  return value != nullptr && strcmp(value, "true") == 0;
}

int Request::int32_parameter_at(unsigned long i) const {
  const char* value = value_or_null(i);
  return value == nullptr ? 0 : static_cast<int>(strtol(value, nullptr, 0));
}

unsigned int Request::uint32_parameter_at(unsigned long i) const {
  const char* value = value_or_null(i);
  return value == nullptr ? 0 : static_cast<unsigned int>(strtoul(value, nullptr, 0));
}

long long Request::int64_parameter_at(unsigned long i) const {
  const char* value = value_or_null(i);
  return value == nullptr ? 0 : strtoll(value, nullptr, 0);
}

unsigned long long Request::uint64_parameter_at(unsigned long i) const {
  const char* value = value_or_null(i);
  return value == nullptr ? 0 : strtoull(value, nullptr, 0);
}

double Request::double_parameter_at(unsigned long i) const {
  const char* value = value_or_null(i);
  return value == nullptr ? 0 : strtod(value, nullptr);
}

// A missing name maps to an index past the end, which reads as missing.
unsigned long Request::index_of(const char* name) const {
  long i = parameter_index(name);
  return i < 0 ? MAX_PARAMETERS : static_cast<unsigned long>(i);
}

bool Request::bool_parameter_by_name(const char* name) const { return bool_parameter_at(index_of(name)); }
int Request::int32_parameter_by_name(const char* name) const { return int32_parameter_at(index_of(name)); }
unsigned int Request::uint32_parameter_by_name(const char* name) const { return uint32_parameter_at(index_of(name)); }
long long Request::int64_parameter_by_name(const char* name) const { return int64_parameter_at(index_of(name)); }
unsigned long long Request::uint64_parameter_by_name(const char* name) const {
  return uint64_parameter_at(index_of(name));
}
double Request::double_parameter_by_name(const char* name) const { return double_parameter_at(index_of(name)); }

// ---------------------------------------------------------------------------
// Headers and cookies

bool Request::add_header(const char* name, const char* value) {
  if (_header_count == MAX_HEADERS) return true;
  char* own_name = own(name);
  char* own_value = own(value != nullptr ? value : "");
  if (own_name == nullptr || own_value == nullptr) return true;
  _headers[_header_count].name = own_name;
  _headers[_header_count].value = own_value;
  _header_count++;
  return false;
}

namespace {

// The headers the console's checks and the framing rules read.
const char* const kCheckedHeaders[] = {"Host",       "Origin",         "Sec-Fetch-Site",    "Referer",
                                       "Connection", "Content-Length", "Transfer-Encoding", "Cookie"};

bool is_checked_header(const char* name) {
  for (const char* checked : kCheckedHeaders) {
    if (is_named(name, checked)) return true;
  }
  return false;
}

}  // namespace

bool Request::keep_header(char* name, char* value) {
  if (!add_header(name, value)) return false;
  _header_table_overflowed = true;
  if (!is_checked_header(name)) return false;  // dropped, and the request says so
  for (unsigned long i = _header_count; i-- > 0;) {
    if (is_checked_header(_headers[i].name)) continue;
    _headers[i].name = name;
    _headers[i].value = value;
    return false;
  }
  return true;
}

const char* Request::header_by_name(const char* name) const {
  for (unsigned long i = 0; i < _header_count; i++) {
    if (is_named(_headers[i].name, name)) return _headers[i].value;
  }
  return nullptr;
}

// The dates name GMT, so they are converted as UTC, whatever the local zone.
time_t Request::ptime(const char* text) {
  if (text == nullptr) return 0;
  for (const char* format : kDateFormats) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    const char* end = strptime(text, format, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return 0;
}

time_t Request::time_header_by_name(const char* name) const { return ptime(header_by_name(name)); }

const char* Request::acceptable_content_type(const char* const* types, unsigned long n) const {
  if (n == 0) return nullptr;
  const char* accept = header_by_name("Accept");
  if (accept == nullptr) return types[0];
  for (unsigned long i = 0; i < n; i++) {
    if (strstr(accept, types[i]) != nullptr) return types[i];
  }
  return types[0];
}

char* Request::cookie_prefix() const {
  const char* path = _path != nullptr && _path[0] != '\0' ? _path + 1 : "";
  unsigned long len = strlen(path);
  char* prefix = static_cast<char*>(Memory::alloc(len + 1));
  if (prefix == nullptr) return nullptr;
  for (unsigned long i = 0; i <= len; i++) prefix[i] = path[i] == '/' ? '_' : path[i];
  return prefix;
}

long Request::match_cookie_prefix(const char* name) const {
  if (_path == nullptr || _path[0] == '\0') return -1;
  const char* path = _path + 1;
  unsigned long k = 0;
  for (; path[k] != '\0'; k++) {
    char expected = path[k] == '/' ? '_' : path[k];
    if (name[k] != expected) return -1;
  }
  return static_cast<long>(k);
}

// Cookies named after this page (prefix, one separator, parameter name)
// supply parameters that the query or body did not give.
void Request::add_cookie_parameters(const char* cookies) {
  char* pairs = buf_copy(cookies);
  for (char* pair = pairs; pair != nullptr;) {
    char* semicolon = strchr(pair, ';');
    if (semicolon != nullptr) *semicolon = '\0';
    char* value = strchr(pair, '=');
    if (value != nullptr) {
      *value++ = '\0';
      decode_cookie_value(value);
    }
    long k = match_cookie_prefix(pair);
    // A cookie the query or body already gave, or one beyond the table, is ignored.
    if (k >= 0 && pair[k] != '\0' && pair[k + 1] != '\0') (void)add_default_parameter(pair + k + 1, value);
    pair = semicolon != nullptr ? semicolon + 1 : nullptr;
    while (pair != nullptr && *pair == ' ') pair++;
  }
}

// ---------------------------------------------------------------------------
// HttpRequest

HttpRequest::HttpRequest(const Server* server, Server::Protocol protocol, int port)
    : Request(server, protocol), _flags(0), _port(port), _method(nullptr), _version(nullptr) {}

bool HttpRequest::parse_request_line(char* line) {
  if (*line == '\0' || is_blank(*line)) return true;
  _method = line;
  char* p = line;
  while (*p != '\0' && !is_blank(*p)) p++;
  if (*p == '\0') return true;
  *p = '\0';
  char* target = skip_blanks(p + 1);
  if (*target == '\0') return true;
  for (p = target; *p != '\0' && !is_blank(*p);) p++;
  if (*p == '\0') return true;
  *p = '\0';
  char* version = skip_blanks(p + 1);
  if (strlen(version) != 8 || strncmp(version, "HTTP/", 5) != 0) return true;
  _version = version + 5;
  return parse_uri(target);
}

HttpRequest* HttpRequest::test_parse_request_line(const char* line) {
  HttpRequest* request = new HttpRequest(nullptr, Server::HTTP, 0);
  char* copy = request->buf_copy(line);
  if (copy == nullptr || request->parse_request_line(copy)) {
    delete request;
    return nullptr;
  }
  return request;
}

long HttpRequest::read_line(HttpStream* stream) {
  long n = stream->readline(free_end(), free_size());
  if (n < 0 || static_cast<unsigned long>(n) >= free_size()) return -1;
  claim(static_cast<unsigned long>(n));
  return n;
}

// Framing follows RFC 9112 section 6: a request whose body length is not
// certain (Transfer-Encoding, which this server does not take, alone or with
// Content-Length; Content-Length values that differ or are not numbers)
// fails, so that the connection closes instead of reading a body as the next
// request. A declared body of a GET is read and left unused.
bool HttpRequest::read(HttpStream* stream) {
  // A connection that brings no byte before the receive timeout (a browser's
  // spare connection) is closed without an answer: a 400 written there would
  // be taken as the answer to the next request the browser sends on it.
  if (stream->input().is_empty() && stream->read_more() < 1) {
    _flags |= PEER_CLOSED;
    return true;
  }
  char* line = free_end();
  long n = read_line(stream);
  if (n < 1) {
    if ((stream->flags() & BufferedStream::END_OF_INPUT) != 0) _flags |= PEER_CLOSED;
    return true;
  }
  if (parse_request_line(line) || read_headers(stream)) return true;
  long length = body_length();
  if (length < 0) return true;
  if (strcmp(_method, "POST") == 0) {
    if (read_form_body(stream, length)) return true;
  } else if (strcmp(_method, "GET") != 0 || read_body(stream, length)) {
    return true;
  }
  const char* connection = header_by_name("Connection");
  _keep_alive_asked =
      strcmp(_version, "1.0") != 0 && connection != nullptr && strcasecmp(connection, "keep-alive") == 0;
  apply_cookies();
  return false;
}

bool HttpRequest::read_headers(HttpStream* stream) {
  for (;;) {
    char* line = free_end();
    long n = read_line(stream);
    if (n < 0) return true;
    if (n == 0) return false;
    char* colon = strchr(line, ':');
    if (colon == nullptr) return true;
    *colon = '\0';
    // Browsers send more headers than the table holds (client hints, fetch
    // metadata); those the checks do not read make room for those they do.
    if (keep_header(line, skip_blanks(colon + 1))) return true;
  }
}

long HttpRequest::body_length() const {
  long length = 0;
  bool declared = false;
  for (unsigned long i = 0; i < _header_count; i++) {
    if (is_named(_headers[i].name, "Transfer-Encoding")) return -1;
    if (!is_named(_headers[i].name, "Content-Length")) continue;
    long value = parse_content_length(_headers[i].value);
    if (value < 0 || (declared && value != length)) return -1;
    length = value;
    declared = true;
  }
  return length;
}

// A body that does not fit in the buffer fails; one that does is read (and
// NUL-terminated) at the buffer's free end.
bool HttpRequest::read_body(HttpStream* stream, long length) {
  if (static_cast<unsigned long>(length) >= free_size()) return true;
  if (length > 0 && stream->read(free_end(), static_cast<unsigned long>(length)) != length) return true;
  free_end()[length] = '\0';
  return false;
}

// The body may carry a password: it is read as sensitive content, so the
// traffic log shows only its length.
bool HttpRequest::read_form_body(HttpStream* stream, long length) {
  const char* type = header_by_name("Content-Type");
  if (type == nullptr || strcmp(type, "application/x-www-form-urlencoded") != 0) return true;
  if (header_by_name("Content-Length") == nullptr) return true;
  stream->begin_sensitive_content();
  bool failed = read_body(stream, length);
  stream->end_sensitive_content();
  return failed || parse_query(claim(static_cast<unsigned long>(length)));
}

// Runs after the query and the body, so that their parameters win.
void HttpRequest::apply_cookies() {
  for (unsigned long i = 0; i < _header_count; i++) {
    if (is_named(_headers[i].name, "Cookie")) add_cookie_parameters(_headers[i].value);
  }
}

}  // namespace qvprof
