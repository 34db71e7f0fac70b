// The XML writer's output: nesting with tab indentation, leaves of every
// type, screening of bytes that would break the document, and the cap on
// indentation.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "io/xml.hpp"
#include "io_test_support.hpp"

using namespace qvprof;
using namespace qvprof_test;

namespace {

// The bytes one writer call sends, written without any status or header.
std::string written_by(const std::function<void(Response*)>& write) {
  Exchange x;
  write(&x.response());
  return x.received();
}

}  // namespace

TEST(Xml, NestedElementsIndentByLevel) {
  start_runtime();
  std::string out = written_by([](Response* r) {
    Xml a(r, "a");
    {
      Xml b(r, "b");
      Xml::leaf(r, "c", "text");
    }
    Xml::leaf(r, "message", static_cast<const char*>(nullptr));
  });
  EXPECT_EQ(out, "<a>\n\t<b>\n\t\t<c>text</c>\n\t</b>\n\t<message/>\n</a>\n");
}

TEST(Xml, LeavesOfEveryType) {
  start_runtime();
  struct Case {
    const char* what;
    std::function<void(Response*)> write;
    const char* expected;
  };
  const Case cases[] = {
      {"escaped", [](Response* r) { Xml::leaf(r, "v", "<&>'\""); }, "<v>&lt;&amp;&gt;&apos;&quot;</v>\n"},
      {"raw", [](Response* r) { Xml::rleaf(r, "v", "<&>"); }, "<v><&></v>\n"},
      {"raw null", [](Response* r) { Xml::rleaf(r, "v", nullptr); }, "<v/>\n"},
      {"url", [](Response* r) { Xml::uleaf(r, "u", "/a b?c"); }, "<u>%2fa%20b%3fc</u>\n"},
      {"url null", [](Response* r) { Xml::uleaf(r, "u", nullptr); }, "<u/>\n"},
      {"formatted", [](Response* r) { Xml::leaff(r, "f", "%d<%s", 1, "x"); }, "<f>1<x</f>\n"},
      {"true", [](Response* r) { Xml::leaf(r, "b", true); }, "<b>true</b>\n"},
      {"false", [](Response* r) { Xml::leaf(r, "b", false); }, "<b>false</b>\n"},
      {"char", [](Response* r) { Xml::leaf(r, "n", static_cast<char>(-1)); }, "<n>-1</n>\n"},
      {"short", [](Response* r) { Xml::leaf(r, "n", static_cast<short>(-300)); }, "<n>-300</n>\n"},
      {"int", [](Response* r) { Xml::leaf(r, "n", -70000); }, "<n>-70000</n>\n"},
      {"unsigned char", [](Response* r) { Xml::leaf(r, "n", static_cast<unsigned char>(200)); }, "<n>200</n>\n"},
      {"unsigned short", [](Response* r) { Xml::leaf(r, "n", static_cast<unsigned short>(65535)); }, "<n>65535</n>\n"},
      {"unsigned int", [](Response* r) { Xml::leaf(r, "n", 4294967295u); }, "<n>4294967295</n>\n"},
      {"long", [](Response* r) { Xml::leaf(r, "n", -5000000000L); }, "<n>-5000000000</n>\n"},
      {"unsigned long", [](Response* r) { Xml::leaf(r, "n", 18446744073709551615UL); }, "<n>18446744073709551615</n>\n"},
      {"long long", [](Response* r) { Xml::leaf(r, "n", -9LL); }, "<n>-9</n>\n"},
      {"unsigned long long", [](Response* r) { Xml::leaf(r, "n", 9ULL); }, "<n>9</n>\n"},
      {"float", [](Response* r) { Xml::leaf(r, "d", 1.5f); }, "<d>1.500000</d>\n"},
      {"double", [](Response* r) { Xml::leaf(r, "d", -0.25); }, "<d>-0.250000</d>\n"},
      {"precise", [](Response* r) { Xml::leaf_precise_double(r, "d", 0.1); }, "<d>0.10000000000000000555</d>\n"},
      {"hex zero", [](Response* r) { Xml::xleaf(r, "x", 0); }, "<x>0</x>\n"},
      {"hex int", [](Response* r) { Xml::xleaf(r, "x", 255); }, "<x>0xff</x>\n"},
      {"hex negative char", [](Response* r) { Xml::xleaf(r, "x", static_cast<char>(-1)); }, "<x>0xffffffff</x>\n"},
      {"hex negative short", [](Response* r) { Xml::xleaf(r, "x", static_cast<short>(-2)); }, "<x>0xfffffffe</x>\n"},
      {"hex unsigned char", [](Response* r) { Xml::xleaf(r, "x", static_cast<unsigned char>(0xab)); }, "<x>0xab</x>\n"},
      {"hex long", [](Response* r) { Xml::xleaf(r, "x", 0x123456789aL); }, "<x>0x123456789a</x>\n"},
      {"hex negative long", [](Response* r) { Xml::xleaf(r, "x", -1L); }, "<x>0xffffffffffffffff</x>\n"},
      {"hex unsigned long long", [](Response* r) { Xml::xleaf(r, "x", 0x100000000ULL); }, "<x>0x100000000</x>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(written_by(c.write), c.expected) << c.what;
}

// A byte that is neither printable nor white space cuts the text before it
// and is reported in three lines of the log file.
TEST(Xml, BadBytesCutTheTextAndAreLogged) {
  start_runtime();
  char path[] = "/tmp/qvprof-io-log-XXXXXX";
  ::close(mkstemp(path));
  std::string out;
  {
    Log log("test", path);
    Log::set(&log);
    out = written_by([](Response* r) {
      Xml::leaf(r, "v", "abc\x01" "def");
      Xml::rleaf(r, "r", "caf\xc3\xa9");
      Xml e(r, "na\x7fme");
    });
    Log::set(nullptr);
  }
  EXPECT_EQ(out, "<v>abc</v>\n<r>caf</r>\n<na>\n</na>\n");
  EXPECT_EQ(read_all_file(path),
            "ERROR: Illegal XML in response buffer after...\n"
            "ERROR: \"abc\"\n"
            "ERROR: Invalid value 0x01 at buffer pos 3.\n"
            "ERROR: Illegal XML in response buffer after...\n"
            "ERROR: \"caf\"\n"
            "ERROR: Invalid value 0xC3 at buffer pos 3.\n"
            "ERROR: Illegal XML in response buffer after...\n"
            "ERROR: \"na\"\n"
            "ERROR: Invalid value 0x7F at buffer pos 2.\n"
            "ERROR: Illegal XML in response buffer after...\n"
            "ERROR: \"na\"\n"
            "ERROR: Invalid value 0x7F at buffer pos 2.\n");
  unlink(path);
  EXPECT_EQ(Response::check_response_printable("tab\tnew\nline\r", 13), 13);
}

// Vertical tab and form feed are white space to C but not characters of an
// XML document: a parser rejects the whole page when either appears in it.
TEST(Xml, OnlyTabNewlineAndReturnPassAsWhiteSpace) {
  start_runtime();
  struct Case {
    const char* text;
    int printable;
  } cases[] = {{"a\tb\nc\rd", 7}, {"ab\vcd", 2}, {"abc\fd", 3}, {"\x1f", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Response::check_response_printable(c.text, strlen(c.text)), c.printable);
  }
  EXPECT_EQ(written_by([](Response* r) { Xml::leaf(r, "v", "x\vy"); }), "<v>x</v>\n");
}

TEST(Xml, IndentationStopsAt128Tabs) {
  start_runtime();
  std::string out = written_by([](Response* r) {
    for (int i = 0; i < 130; i++) Xml::begin(r, "e");
    Xml::leaf(r, "deep", 1);
    for (int i = 0; i < 130; i++) Xml::end(r, "e");
  });
  EXPECT_NE(out.find("\n" + std::string(128, '\t') + "<deep>1</deep>\n"), std::string::npos);
  EXPECT_EQ(out.find(std::string(129, '\t')), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 5), "</e>\n");  // back at level 0
}
