// Many clients at once against one server: each sends a request, reads the
// answer and sends the next, reconnecting whenever the server closes. Shows
// what a load generator's error count does not: whether every client got
// served, and the longest any client waited for an answer.
// Usage: connection_probe <port> <path> <clients> <seconds>
// Prints "clients <n> served <n> answers <n> longest_wait_ms <ms> errors <n>".
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

long long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

struct Client {
  int fd = -1;
  bool connecting = false;
  std::string out;      // request bytes not yet sent
  std::string in;       // answer bytes so far
  long long since = 0;  // when this client started waiting
  long answers = 0;
};

struct Probe {
  int port;
  std::string request;
  std::vector<Client> clients;
  long long longest_wait = 0;
  long errors = 0;

  void open(Client& c) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(c.fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    c.connecting = rc != 0 && errno == EINPROGRESS;
    if (rc != 0 && !c.connecting) errors++;
    c.out = request;
    c.in.clear();
  }

  void reopen(Client& c) {
    close(c.fd);
    open(c);
  }

  // A whole answer: headers plus a Content-Length body or a chunked body.
  static bool whole(const std::string& in) {
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t at = in.find("Content-Length: ");
    if (at != std::string::npos && at < end) return in.size() >= end + 4 + strtoul(in.c_str() + at + 16, nullptr, 10);
    if (in.find("chunked") < end) return in.size() >= 5 && in.compare(in.size() - 5, 5, "0\r\n\r\n") == 0;
    return false;
  }

  void on_event(Client& c, short revents, long long now) {
    if (c.connecting && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0) c.connecting = false;
    if (!c.out.empty() && (revents & POLLOUT) != 0) {
      ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) c.out.erase(0, static_cast<size_t>(n));
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[65536];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      if (!whole(c.in)) return;
      c.answers++;
      if (now - c.since > longest_wait) longest_wait = now - c.since;
      c.since = now;
      c.out = request;
      c.in.clear();
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    reopen(c);  // closed by the server (or refused): try again, still waiting
  }

  void run(int seconds) {
    long long start = now_ms();
    for (Client& c : clients) {
      c.since = start;
      open(c);
    }
    std::vector<struct pollfd> fds(clients.size());
    for (long long now = start; now - start < seconds * 1000LL; now = now_ms()) {
      for (size_t i = 0; i < clients.size(); i++) {
        fds[i].fd = clients[i].fd;
        fds[i].events = POLLIN | (clients[i].out.empty() && !clients[i].connecting ? 0 : POLLOUT);
        fds[i].revents = 0;
      }
      if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
      now = now_ms();
      for (size_t i = 0; i < clients.size(); i++) {
        if (fds[i].revents != 0) on_event(clients[i], fds[i].revents, now);
      }
    }
    long long end = now_ms();
    for (Client& c : clients) {  // a client still waiting has waited this long
      if (end - c.since > longest_wait) longest_wait = end - c.since;
      close(c.fd);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: connection_probe <port> <path> <clients> <seconds>\n");
    return 2;
  }
  Probe probe;
  probe.port = atoi(argv[1]);
  probe.request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  probe.clients.resize(static_cast<size_t>(atoi(argv[3])));
  probe.run(atoi(argv[4]));
  long served = 0, answers = 0;
  for (const Client& c : probe.clients) {
    if (c.answers > 0) served++;
    answers += c.answers;
  }
  printf("clients %zu served %ld answers %ld longest_wait_ms %lld errors %ld\n", probe.clients.size(), served, answers,
         probe.longest_wait, probe.errors);
  return 0;
}
