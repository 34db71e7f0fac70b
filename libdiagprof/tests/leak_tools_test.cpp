// The leak reports for tools over a small table built with scripted stacks:
// the flame graph's boxes and zoom, the heap profile's encoding and figures,
// and growth since the baseline on the pages and in the text report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_services.hpp"
#include "leak/leak_baseline.hpp"
#include "leak/leak_flamegraph.hpp"
#include "leak/leak_pprof.hpp"
#include "leak/leak_servlets.hpp"
#include "leak_test_support.hpp"

using qvprof::Leak;

namespace {

using leak_test::CREATE;
using leak_test::NAMELESS;
using leak_test::PRERUN;
using leak_test::RELEASE;

// Gives each test block its own address at a fixed offset from one base, so a later free can name
// the same block by the same offset.
void* at(unsigned long offset) { return reinterpret_cast<void*>(0x7e0000000000 + offset); }

// Live: 400 bytes in 2 blocks under preRun > thread_stack_create, 100 bytes
// under preRun > host::thread_stack_release, nothing from a nameless frame.
class LeakToolsTest : public ::testing::Test {
 protected:
  // Each script() call sets the frames that every later walk on this thread reports, so the two
  // mallocs after the first call share one two-frame site. The nameless block is freed at once. It
  // counts in the allocated total (300+100+100+50 = 550 bytes) but not in the live one (500 bytes
  // in 3 blocks).
  void SetUp() override {
    ASSERT_TRUE(Leak::set_rpc_cnt(8));
    table = leak_test::start_recording();
    leak_test::script({CREATE, PRERUN});
    Leak::malloc(300, at(0x100), 1, 1);
    Leak::malloc(100, at(0x200), 1, 1);
    leak_test::script({RELEASE, PRERUN});
    Leak::malloc(100, at(0x300), 1, 1);
    leak_test::script({NAMELESS});
    Leak::malloc(50, at(0x400), 1, 1);
    Leak::free(at(0x400), 1, 1);
  }
  // Drops the baseline first so that no growth figures reach the next test, then switches
  // recording off. The table is kept and is cleared again by the next start_recording.
  void TearDown() override {
    qvprof::LeakBaseline::drop();
    leak_test::stop_recording();
  }

  // Runs a servlet against a TextResponse built from uri, which owns the parsed request, and
  // returns the body; the status line and headers go to head when asked for. The forwarding
  // reference lets callers pass a temporary servlet.
  template <class Page>
  static std::string page(const char* uri, Page&& servlet, std::string* head = nullptr) {
    leak_test::TextResponse response(uri);
    servlet.service(response.request(), &response);
    if (head != nullptr) *head = response.head;
    return response.body;
  }

  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  Leak* table = nullptr;
};

// Widths scale 1180 pixels to the 500 live bytes. The 100-byte release box gets 1180*100/500 = 236
// pixels and the 400-byte create box gets 944. The create box starts at 10+236 = 246 because
// host::… sorts before thread_stack_create.
TEST_F(LeakToolsTest, FlameGraphBoxesAreAsWideAsTheirBytes) {
  std::string head;
  std::string svg = page("/leak/flamegraph.svg", qvprof::LeakFlameGraphServlet(), &head);
  // An exact match also shows that the servlet set no header beyond the status, the content type
  // and the cache header.
  EXPECT_EQ(head, "Status: 200\nContent-Type: image/svg+xml; length -1\nCache-Control: no-store\n");
  EXPECT_TRUE(has(svg, "Live bytes: 500 bytes")) << svg;
  // 1180 pixels for 500 bytes; children in name order from the left edge.
  for (const char* part :
       {"<title>all (500 bytes, 100.00%)</title>", "<title>preRun (500 bytes, 100.00%)</title>",
        "<title>host::thread_stack_release(void*) (100 bytes, 20.00%)</title>",
        "<title>thread_stack_create (400 bytes, 80.00%)</title>", "x=\"10.0\" y=\"78.0\" width=\"1180.0\"",
        "x=\"10.0\" y=\"44.0\" width=\"236.0\"", "x=\"246.0\" y=\"44.0\" width=\"944.0\"",
        "href=\"/leak/flamegraph.svg?type=all&amp;show=0&amp;value=live&amp;base=0&amp;root=preRun\""})
    EXPECT_TRUE(has(svg, part)) << part << "\n" << svg;
  // The freed nameless frame would be shown by its address, as the value=alloc case below shows.
  EXPECT_FALSE(has(svg, "0x10"));  // nothing live there
}

// Each case changes one setting. With root=, the zoomed frame's 400 bytes become 100%, and its
// sibling and the all box drop out. value=count gives 2+1 = 3 live blocks, and value=alloc adds
// the freed 50 bytes to reach 550. An unknown root and a type never recorded through malloc both
// give an empty graph.
TEST_F(LeakToolsTest, FlameGraphValuesAndZoom) {
  struct Case {
    const char* uri;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"/leak/flamegraph.svg?root=thread_stack_create",
       {"Live bytes: 400 bytes", "<title>thread_stack_create (400 bytes, 100.00%)</title>", "Show all stacks"},
       {"thread_stack_release", "<title>all"}},
      {"/leak/flamegraph.svg?value=count", {"Live allocations: 3 allocations"}, {}},
      {"/leak/flamegraph.svg?base=1", {"Live bytes (no baseline set): 500 bytes"}, {}},
      {"/leak/flamegraph.svg?value=alloc", {"Allocated bytes: 550 bytes", "0x10 (50 bytes"}, {}},
      {"/leak/flamegraph.svg?root=nowhere", {"Nothing to show"}, {"<g>"}},
      {"/leak/flamegraph.svg?type=mmap_4k", {"Nothing to show"}, {}},
  };
  for (const Case& c : cases) {
    std::string svg = page(c.uri, qvprof::LeakFlameGraphServlet());
    for (const std::string& part : c.present) EXPECT_TRUE(has(svg, part)) << c.uri << ": " << part;
    for (const std::string& part : c.absent) EXPECT_FALSE(has(svg, part)) << c.uri << ": " << part;
  }
}

