// A host's console on the installed libdiagprof: it serves the installed
// stylesheet that every page names, registered the way a host registers the
// console's browser files. libhostsvc gives the host functions.
#include <arpa/inet.h>
#include <diagprof/io/servlet.hpp>
#include <diagprof/util.hpp>
#include <diagprof/web/web_server.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The file's text, kept for the life of the console.
const char* read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream text;
  text << in.rdbuf();
  return (new std::string(text.str()))->c_str();
}

std::string fetch(int port, const char* path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) == ssize_t(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, size_t(n));
    }
  }
  close(fd);
  return answer;
}

}  // namespace

int main() {
  char size[32];
  qvprof::format_size(size, sizeof size, 3u << 20);
  std::printf("diagprof: 3 MiB is %s\n", size);

  const char* stylesheet = read_file(QV_WEB_DIR "/shared.xsl");
  if (stylesheet == nullptr) {
    std::printf("diagprof: %s/shared.xsl is not installed\n", QV_WEB_DIR);
    return 1;
  }
  qvprof::WebServer::Config config;
  qvprof::Result result;
  qvprof::WebServer* console = qvprof::WebServer::init(config, result);
  if (console == nullptr || result.code() < 0) return 1;
  console->add_servlet("/shared.xsl", new qvprof::StringServlet(stylesheet, "text/xsl"));
  console->done_loading();
  qvprof::WebServer::Addr http{}, https{};
  std::snprintf(http._interface, sizeof http._interface, "127.0.0.1");
  http._port = 0;
  https._port = -1;
  console->start(http, https, "off", "9", false, result);
  if (result.code() < 0) return 1;
  const std::string answer = fetch(console->http().port(), "/shared.xsl");
  console->stop(result);
  const bool served = answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("xsl:stylesheet") != std::string::npos;
  std::printf("diagprof: /shared.xsl %s\n", served ? "served" : "not served");
  return served ? 0 : 1;
}
