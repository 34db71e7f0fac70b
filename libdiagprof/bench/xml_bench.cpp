// Cost of the XML writer against a plain writer doing the same work: a
// console page of about 30 KB (server and request blocks, then a leak-site
// table with escaped function names, counts, sizes, addresses and flags)
// written into a connection stream held in memory, against a writer that
// puts the same bytes into a raw buffer (memcpy runs, std::to_chars, a
// table of entities) with nothing else to do.
#include <benchmark/benchmark.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/io_test_support.hpp"
#include "io/escape.hpp"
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

// The peer: the same page into a raw buffer. It screens and escapes what the
// writer does (names and values for bad bytes, text for entities), so the
// two do the same work and write the same bytes.
class PlainPage {
 public:
  explicit PlainPage(char* buffer) : at_(buffer) {}

  void text(const char* bytes) { raw(bytes, strlen(bytes)); }
  void open(const char* name) {
    line_start();
    put('<');
    name_of(name);
    raw(">\n", 2);
    level_++;
  }
  void close(const char* name) {
    level_--;
    line_start();
    raw("</", 2);
    name_of(name);
    raw(">\n", 2);
  }
  void leaf(const char* name, const char* value) {
    head(name);
    unsigned long n = strlen(value);
    unsigned long run = 0;
    for (unsigned long i = 0; i < n; i++) {
      unsigned long length;
      const char* entity = escape::xml_entity(static_cast<unsigned char>(value[i]), &length);
      if (entity == nullptr) continue;
      raw(value + run, i - run);
      raw(entity, length);
      run = i + 1;
    }
    raw(value + run, n - run);
    tail(name);
  }
  void url_leaf(const char* name, const char* value) {
    head(name);
    for (const char* p = value; *p != '\0'; p++) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (isalnum(c)) {
        put(*p);
      } else {
        put('%');
        put("0123456789abcdef"[c >> 4]);
        put("0123456789abcdef"[c & 15]);
      }
    }
    tail(name);
  }
  template <typename T>
  void number_leaf(const char* name, T value, int base = 10) {
    head(name);
    if (base == 16 && value != 0) raw("0x", 2);
    at_ = std::to_chars(at_, at_ + 32, value, base).ptr;
    tail(name);
  }
  void double_leaf(const char* name, double value) {
    head(name);
    at_ = std::to_chars(at_, at_ + 400, value, std::chars_format::fixed, 6).ptr;
    tail(name);
  }
  void bool_leaf(const char* name, bool value) {
    head(name);
    value ? raw("true", 4) : raw("false", 5);
    tail(name);
  }
  char* end() const { return at_; }

 private:
  void put(char c) { *at_++ = c; }
  void raw(const char* bytes, unsigned long n) {
    memcpy(at_, bytes, n);
    at_ += n;
  }
  // Names are screened like the writer's: the bytes an XML document holds.
  void name_of(const char* name) {
    unsigned long n = strlen(name);
    for (unsigned long i = 0; i < n; i++) {
      if (static_cast<unsigned char>(name[i]) < 0x20 || static_cast<unsigned char>(name[i]) > 0x7e) n = i;
    }
    raw(name, n);
  }
  void line_start() {
    for (int i = 0; i < level_; i++) put('\t');
  }
  void head(const char* name) {
    line_start();
    put('<');
    name_of(name);
    put('>');
  }
  void tail(const char* name) {
    raw("</", 2);
    name_of(name);
    raw(">\n", 2);
  }

  char* at_;
  int level_ = 0;
};

void plain_site(PlainPage& p, int i) {
  p.open("site");
  p.number_leaf("id", i);
  p.leaf("function", kFunctions[i % 4]);
  p.leaf("file", "src/lib/share/io/http_server.cpp");
  p.number_leaf("count", static_cast<unsigned long>(i) * 17);
  p.number_leaf("bytes", static_cast<unsigned long long>(i) * 40961ULL + 123456789ULL);
  p.number_leaf("delta", static_cast<long>(i) * -311);
  p.number_leaf("address", 0x7f3a12000000UL + static_cast<unsigned long>(i) * 64, 16);
  p.bool_leaf("live", (i & 1) != 0);
  p.close("site");
}

// write_page() by the plain writer; returns the end of the bytes.
char* plain_page(char* buffer) {
  PlainPage p(buffer);
  p.text("<?xml version=\"1.0\"?>\n");
  p.text("<?xml-stylesheet href=\"/leak.xsl\" type=\"text/xsl\"?>\n");
  p.open("response");
  p.open("server");
  p.bool_leaf("is-self", true);
  p.leaf("name", "Quovell Diagnostics");
  p.number_leaf("port", 8080);
  p.leaf("build", "7.1.2-dev");
  p.leaf("date", "Sun, 13 Dec 2026 17:20:00 GMT");
  p.open("request");
  p.leaf("url", "/leak/sites?sort=2-&filter=malloc");
  p.url_leaf("escaped-url", "/leak/sites?sort=2-&filter=malloc");
  p.leaf("path", "/leak/sites");
  p.close("request");
  p.open("process");
  p.leaf("user", "diag");
  p.number_leaf("pid", 41234);
  p.double_leaf("uptime", 93784.25);
  p.close("process");
  p.close("server");
  p.open("sites");
  p.leaf("title", "Leak sites");
  for (int i = 0; i < kSiteRows; i++) plain_site(p, i);
  p.close("sites");
  p.close("response");
  return p.end();
}

void BM_PlainXmlPage(benchmark::State& state) {
  const std::string& bytes = page_bytes();
  std::vector<char> buffer(bytes.size() + 4096);
  char* end = plain_page(buffer.data());
  if (std::string(buffer.data(), end) != bytes) state.SkipWithError("the plain page differs from the writer's");
  for (auto _ : state) {
    benchmark::DoNotOptimize(plain_page(buffer.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_PlainXmlPage);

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
  state.SetLabel("vs:BM_PlainXmlPage");
}
BENCHMARK(BM_WriteXmlPage);

}  // namespace

BENCHMARK_MAIN();