// Calls the writer directly with stacks worth 1000 bytes, so the long name's box is 1180*100/1000
// = 118 pixels wide. The title keeps the whole name with <, > and & as XML entities. The zoom link
// percent-encodes the name in lowercase hex, underscore included.
TEST_F(LeakToolsTest, FlameGraphNamesAreEscapedAndCutToTheirBox) {
  std::string long_name = "namespace_one::operator<<(std::basic_ostream<char>&, value const&)";
  std::vector<qvprof::FlameStack> stacks = {{{"main", long_name}, 100}, {{"main", "work"}, 900}};
  leak_test::TextResponse response;
  qvprof::write_flame_graph(&response, stacks, {"Live bytes", "bytes", "type=all", ""});
  // 118 pixels hold 16 characters: 15 and the ellipsis.
  EXPECT_TRUE(has(response.body, ">namespace_one::\xE2\x80\xA6</text>")) << response.body;
  EXPECT_TRUE(has(response.body,
                  "<title>namespace_one::operator&lt;&lt;(std::basic_ostream&lt;char&gt;&amp;, value "
                  "const&amp;) (100 bytes, 10.00%)</title>"));
  EXPECT_TRUE(has(response.body, "root=namespace%5fone%3a%3aoperator%3c%3c"));
}

// With recording off, both tool pages answer a bare 404 with no other header.
TEST_F(LeakToolsTest, ToolPagesAnswer404WithTrackingOff) {
  leak_test::stop_recording();
  std::string head;
  page("/leak/flamegraph.svg", qvprof::LeakFlameGraphServlet(), &head);
  EXPECT_EQ(head, "Status: 404\n");
  page("/leak/profile.pb", qvprof::LeakProfileServlet(), &head);
  EXPECT_EQ(head, "Status: 404\n");
}

