// Cost of the XML writer against simply moving the same bytes: a console page
// of about 30 KB (server and request blocks, then a leak-site table with
// escaped function names, counts, sizes, addresses and flags) written into a
// connection stream held in memory, against a memcpy of the finished page.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/io_test_support.hpp"
#include "io/http_response.hpp"
#include "io/xml.hpp"

using namespace qvprof;
using namespace qvprof_test;

namespace {

const int kSiteRows = 110;

// A stream that takes every byte and keeps none, so that flushing the ring
// costs no more than handing it over.
class SinkStream : public Stream {
 public:
  bool is_closed() const override { return false; }
  long read(char*, unsigned long) override { return 0; }
  long write(const char*, unsigned long len) override { return static_cast<long>(len); }
  int close() override { return 0; }
};

const char* const kFunctions[] = {
    "qvprof::HttpServer::select0() & <inlined>",
    "std::vector<std::pair<int, long>>::_M_realloc_insert",
    "operator new(unsigned long)",
    "Parser::parse(\"config\") 'quoted'",
};

void write_head(Response* r) {
  Xml server(r, "server");
  Xml::leaf(r, "is-self", true);
  Xml::leaf(r, "name", "Quovell Diagnostics");
  Xml::leaf(r, "port", 8080);
  Xml::leaf(r, "build", "7.1.2-dev");
  Xml::leaf(r, "date", "Sun, 13 Dec 2026 17:20:00 GMT");
  {
    Xml request(r, "request");
    Xml::leaf(r, "url", "/leak/sites?sort=2-&filter=malloc");
    Xml::uleaf(r, "escaped-url", "/leak/sites?sort=2-&filter=malloc");
    Xml::leaf(r, "path", "/leak/sites");
  }
  Xml process(r, "process");
  Xml::leaf(r, "user", "diag");
  Xml::leaf(r, "pid", 41234);
  Xml::leaf(r, "uptime", 93784.25);
}

void write_site(Response* r, int i) {
  Xml site(r, "site");
  Xml::leaf(r, "id", i);
  Xml::leaf(r, "function", kFunctions[i % 4]);
  Xml::leaf(r, "file", "src/lib/share/io/http_server.cpp");
  Xml::leaf(r, "count", static_cast<unsigned long>(i) * 17);
  Xml::leaf(r, "bytes", static_cast<unsigned long long>(i) * 40961ULL + 123456789ULL);
  Xml::leaf(r, "delta", static_cast<long>(i) * -311);
  Xml::xleaf(r, "address", 0x7f3a12000000UL + static_cast<unsigned long>(i) * 64);
  Xml::leaf(r, "live", (i & 1) != 0);
}

// The body of a leak-site page, as the console writes it.
void write_page(Response* r) {
  r->print("<?xml version=\"1.0\"?>\n");
  r->print("<?xml-stylesheet href=\"/%s.xsl\" type=\"text/xsl\"?>\n", "leak");
  Xml page(r, "response");
  write_head(r);
  Xml sites(r, "sites");
  Xml::leaf(r, "title", "Leak sites");
  for (int i = 0; i < kSiteRows; i++) write_site(r, i);
}

// A connection stream held in memory, its ring big enough for a page.
struct MemoryConnection {
  explicit MemoryConnection(Stream* below)
      : stream(below, kInputSize, kOutputSize, kOutputSize), request(Request::parse(nullptr, "/leak/sites")) {
    failed = stream.alloc();
  }
  void write_one_page() {
    HttpResponse response(request.get(), &stream);
    write_page(&response);
  }

  HttpStream stream;
  std::unique_ptr<Request> request;
  bool failed;
};

const std::string& page_bytes() {
  static const std::string bytes = [] {
    start_runtime();
    auto* collected = new MemoryStream();
    MemoryConnection memory(collected);
    if (memory.failed) return std::string();
    memory.write_one_page();
    memory.stream.flush(-1);
    return collected->written;
  }();
  return bytes;
}

void BM_CopyXmlPage(benchmark::State& state) {
  const std::string& bytes = page_bytes();
  std::vector<char> buffer(bytes.size());
  for (auto _ : state) {
    memcpy(buffer.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_CopyXmlPage);

void BM_WriteXmlPage(benchmark::State& state) {
  const size_t size = page_bytes().size();
  MemoryConnection memory(new SinkStream());
  if (memory.failed || size == 0) state.SkipWithError("no rings");
  for (auto _ : state) {
    memory.write_one_page();
    if (memory.stream.output().count() != size) state.SkipWithError("page size changed");
    memory.stream.flush(-1);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  state.SetLabel("vs:BM_CopyXmlPage");
}
BENCHMARK(BM_WriteXmlPage);

}  // namespace

BENCHMARK_MAIN();
