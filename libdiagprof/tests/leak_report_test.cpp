// The leak reports and pages over a small table built with scripted stacks:
// XML, text and folded output byte for byte, paging, filters, sort keys, one
// site by id, and the switches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_services.hpp"
#include "leak/leak.hpp"
#include "leak/leak_servlets.hpp"
#include "leak_test_support.hpp"

using qvprof::Leak;
using qvprof::LeakSite;

namespace {

using leak_test::CREATE;
using leak_test::NAMELESS;
using leak_test::PRERUN;
using leak_test::RELEASE;

// Frame addresses as the reports print them: lower-case hex with a 0x prefix.
std::string hex(unsigned long value) {
  char text[32];
  snprintf(text, sizeof text, "0x%lx", value);
  return text;
}

// Four sites: bytes still live 8192 (4 KiB pages), 500, 7 (no frames) and 0.
class LeakReportTest : public ::testing::Test {
 protected:
  // The stack scripted before each group decides the site the calls land in. CREATE and PRERUN
  // give three mallocs, 600 bytes, with 100 freed, leaving 500. RELEASE gives the 8192-byte
  // mapping. NAMELESS gives a 50-byte block freed at once. An empty script gives the 7-byte block
  // with no frames.
  void SetUp() override {
    // The frame depth is set before recording starts and must be accepted.
    ASSERT_TRUE(Leak::set_rpc_cnt(8));
    table = leak_test::start_recording();
    leak_test::script({CREATE, PRERUN});
    Leak::malloc(100, at(0x100), 1, 1);
    Leak::malloc(200, at(0x200), 1, 1);
    Leak::malloc(300, at(0x300), 1, 1);
    Leak::free(at(0x100), 1, 1);
    leak_test::script({RELEASE});
    // 8192 bytes count as two 4 KiB pages under mmap_4k, so the totals read 2 and 8192.
    Leak::mmap(8192, 0x7f0000001000, 1, 1);
    leak_test::script({NAMELESS});
    Leak::malloc(50, at(0x400), 1, 1);
    // Freed at once, this site ends with 0 bytes live and sorts last by live bytes.
    Leak::free(at(0x400), 1, 1);
    leak_test::script({});
    Leak::malloc(7, at(0x500), 1, 1);
    Leak::free(at(0x600), 1, 1);  // one miss
  }
  void TearDown() override { leak_test::stop_recording(); }

  // A fixed base gives every test the same addresses; the offsets keep the blocks apart.
  static void* at(unsigned long offset) { return reinterpret_cast<void*>(0x7e0000000000 + offset); }

  // The body of a page for this query (or for the response's own request).
  template <class Page>
  std::string page(const char* uri, leak_test::TextResponse* response = nullptr) {
    leak_test::TextResponse local(uri);
    leak_test::TextResponse* out = response ? response : &local;
    Page servlet;
    servlet.service(out->request(), out);
    return out->body;
  }

  // Takes the first opening and first closing tag only, and gives "(none)" when either is missing.
  // For "<id>3</id>" with name "id": from is 0 and to is 5, so substr(4, 1) is "3".
  static std::string element(const std::string& body, const std::string& name) {
    size_t from = body.find("<" + name + ">");
    size_t to = body.find("</" + name + ">");
    if (from == std::string::npos || to == std::string::npos) return "(none)";
    return body.substr(from + name.size() + 2, to - from - name.size() - 2);
  }

  static int occurrences(const std::string& body, const std::string& text) {
    int n = 0;
    // The search restarts one past each hit, so overlapping matches count too.
    for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) n++;
    return n;
  }

  Leak* table = nullptr;
};

// The slot of the in-use site with this first frame (0: no frames).
long id_of(const Leak* table, unsigned long first_frame) {
  for (unsigned long i = 0; i < Leak::SITE_SLOTS; i++) {
    const LeakSite* site = table->site_at(i);
    if (site != nullptr && site->frames[0] == first_frame) return static_cast<long>(i);
  }
  return -1;
}