// A protobuf key is the field number shifted left three bits, or-ed with the wire type: field 6,
// length-delimited, is 6<<3|2 = 0x32. 300 goes out low seven bits first with the continue bit set,
// as 0xac 0x02. The 64 bits of -1 need ten bytes, and field 16's key, 128, already needs two.
TEST(ProtoWriter, EncodesTheWireTypesOfAProfile) {
  struct Case {
    void (*write)(qvprof::ProtoWriter*);
    std::string bytes;
  } cases[] = {
      {[](qvprof::ProtoWriter* w) { w->varint(1, 1); }, std::string("\x08\x01", 2)},
      {[](qvprof::ProtoWriter* w) { w->varint(2, 300); }, std::string("\x10\xac\x02", 3)},
      {[](qvprof::ProtoWriter* w) { w->varint(1, static_cast<unsigned long long>(-1LL)); },
       std::string("\x08") + std::string(9, '\xff') + std::string("\x01", 1)},
      {[](qvprof::ProtoWriter* w) { w->bytes(6, "ab"); }, std::string("\x32\x02"
                                                                      "ab",
                                                                      4)},
      {[](qvprof::ProtoWriter* w) { w->bytes(6, ""); }, std::string("\x32\x00", 2)},
      {[](qvprof::ProtoWriter* w) {
         // Packed values share one length-delimited field: length 3 is one byte for 1 plus two for
         // 300.
         w->packed(1, {1, 300});
       },
       std::string("\x0a\x03\x01\xac\x02", 5)},
      {[](qvprof::ProtoWriter* w) { w->varint(16, 0); }, std::string("\x80\x01\x00", 3)},
  };
  for (const Case& c : cases) {
    qvprof::ProtoWriter writer;
    c.write(&writer);
    EXPECT_EQ(writer.data(), c.bytes);
  }
}

// Top-level fields of a message: number and either a varint or the bytes.
struct Field {
  // Field number, the key shifted right three bits.
  int number;
  // Filled only for wire type 0.
  unsigned long long value;
  std::string bytes;
};

