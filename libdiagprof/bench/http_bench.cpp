// Cost of the console's HTTP layer against simply moving the same bytes:
// parsing a typical browser request, and writing a typical 30 KB chunked XML
// page into a socket that a peer drains.
#include <benchmark/benchmark.h>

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

void BM_CopyRequest(benchmark::State& state) {
  static char buffer[Request::BUFFER_SIZE];
  for (auto _ : state) {
    memcpy(buffer, kBrowserRequest.data(), kBrowserRequest.size());
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBrowserRequest.size());
}
BENCHMARK(BM_CopyRequest);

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
  state.SetLabel("vs:BM_CopyRequest");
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