std::string totals(const char* type, int alloc_count, int alloc_bytes, int dealloc_count, int dealloc_bytes,
                   int dealloc_misses) {
  // Builds one type's totals block. The release fields are written as zero, which holds for every
  // table built here.
  return std::string("\t\t\t<leak-type-totals>\n\t\t\t\t<type>") + type + "</type>\n" + "\t\t\t\t<alloc-count>" +
         std::to_string(alloc_count) + "</alloc-count>\n" + "\t\t\t\t<alloc-bytes>" + std::to_string(alloc_bytes) +
         "</alloc-bytes>\n" + "\t\t\t\t<dealloc-count>" + std::to_string(dealloc_count) + "</dealloc-count>\n" +
         "\t\t\t\t<dealloc-bytes>" + std::to_string(dealloc_bytes) + "</dealloc-bytes>\n" +
         "\t\t\t\t<dealloc-miss-count>" + std::to_string(dealloc_misses) + "</dealloc-miss-count>\n" +
         "\t\t\t\t<release-count>0</release-count>\n\t\t\t\t<release-bytes>0</release-bytes>\n" +
         "\t\t\t\t<release-miss-count>0</release-miss-count>\n\t\t\t</leak-type-totals>\n";
}

std::string site(long id, const char* type, int alloc_count, int alloc_bytes, int dealloc_count, int dealloc_bytes,
                 const std::string& frames) {
  return "\t\t<leak-site>\n\t\t\t<id>" + std::to_string(id) + "</id>\n\t\t\t<type>" + type + "</type>\n" +
         "\t\t\t<alloc-count>" + std::to_string(alloc_count) + "</alloc-count>\n" + "\t\t\t<alloc-bytes>" +
         std::to_string(alloc_bytes) + "</alloc-bytes>\n" + "\t\t\t<dealloc-count>" + std::to_string(dealloc_count) +
         "</dealloc-count>\n" + "\t\t\t<dealloc-bytes>" + std::to_string(dealloc_bytes) + "</dealloc-bytes>\n" +
         "\t\t\t<release-count>0</release-count>\n\t\t\t<release-bytes>0</release-bytes>\n" + "\t\t\t<frames>\n" +
         frames + "\t\t\t</frames>\n\t\t</leak-site>\n";
}

// A frame without a name gets only its rpc line. The no-frames site is written as an empty rpc
// with the name "no frames available".
std::string frame(const std::string& rpc, const char* name) {
  std::string out = "\t\t\t\t<frame>\n\t\t\t\t\t<rpc>" + rpc + "</rpc>\n";
  if (name != nullptr) out += std::string("\t\t\t\t\t<name>") + name + "</name>\n";
  return out + "\t\t\t\t</frame>\n";
}

TEST_F(LeakReportTest, XmlListsSitesByLiveBytesWithTotals) {
  // Sites are listed by live bytes: 8192, 500, 7, 0. The malloc totals are five allocations of
  // 100+200+300+50+7 = 657 bytes and two frees of 100+50 = 150, with the one miss.
  std::string expected =
      "<leak-detection>\n\t<fstopped>false</fstopped>\n\t<enabled>true</enabled>\n\t<leak-sites>\n"
      "\t\t<pagination>\n\t\t\t<start>1</start>\n\t\t\t<stride>100</stride>\n\t\t\t<count>4</count>\n"
      "\t\t</pagination>\n\t\t<leak-totals>\n" +
      totals("malloc", 5, 657, 2, 150, 1) + totals("mmap_2m", 0, 0, 0, 0, 0) + totals("mmap_4k", 2, 8192, 0, 0, 0) +
      "\t\t</leak-totals>\n" +
      site(id_of(table, RELEASE), "mmap_4k", 2, 8192, 0, 0, frame(hex(RELEASE), "host::thread_stack_release(void*)")) +
      site(id_of(table, CREATE), "malloc", 3, 600, 1, 100,
           frame(hex(CREATE), "thread_stack_create") + frame(hex(PRERUN), "preRun")) +
      site(id_of(table, 0), "malloc", 1, 7, 0, 0, frame("", "no frames available")) +
      site(id_of(table, NAMELESS), "malloc", 1, 50, 1, 50, frame("0x10", nullptr)) +
      "\t</leak-sites>\n</leak-detection>\n";
  EXPECT_EQ(page<qvprof::LeakSitesXmlServlet>("/leak/sites"), expected);
}

TEST_F(LeakReportTest, TextDumpsEverySiteChunked) {
  leak_test::TextResponse response("/leak/sites.txt");
  std::string body = page<qvprof::LeakSitesTxtServlet>("/leak/sites.txt", &response);
  // "length -1" in the head marks a body sent in chunks without a known length.
  EXPECT_EQ(response.head, "Status: 200\nContent-Type: text/plain; length -1\n");
  // Each site is a "Used" line (live bytes and live blocks, e.g. 600-100 = 500 in 3-1 = 2), then
  // its frames, then a blank line. A frame without a name prints "?".
  EXPECT_EQ(body,
            "Used: 8192 (2), mmap: 8192 (2), munmap: 0 (0)\n"
            "\t* host::thread_stack_release(void*) (" +
                hex(RELEASE) +
                ")\n\n"
                "Used: 500 (2), malloc: 600 (3), free: 100 (1)\n"
                "\t* thread_stack_create (" +
                hex(CREATE) +
                ")\n"
                "\t* preRun (" +
                hex(PRERUN) +
                ")\n\n"
                "Used: 7 (1), malloc: 7 (1), free: 0 (0)\n\n"
                "Used: 0 (0), malloc: 50 (1), free: 50 (1)\n"
                "\t* ? (0x10)\n\n");
}