// Reads one base-128 varint at *at and moves *at past it, seven bits per byte with the lowest
// group first. It stops at a byte without the high bit: 0xac 0x02 gives 0x2c + (2 << 7) = 300.
// Running off the end returns the bits read so far.
unsigned long long read_varint(const std::string& data, size_t* at) {
  unsigned long long value = 0;
  for (int shift = 0; *at < data.size(); shift += 7) {
    unsigned char byte = static_cast<unsigned char>(data[(*at)++]);
    value |= static_cast<unsigned long long>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

// Any wire type other than 0 is read as a length and that many bytes. That covers the varint,
// bytes and packed fields written above, but not fixed-width types.
std::vector<Field> fields_of(const std::string& data) {
  std::vector<Field> fields;
  for (size_t at = 0; at < data.size();) {
    unsigned long long key = read_varint(data, &at);
    Field field{static_cast<int>(key >> 3), 0, ""};
    if ((key & 7) == 0) {
      field.value = read_varint(data, &at);
    } else {
      unsigned long long length = read_varint(data, &at);
      // substr stops at the end if the length runs past it; at then passes the size and the loop
      // ends.
      field.bytes = data.substr(at, length);
      at += length;
    }
    fields.push_back(field);
  }
  return fields;
}

std::vector<unsigned long long> packed_of(const std::string& data) {
  std::vector<unsigned long long> values;
  for (size_t at = 0; at < data.size();) values.push_back(read_varint(data, &at));
  return values;
}

// Reads the profile back. Field 6 entries form the string table, whose entry 0 must be empty. Each
// sample (field 2) carries its values as a packed field 2. default_type is an index into the
// strings.
TEST_F(LeakToolsTest, ProfileHoldsEverySiteWithHeapSampleTypes) {
  std::vector<qvprof::LeakSiteCopy> sites;
  ASSERT_TRUE(qvprof::leak_copy_sites(Leak::TYPE_ALL, 0, &sites));
  qvprof::LeakFrameNames names;
  std::string profile = qvprof::leak_profile(sites, {{0x1000, 0x2000, 0, "/bin/host"}}, &names, {false, 0, 42});
  std::vector<std::string> strings;
  std::vector<std::vector<unsigned long long>> values;
  int locations = 0, functions = 0, sample_types = 0, mappings = 0;
  unsigned long long default_type = 0, time = 0;
  for (const Field& f : fields_of(profile)) {
    if (f.number == 6) strings.push_back(f.bytes);
    if (f.number == 2)
      for (const Field& s : fields_of(f.bytes))
        if (s.number == 2) values.push_back(packed_of(s.bytes));
    locations += f.number == 4;
    functions += f.number == 5;
    sample_types += f.number == 1;
    mappings += f.number == 3;
    if (f.number == 14) default_type = f.value;
    if (f.number == 9) time = f.value;
  }
  ASSERT_FALSE(strings.empty());
  EXPECT_EQ(strings[0], "");
  EXPECT_EQ(sample_types, 4);
  EXPECT_EQ(mappings, 1);
  EXPECT_EQ(time, 42u);
  ASSERT_LT(default_type, strings.size());
  EXPECT_EQ(strings[default_type], "inuse_space");
  EXPECT_EQ(locations, 4);  // CREATE, PRERUN, RELEASE, NAMELESS
  EXPECT_EQ(functions, 4);
  // alloc objects, alloc bytes, in-use objects, in-use bytes per site.
  std::vector<std::vector<unsigned long long>> expected = {{2, 400, 2, 400}, {1, 100, 1, 100}, {1, 50, 0, 0}};
  // The order of the samples is not checked, only that each site's values appear. The size check
  // rules out extra samples. The freed nameless block has 1 object and 50 bytes allocated, but
  // none in use.
  for (const auto& v : expected) EXPECT_NE(std::find(values.begin(), values.end(), v), values.end());
  EXPECT_EQ(values.size(), 3u);
  for (const char* name : {"thread_stack_create", "preRun", "host::thread_stack_release(void*)", "0x10", "kind",
                           "malloc", "alloc_objects", "alloc_space", "inuse_objects", "count", "bytes"})
    EXPECT_NE(std::find(strings.begin(), strings.end(), name), strings.end()) << name;
}

// A non-zero sampling period is written as the period (field 12) and explained in a comment (field
// 13), which indexes the string table. No sites are needed for either.
TEST_F(LeakToolsTest, SampledProfileSaysSoInAComment) {
  qvprof::LeakFrameNames names;
  std::string profile = qvprof::leak_profile({}, {}, &names, {false, 4096, 0});
  std::vector<std::string> strings;
  unsigned long long comment = 0, period = 0;
  for (const Field& f : fields_of(profile)) {
    if (f.number == 6) strings.push_back(f.bytes);
    if (f.number == 13) comment = f.value;
    if (f.number == 12) period = f.value;
  }
  EXPECT_EQ(period, 4096u);
  ASSERT_LT(comment, strings.size());
  EXPECT_EQ(strings[comment], "values are estimates from sampling one allocation per 4096 bytes");
}

// The site of this stack depth whose innermost frame is first_frame.
qvprof::LeakSiteCopy copy_of(unsigned long first_frame, int frame_count) {
  // Both depth and innermost frame are matched because RELEASE heads two sites, one of one frame
  // and one of two.
  std::vector<qvprof::LeakSiteCopy> sites;
  qvprof::leak_copy_sites(Leak::TYPE_ALL, 0, &sites);
  for (const auto& s : sites)
    if (s.frame_count == frame_count && s.frames[0] == first_frame) return s;
  // Non-fatal, so the other cases still run.
  ADD_FAILURE() << "no site at " << first_frame;
  return {};
}

// After the baseline, the create site gains 50 bytes and the two-frame release site loses its
// 100-byte block. A new one-frame release site gets 70 bytes. Growth is live now minus live at the
// baseline, so the release site shows -100 bytes and -1 block. alloc_bytes counts only allocations
// since the baseline, so it is 0 for that site.
TEST_F(LeakToolsTest, GrowthIsLiveNowMinusLiveAtTheBaseline) {
  ASSERT_TRUE(qvprof::LeakBaseline::take());
  EXPECT_NE(qvprof::LeakBaseline::taken_at(), 0);
  leak_test::script({CREATE, PRERUN});
  Leak::malloc(50, at(0x500), 1, 1);
  leak_test::script({RELEASE, PRERUN});
  Leak::free(at(0x300), 1, 1);
  leak_test::script({RELEASE});
  Leak::malloc(70, at(0x600), 1, 1);
  struct Case {
    unsigned long first_frame;
    int frame_count;
    long bytes, count, alloc_bytes;
  } cases[] = {{CREATE, 2, 50, 1, 50}, {RELEASE, 1, 70, 1, 70}, {NAMELESS, 1, 0, 0, 0}, {RELEASE, 2, -100, -1, 0}};
  for (const Case& c : cases) {
    qvprof::LeakGrowth g = qvprof::LeakBaseline::growth(copy_of(c.first_frame, c.frame_count));
    EXPECT_EQ(g.live_bytes, c.bytes) << c.first_frame << "/" << c.frame_count;
    EXPECT_EQ(g.live_count, c.count) << c.first_frame << "/" << c.frame_count;
    EXPECT_EQ(g.alloc_bytes, c.alloc_bytes) << c.first_frame << "/" << c.frame_count;
  }
  // The flame graph of growth leaves out what shrank.
  std::string svg = page("/leak/flamegraph.svg?base=1", qvprof::LeakFlameGraphServlet());
  // Only the sites that grew are summed: 50 + 70 = 120, without the -100.
  EXPECT_TRUE(has(svg, "Live bytes grown since the baseline: 120 bytes")) << svg;
}

// The clear comes after the baseline, so growth on the create site is the new 10 bytes in 1 block,
// not 10 - 400.
TEST_F(LeakToolsTest, ClearedTableStartsGrowthAfresh) {
  ASSERT_TRUE(qvprof::LeakBaseline::take());
  leak_test::start_recording();  // clears, as enabling and reset do
  leak_test::script({CREATE, PRERUN});
  Leak::malloc(10, at(0x700), 1, 1);
  qvprof::LeakGrowth g = qvprof::LeakBaseline::growth(copy_of(CREATE, 2));
  EXPECT_EQ(g.live_bytes, 10);
  EXPECT_EQ(g.live_count, 1);
}

// Since the baseline, the nameless site gained 30 bytes, the create site lost its 300-byte block
// and the release site is unchanged. Three sites are listed after the detection report, ordered
// +30, 0, -300 under sort=8. Under sort=9, the nameless site's one new block shows as a growth
// count of 1.
TEST_F(LeakToolsTest, SitesPageListsGrowthOnlyOnceABaselineIsSet) {
  qvprof::LeakSitesXmlServlet report;
  const char* uri = "/leak/sites?sort=8";
  std::string before = page(uri, qvprof::LeakSitesPageServlet(&report));
  EXPECT_FALSE(has(before, "<leak-growth>"));
  ASSERT_TRUE(qvprof::LeakBaseline::take());
  leak_test::script({NAMELESS});
  Leak::malloc(30, at(0x800), 1, 1);
  leak_test::script({CREATE, PRERUN});
  Leak::free(at(0x100), 1, 1);
  std::string after = page(uri, qvprof::LeakSitesPageServlet(&report));
  size_t growth = after.find("<leak-growth>");
  ASSERT_NE(growth, std::string::npos) << after;
  EXPECT_LT(after.find("</leak-detection>"), growth);
  std::string listed = after.substr(growth);
  EXPECT_TRUE(has(listed, "<baseline-time>")) << listed;
  EXPECT_TRUE(has(listed, "<count>3</count>")) << listed;
  // Largest growth first: +30, 0, -300.
  size_t up = listed.find("<growth-bytes>30</growth-bytes>"), same = listed.find("<growth-bytes>0</growth-bytes>"),
         down = listed.find("<growth-bytes>-300</growth-bytes>");
  ASSERT_NE(down, std::string::npos) << listed;
  EXPECT_LT(up, same);
  EXPECT_LT(same, down);
  std::string by_count = page("/leak/sites?sort=9&stride=1", qvprof::LeakSitesPageServlet(&report));
  EXPECT_TRUE(has(by_count.substr(by_count.find("<leak-growth>")), "<growth-count>1</growth-count>")) << by_count;
}

// The baseline line comes after the sites and gives the growth since then, here +25 bytes in +1
// allocation.
TEST_F(LeakToolsTest, TextReportNamesTheBaseline) {
  qvprof::LeakSitesTxtServlet report;
  ASSERT_TRUE(qvprof::LeakBaseline::take());
  leak_test::script({CREATE, PRERUN});
  Leak::malloc(25, at(0x900), 1, 1);
  std::string text = page("/leak/sites.txt", qvprof::LeakSitesTextPageServlet(&report));
  EXPECT_TRUE(has(text, " UTC; live since then: +25 bytes in +1 allocations\n")) << text;
  EXPECT_EQ(text.rfind("Baseline: ", 0) == 0, false);  // after the sites
}

// The setter redirects to the referer from the query and takes a baseline as it does so; TearDown
// drops it again.
TEST_F(LeakToolsTest, SetBaselineRedirectsBack) {
  std::string head;
  page("/leak/baseline?referer=/leak/sites", qvprof::SetLeakBaselineServlet(), &head);
  EXPECT_EQ(head, "Status: 303\nLocation: /leak/sites\n");
  EXPECT_NE(qvprof::LeakBaseline::taken_at(), 0);
}

}  // namespace
