// Cost of the console's HTTP layer against plain peers: parsing a typical
// browser request against a plain parser doing the same work on the same
// bytes, and writing a typical 30 KB chunked XML page into a socket that a
// peer drains against writing the finished bytes.
#include <benchmark/benchmark.h>

#include <strings.h>

#include <cstring>
#include <string>

#include "../tests/io_test_support.hpp"
#include "io/http_request.hpp"
#include "io/http_response.hpp"
#include "io/xml.hpp"

using namespace qvprof;
using namespace qvprof_test;

namespace {

// Request line, eight headers and a cookie; the query has five parameters.
const std::string kBrowserRequest =
    "GET /leak/sites?sort=2-&filter=malloc&grouping=site&mode=live&stride=100 HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Referer: http://localhost:8080/config/process\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Cookie: leak_sites_state=open; session=4f2a9c1e\r\n"
    "\r\n";

const int kPageRows = 240;

// A leak report page of about 30 KB.
void write_page(Response* response) {
  response->ok("text/xml", -1);
  response->header("Cache-Control", "no-cache");
  response->end_header();
  response->print("<?xml version=\"1.0\"?>\n");
  response->print("<?xml-stylesheet href=\"/%s.xsl\" type=\"text/xsl\"?>\n", "shared");
  Xml page(response, "response");
  Xml sites(response, "sites");
  for (int i = 0; i < kPageRows; i++) {
    Xml site(response, "site");
    Xml::leaf(response, "function", "qvprof::HttpServer::select0() & <inlined>");
    Xml::leaf(response, "count", i * 17);
    Xml::xleaf(response, "address", 0x7f3a12000000UL + static_cast<unsigned long>(i) * 64);
  }
}

// The peer: what the request parser does, written plainly over a flat copy
// of the bytes. It splits the request line and checks the version, decodes
// the path and the query's parameters in place, keeps the headers in a
// table, and turns the page's cookies into parameters the query lacks.
struct PlainRequest {
  char buffer[Request::BUFFER_SIZE];
  const char* names[16];
  char* values[16];
  int parameters = 0;
  const char* header_names[16];
  const char* header_values[16];
  int headers = 0;
  const char* path = nullptr;

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static bool decode(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0';) {
      if (*in == '%') {
        if (hex(in[1]) < 0 || hex(in[2]) < 0) return false;
        *out++ = static_cast<char>(hex(in[1]) * 16 + hex(in[2]));
        in += 3;
      } else {
        *out++ = *in == '+' ? ' ' : *in;
        in++;
      }
    }
    *out = '\0';
    return true;
  }
  int find(const char* name) const {
    for (int i = 0; i < parameters; i++) {
      if (strcmp(names[i], name) == 0) return i;
    }
    return -1;
  }
  bool add(char* name, char* value) {
    if (parameters == 16) return true;
    names[parameters] = name;
    values[parameters++] = value;
    return false;
  }
  bool query(char* text) {
    for (char* piece = text; piece != nullptr;) {
      char* amp = strchr(piece, '&');
      if (amp != nullptr) *amp = '\0';
      char* value = strchr(piece, '=');
      if (value != nullptr) *value++ = '\0';
      if ((value != nullptr && !decode(value)) || !decode(piece)) return false;
      add(piece, value);
      piece = amp != nullptr ? amp + 1 : nullptr;
    }
    return true;
  }
  // Cookies named "leak_sites_<name>" for the page /leak/sites.
  void cookies(char* text) {
    for (char* pair = text; pair != nullptr;) {
      char* semicolon = strchr(pair, ';');
      if (semicolon != nullptr) *semicolon = '\0';
      char* value = strchr(pair, '=');
      if (value != nullptr) *value++ = '\0';
      if (strncmp(pair, "leak_sites_", 11) == 0 && pair[11] != '\0' && find(pair + 11) < 0) add(pair + 11, value);
      pair = semicolon != nullptr ? semicolon + 1 : nullptr;
      while (pair != nullptr && *pair == ' ') pair++;
    }
  }
  bool parse(const std::string& raw) {
    parameters = headers = 0;
    memcpy(buffer, raw.data(), raw.size());
    buffer[raw.size()] = '\0';
    char* line = buffer;
    char* end = strstr(line, "\r\n");
    *end = '\0';
    char* target = strchr(line, ' ');
    *target++ = '\0';
    char* version = strchr(target, ' ');
    *version++ = '\0';
    if (strlen(version) != 8 || strncmp(version, "HTTP/", 5) != 0) return false;
    char* question = strchr(target, '?');
    if (question != nullptr) *question = '\0';
    if (!decode(target) || target[0] != '/') return false;
    path = target;
    if (question != nullptr && !query(question + 1)) return false;
    for (line = end + 2; *line != '\r'; line = end + 2) {
      end = strstr(line, "\r\n");
      *end = '\0';
      char* colon = strchr(line, ':');
      if (colon == nullptr) return false;
      *colon = '\0';
      char* value = colon + 1;
      while (*value == ' ' || *value == '\t') value++;
      if (headers < 16) {
        header_names[headers] = line;
        header_values[headers++] = value;
      }
    }
    for (int i = 0; i < headers; i++) {
      if (strcasecmp(header_names[i], "Cookie") == 0) cookies(const_cast<char*>(header_values[i]));
    }
    return true;
  }
};