TEST_F(LeakReportTest, FoldedStacksRunFromTheOutermostFrame) {
  // With show=1 the site with nothing live is left out. Frames run outermost first, so preRun
  // comes before thread_stack_create.
  EXPECT_EQ(page<qvprof::LeakSitesFoldedServlet>("/leak/sites.folded?show=1"),
            "host::thread_stack_release(void*) 8192\n"
            "preRun;thread_stack_create 500\n"
            "[no frames] 7\n");
}

TEST_F(LeakReportTest, PagingFollowsStartAndStride) {
  // start plus stride never passes 2147483647. With start 2147483600, the default stride of 100
  // drops to 47. Stride -1 becomes 2147483646 with start 1. Stride "0x10" is read as hex, 16, and
  // a negative start becomes 1.
  struct Case {
    const char* uri;
    const char* start;
    const char* stride;
    int listed;
  } cases[] = {
      {"/leak/sites", "1", "100", 4},
      {"/leak/sites?stride=-1&start=3", "1", "2147483646", 4},
      {"/leak/sites?start=2147483600", "2147483600", "47", 0},
      {"/leak/sites?start=3&stride=1", "3", "1", 1},
      {"/leak/sites?start=4&stride=0x10", "4", "16", 1},
      {"/leak/sites?start=9", "9", "100", 0},
      {"/leak/sites?start=-5&stride=2", "1", "2", 2},
  };
  for (const Case& c : cases) {
    std::string body = page<qvprof::LeakSitesXmlServlet>(c.uri);
    EXPECT_EQ(element(body, "start"), c.start) << c.uri;
    EXPECT_EQ(element(body, "stride"), c.stride) << c.uri;
    // count is the number of matching sites whatever page is shown, and every page carries the
    // totals of all three types.
    EXPECT_EQ(element(body, "count"), "4") << c.uri;
    EXPECT_EQ(occurrences(body, "<leak-site>"), c.listed) << c.uri;
    EXPECT_EQ(occurrences(body, "<leak-type-totals>"), 3) << c.uri;
  }
  std::string third = page<qvprof::LeakSitesXmlServlet>("/leak/sites?start=3&stride=1");
  // The third site by live bytes is the 7-byte one without frames.
  EXPECT_NE(third.find("no frames available"), std::string::npos);
}

TEST_F(LeakReportTest, TypeAndFilterChooseSitesButTotalsCoverTheType) {
  std::string body = page<qvprof::LeakSitesXmlServlet>("/leak/sites?type=mmap_4k&show=2");
  EXPECT_EQ(element(body, "count"), "1");
  // With type=mmap_4k the malloc totals read zero, so the totals cover only the chosen type.
  EXPECT_NE(body.find(totals("malloc", 0, 0, 0, 0, 0)), std::string::npos);
  EXPECT_NE(body.find(totals("mmap_4k", 2, 8192, 0, 0, 0)), std::string::npos);

  struct Case {
    const char* query;
    const char* count;
  } cases[] = {{"?type=MALLOC&show=1", "2"},
               {"?type=malloc&show=2", "1"},
               {"?type=heap", "4"},
               {"?type=mmap_2m", "0"},
               {"?show=7", "4"}};
  // Type names match without regard to case, as MALLOC shows. "heap" and show=7 each give all four
  // sites, and mmap_2m gives none.
  for (const Case& c : cases)
    EXPECT_EQ(element(page<qvprof::LeakSitesXmlServlet>((std::string("/leak/sites") + c.query).c_str()), "count"),
              c.count)
        << c.query;
}

