// Helpers for the console tests: a console started on 127.0.0.1 port 0, a
// raw HTTP client with a bounded wait, and the pieces of an answer (status,
// headers, de-chunked body) to assert on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "io_test_support.hpp"
#include "web/web_server.hpp"

namespace qvprof_test {

// A socket connected to 127.0.0.1:port whose reads give up after `seconds`.
inline int connect_local(int port, int seconds = 20) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct timeval limit = {seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the bytes and returns everything until the server closes.
inline std::string http_exchange(int port, const std::string& raw) {
  int fd = connect_local(port);
  if (fd < 0) return "";
  write_all(fd, raw);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

inline std::string get(int port, const std::string& target, const std::string& headers = "") {
  return http_exchange(
      port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers + "\r\n");
}

inline int status_of(const std::string& answer) { return answer.size() > 12 ? atoi(answer.c_str() + 9) : 0; }

inline std::string head_of(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? answer : answer.substr(0, at + 4);
}

// The body, with a chunked transfer undone.
inline std::string body_of(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  std::string body = answer.substr(at + 4);
  if (head_of(answer).find("Transfer-Encoding: chunked") == std::string::npos) return body;
  std::string out;
  for (size_t pos = 0; pos < body.size();) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    unsigned long size = strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

// The text of the first element of that name, or "<absent>".
inline std::string element_of(const std::string& xml, const std::string& name) {
  size_t at = xml.find("<" + name + ">");
  if (at == std::string::npos) return "<absent>";
  at += name.size() + 2;
  return xml.substr(at, xml.find("</" + name + ">", at) - at);
}

// Replaces the text of every element of that name with "*".
inline std::string mask_elements(std::string xml, const std::string& name) {
  for (size_t at = 0; (at = xml.find("<" + name + ">", at)) != std::string::npos;) {
    at += name.size() + 2;
    size_t end = xml.find("</" + name + ">", at);
    if (end == std::string::npos) break;
    xml.replace(at, end - at, "*");
  }
  return xml;
}

inline qvprof::WebServer::Config console_config(const char* authorization = "9@") {
  qvprof::WebServer::Config config;
  snprintf(config._http._interface, sizeof config._http._interface, "127.0.0.1");
  config._http._port = 0;
  snprintf(config._authorization, sizeof config._authorization, "%s", authorization);
  return config;
}

// Consoles live as long as the process; keeping them in static storage
// tells leak checkers so.
inline qvprof::WebServer* create_console(const qvprof::WebServer::Config& config, qvprof::Result& result) {
  static auto* consoles = new std::vector<qvprof::WebServer*>();  // never destroyed
  consoles->push_back(qvprof::WebServer::create(config, result));
  return consoles->back();
}

// A console of its own (not the process's one) with the standard pages,
// listening on a free port.
inline qvprof::WebServer* started_console(const char* authorization = "9@") {
  start_runtime();
  qvprof::Result result;
  qvprof::WebServer* console = create_console(console_config(authorization), result);
  console->register_standard_pages();
  return result.code() > 0 ? console : nullptr;
}

}  // namespace qvprof_test