void BM_PlainParseRequest(benchmark::State& state) {
  static PlainRequest request;
  for (auto _ : state) {
    if (!request.parse(kBrowserRequest) || request.parameters != 6) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(request.values[request.find("state")]);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBrowserRequest.size());
}
BENCHMARK(BM_PlainParseRequest);

void BM_ParseRequest(benchmark::State& state) {
  start_runtime();
  auto* input = new MemoryStream();
  HttpStream stream(input, kInputSize, 4096, 4096);
  if (stream.alloc()) state.SkipWithError("no rings");
  for (auto _ : state) {
    input->reset(kBrowserRequest.data(), kBrowserRequest.size());
    auto* request = new HttpRequest(nullptr, Server::HTTP, 8080);
    if (request->read(&stream) || request->parameter_count() != 6) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(request->parameter_by_name("state"));
    delete request;
  }
  state.SetBytesProcessed(state.iterations() * kBrowserRequest.size());
  state.SetLabel("vs:BM_PlainParseRequest");
}
BENCHMARK(BM_ParseRequest);

// The page as it appears on the wire, captured once.
const std::string& page_bytes() {
  static const std::string bytes = [] {
    start_runtime();
    auto* sink = new MemoryStream();
    HttpStream stream(sink, kInputSize, kOutputSize, kOutputSize);
    std::string out;
    if (!stream.alloc()) {
      std::unique_ptr<Request> request(Request::parse(nullptr, "/leak/sites"));
      HttpResponse response(request.get(), &stream);
      write_page(&response);
      response.end();
      out = sink->written;
    }
    return out;
  }();
  return bytes;
}

// Both page benchmarks write one page into a socket and then read it back
// on the same thread, so no time goes to waiting for another thread.
void read_back(int fd, size_t size, benchmark::State& state) {
  static char buf[65536];
  for (size_t got = 0; got < size;) {
    ssize_t n = ::read(fd, buf, sizeof buf < size - got ? sizeof buf : size - got);
    if (n <= 0) {
      state.SkipWithError("read back failed");
      return;
    }
    got += static_cast<size_t>(n);
  }
}

void widen(const SocketPair& pair) {
  set_send_buffer(pair.near(), 1 << 20);
  int bytes = 1 << 20;
  setsockopt(pair.far(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void BM_CopyPage(benchmark::State& state) {
  const std::string& bytes = page_bytes();
  SocketPair pair;
  widen(pair);
  for (auto _ : state) {
    if (!write_all(pair.near(), bytes)) state.SkipWithError("write failed");
    read_back(pair.far(), bytes.size(), state);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_CopyPage);

void BM_WritePage(benchmark::State& state) {
  start_runtime();
  const size_t size = page_bytes().size();
  SocketPair pair;
  widen(pair);
  HttpStream* stream = new_connection_stream(pair.near());
  std::unique_ptr<Request> request(Request::parse(nullptr, "/leak/sites"));
  for (auto _ : state) {
    HttpResponse response(request.get(), stream);
    write_page(&response);
    response.end();
    read_back(pair.far(), size, state);
  }
  delete stream;  // the pair closes the descriptor
  state.SetBytesProcessed(state.iterations() * size);
  state.SetLabel("vs:BM_CopyPage");
}
BENCHMARK(BM_WritePage);

}  // namespace

BENCHMARK_MAIN();