TEST_F(LeakReportTest, SortKeysOrderSitesLargestFirst) {
  // After this release, keys 6 and 7 put the no-frames site first. Keys 0, 2 and the unknown 99
  // put the 8192-byte site first, and keys 3 and 4 the CREATE site.
  table->release(Leak::TYPE_MALLOC, reinterpret_cast<unsigned long>(at(0x500)));
  struct Case {
    int sort;
    unsigned long first;
  } cases[] = {{0, RELEASE}, {2, RELEASE}, {3, CREATE}, {4, CREATE}, {6, 0}, {7, 0}, {99, RELEASE}};
  for (const Case& c : cases) {
    // stride=1 leaves one site on the page, so the first <id> in the body is the site that sorts
    // first.
    std::string uri = "/leak/sites?stride=1&sort=" + std::to_string(c.sort);
    EXPECT_EQ(element(page<qvprof::LeakSitesXmlServlet>(uri.c_str()), "id"), std::to_string(id_of(table, c.first)))
        << c.sort;
  }
}

TEST_F(LeakReportTest, IdShowsThatSiteAloneAndHarmsNothingElse) {
  // An id shows that one site without pagination; this is tried for a site with frames and for the
  // no-frames site.
  for (unsigned long first : {CREATE, 0ul}) {
    long id = id_of(table, first);
    std::string body = page<qvprof::LeakSitesXmlServlet>(("/leak/sites?id=" + std::to_string(id)).c_str());
    EXPECT_EQ(occurrences(body, "<leak-site>"), 1);
    EXPECT_EQ(element(body, "id"), std::to_string(id));
    EXPECT_EQ(body.find("<pagination>"), std::string::npos);
  }
  const std::string bare =
      "<leak-detection>\n\t<fstopped>false</fstopped>\n\t<enabled>true</enabled>\n"
      "</leak-detection>\n";
  // A large id, the largest unsigned 64-bit value, and a negative id all give only the two state
  // lines.
  for (const char* uri : {"/leak/sites?id=1048573", "/leak/sites?id=18446744073709551615", "/leak/sites?id=-1"}) {
    EXPECT_EQ(page<qvprof::LeakSitesXmlServlet>(uri), bare) << uri;
  }
  for (unsigned long i = 1; i < 64; i++) {  // free slots near the start show nothing
    if (table->site_at(i) != nullptr) continue;
    EXPECT_EQ(page<qvprof::LeakSitesXmlServlet>(("/leak/sites?id=" + std::to_string(i)).c_str()), bare);
  }
}

// The plain view other reports are written from gives the XML page's ids
// and figures.
TEST_F(LeakReportTest, VisitedSitesCarryTheReportsIdsAndFigures) {
  struct Seen {
    long id;
    int type, frames;
    unsigned long alloc_count, dealloc_bytes;
  };
  std::vector<Seen> seen;
  // seen reaches the callback only through the context pointer, which visit_sites passes back with
  // each matching site.
  ASSERT_TRUE(Leak::visit_sites(
      Leak::TYPE_MALLOC, 1,
      [](const qvprof::LeakSiteView& site, void* context) {
        static_cast<std::vector<Seen>*>(context)->push_back(
            {static_cast<long>(site.id), site.type, site.frame_count, site.alloc_count, site.dealloc_bytes});
      },
      &seen));
  ASSERT_EQ(seen.size(), 2u);  // still live: the two-frame site and the one without frames
  for (const Seen& site : seen) {
    EXPECT_EQ(site.type, Leak::TYPE_MALLOC);
    if (site.id == id_of(table, CREATE)) {
      EXPECT_EQ(site.frames, 2);
      EXPECT_EQ(site.alloc_count, 3ul);
      EXPECT_EQ(site.dealloc_bytes, 100ul);
    } else {
      EXPECT_EQ(site.id, id_of(table, 0));
      EXPECT_EQ(site.frames, 0);
    }
  }
  char name[128];
  // leak_frame_name fills in a symbol name when the frame has one, and answers false for NAMELESS.
  EXPECT_TRUE(qvprof::leak_frame_name(PRERUN, name, sizeof name));
  EXPECT_STREQ(name, "preRun");
  EXPECT_FALSE(qvprof::leak_frame_name(NAMELESS, name, sizeof name));
}

// A force-stopped tracker keeps its table for the reports: the pages show
// it with the stopped state. Only with tracking off is there nothing to show.
TEST_F(LeakReportTest, PagesShowAForceStoppedTableAndOnlyTheStateWhenOff) {
  auto dump = [this](const char* uri, leak_test::TextResponse* response) {
    // uri[12] is the first letter after "/leak/sites.", so 't' picks the text servlet and anything
    // else the folded one.
    if (uri[12] == 't')
      page<qvprof::LeakSitesTxtServlet>(uri, response);
    else
      page<qvprof::LeakSitesFoldedServlet>(uri, response);
  };
  leak_test::stop_recording();
  // With recording stopped, the force-stopped flag is set directly, keeping the table as it
  // stands.
  Leak::_fstopped = true;
  std::string stopped = page<qvprof::LeakSitesXmlServlet>("/leak/sites");
  EXPECT_EQ(
      stopped.rfind("<leak-detection>\n\t<fstopped>true</fstopped>\n\t<enabled>false</enabled>\n\t<leak-sites>", 0), 0u)
      << stopped;
  // All four sites are still listed after the stop.
  EXPECT_EQ(occurrences(stopped, "<leak-site>"), 4);
  for (const char* uri : {"/leak/sites.txt", "/leak/sites.folded"}) {
    leak_test::TextResponse response(uri);
    dump(uri, &response);
    EXPECT_EQ(response.head.rfind("Status: 200\n", 0), 0u) << uri;
    EXPECT_NE(response.body.find("8192"), std::string::npos) << uri;
  }

  // Clearing the flag leaves tracking plainly off. The XML page then has no <leak-sites>, and both
  // dumps answer a bare 404.
  Leak::_fstopped = false;
  std::string off = page<qvprof::LeakSitesXmlServlet>("/leak/sites");
  EXPECT_EQ(off.rfind("<leak-detection>\n\t<fstopped>false</fstopped>\n\t<enabled>false</enabled>\n", 0), 0u) << off;
  EXPECT_EQ(off.find("<leak-sites>"), std::string::npos) << off;
  for (const char* uri : {"/leak/sites.txt", "/leak/sites.folded"}) {
    leak_test::TextResponse response(uri);
    dump(uri, &response);
    EXPECT_EQ(response.head, "Status: 404\n") << uri;
    EXPECT_EQ(response.body, "") << uri;
  }
}

// This test program does not have the heap interposer loaded: the page says
// that tracking needs it, with the command line that adds it, and an enable
// leaves the process running with tracking off.
TEST_F(LeakReportTest, WithoutTheInterposerThePageShowsHowToAddIt) {
  leak_test::stop_recording();
  std::string body = page<qvprof::LeakSitesXmlServlet>("/leak/sites");
  EXPECT_EQ(element(body, "library"), "libheaphook.so");
  std::string command = element(body, "command");
  EXPECT_EQ(command.rfind("LD_PRELOAD=$PWD/build/lib/libheaphook.so ", 0), 0u) << command;
  // The suggested command reruns this same test program under the interposer.
  EXPECT_NE(command.find("diagprof_leak_report_test"), std::string::npos) << command;
  leak_test::TextResponse enable("/leak/enable?value=true&referer=/leak/sites");
  page<qvprof::EnableLeakServlet>("/leak/enable", &enable);
  // The enable changes nothing without the interposer, yet still redirects to the referer.
  EXPECT_FALSE(Leak::_enabled);
  EXPECT_EQ(enable.head, "Status: 303\nLocation: /leak/sites\n");
}

TEST_F(LeakReportTest, EnableTakesOnlyExactTrueAndRedirects) {
  leak_test::TextResponse keep("/leak/enable?value=true&referer=/leak/sites");
  page<qvprof::EnableLeakServlet>("/leak/enable", &keep);
  // value=true while tracking is already on keeps all four sites.
  EXPECT_TRUE(Leak::_enabled);  // already on: nothing changes
  EXPECT_EQ(table->site_count(), 4ul);
  EXPECT_EQ(keep.head, "Status: 303\nLocation: /leak/sites\n");

  // Only the exact lower-case "true" enables. "True" is taken as off, which disables tracking and
  // clears the table.
  leak_test::TextResponse off("/leak/enable?value=True&referer=/leak/sites");
  page<qvprof::EnableLeakServlet>("/leak/enable", &off);
  EXPECT_FALSE(Leak::_enabled);
  EXPECT_EQ(table->site_count(), 0ul);  // cleared
  EXPECT_EQ(off.head, "Status: 303\nLocation: /leak/sites\n");
}

TEST_F(LeakReportTest, ResetClearsTheTable) {
  leak_test::TextResponse response("/leak/reset?referer=/leak/sites");
  page<qvprof::ResetLeakServlet>("/leak/reset", &response);
  EXPECT_EQ(table->site_count(), 0ul);
  // Reset also clears the miss left by the stray free in SetUp.
  EXPECT_EQ(table->dealloc_misses(Leak::TYPE_MALLOC), 0ul);
  EXPECT_EQ(response.head, "Status: 303\nLocation: /leak/sites\n");
}

}  // namespace
