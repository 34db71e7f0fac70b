// The XML writer's output: nesting with tab indentation, leaves of every
// type, screening of bytes that would break the document, and the cap on
// indentation.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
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
    std::string expected;
  };
  const Case cases[] = {
      {"escaped", [](Response* r) { Xml::leaf(r, "v", "<&>'\""); }, "<v>&lt;&amp;&gt;&apos;&quot;</v>\n"},
      {"white space", [](Response* r) { Xml::leaf(r, "v", "a\tb\nc\rd"); }, "<v>a\tb\nc\rd</v>\n"},
      {"empty", [](Response* r) { Xml::leaf(r, "v", ""); }, "<v></v>\n"},
      {"raw", [](Response* r) { Xml::rleaf(r, "v", "<&>"); }, "<v><&></v>\n"},
      {"raw null", [](Response* r) { Xml::rleaf(r, "v", nullptr); }, "<v/>\n"},
      {"url", [](Response* r) { Xml::uleaf(r, "u", "/a b?c"); }, "<u>%2fa%20b%3fc</u>\n"},
      {"url null", [](Response* r) { Xml::uleaf(r, "u", nullptr); }, "<u/>\n"},
      {"formatted", [](Response* r) { Xml::leaff(r, "f", "%d<%s", 1, "x'"); }, "<f>1&lt;x&apos;</f>\n"},
      {"formatted, cut", [](Response* r) { Xml::leaff(r, "f", "%s", "ok\x01<script>"); }, "<f>ok</f>\n"},
      {"formatted, long", [](Response* r) { Xml::leaff(r, "f", "%300d&", 7); },
       "<f>" + std::string(299, ' ') + "7&amp;</f>\n"},
      {"true", [](Response* r) { Xml::leaf(r, "b", true); }, "<b>true</b>\n"},
      {"false", [](Response* r) { Xml::leaf(r, "b", false); }, "<b>false</b>\n"},
      {"char", [](Response* r) { Xml::leaf(r, "n", static_cast<char>(-1)); }, "<n>-1</n>\n"},
      {"short", [](Response* r) { Xml::leaf(r, "n", static_cast<short>(-300)); }, "<n>-300</n>\n"},
      {"int", [](Response* r) { Xml::leaf(r, "n", -70000); }, "<n>-70000</n>\n"},
      {"unsigned char", [](Response* r) { Xml::leaf(r, "n", static_cast<unsigned char>(200)); }, "<n>200</n>\n"},
      {"unsigned short", [](Response* r) { Xml::leaf(r, "n", static_cast<unsigned short>(65535)); }, "<n>65535</n>\n"},
      {"unsigned int", [](Response* r) { Xml::leaf(r, "n", 4294967295u); }, "<n>4294967295</n>\n"},
      {"long", [](Response* r) { Xml::leaf(r, "n", -5000000000L); }, "<n>-5000000000</n>\n"},
      {"unsigned long", [](Response* r) { Xml::leaf(r, "n", 18446744073709551615UL); },
       "<n>18446744073709551615</n>\n"},
      {"long long", [](Response* r) { Xml::leaf(r, "n", -9LL); }, "<n>-9</n>\n"},
      {"unsigned long long", [](Response* r) { Xml::leaf(r, "n", 9ULL); }, "<n>9</n>\n"},
      {"zero", [](Response* r) { Xml::leaf(r, "n", 0); }, "<n>0</n>\n"},
      {"int min", [](Response* r) { Xml::leaf(r, "n", std::numeric_limits<int>::min()); }, "<n>-2147483648</n>\n"},
      {"long long min", [](Response* r) { Xml::leaf(r, "n", std::numeric_limits<long long>::min()); },
       "<n>-9223372036854775808</n>\n"},
      {"long long max", [](Response* r) { Xml::leaf(r, "n", std::numeric_limits<long long>::max()); },
       "<n>9223372036854775807</n>\n"},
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
      {"hex int min", [](Response* r) { Xml::xleaf(r, "x", std::numeric_limits<int>::min()); }, "<x>0x80000000</x>\n"},
      {"hex long long min", [](Response* r) { Xml::xleaf(r, "x", std::numeric_limits<long long>::min()); },
       "<x>0x8000000000000000</x>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(written_by(c.write), c.expected) << c.what;
}

// Numbers are written straight where they belong once their digits are
// counted: every count, on both sides of each power of ten, written into
// the ring and through the writer's own buffer (when the traffic is logged).
TEST(Xml, NumbersOfEveryLength) {
  start_runtime();
  for (unsigned long logged : {0ul, DebugFlag::HTTP_CONTENT}) {
    TempLog log;
    DebugFlag::set(logged);
    unsigned long long power = 1;  // 10^0 up to 10^19, the largest that fits
    for (int exponent = 0; exponent <= 19; exponent++, power *= 10) {
      for (unsigned long long value : {power - 1, power, power + 1}) {
        EXPECT_EQ(written_by([&](Response* r) { Xml::leaf(r, "n", value); }), "<n>" + std::to_string(value) + "</n>\n")
            << value;
      }
    }
    DebugFlag::set(0);
  }
}

// Text far longer than a line, through rings smaller than it, about its
// size and far larger.
TEST(Xml, LongTextIsEscapedWhole) {
  start_runtime();
  std::string text, escaped;
  for (int i = 0; i < 500; i++) {
    text += "a&b<c>d\"e'f";
    escaped += "a&amp;b&lt;c&gt;d&quot;e&apos;f";
  }
  for (unsigned long ring : {16UL, 4096UL, kOutputSize}) {
    Exchange x("/page", ring);
    Xml::leaf(&x.response(), "v", text.c_str());
    Xml::rleaf(&x.response(), "r", text.c_str());
    EXPECT_EQ(x.received(), "<v>" + escaped + "</v>\n<r>" + text + "</r>\n") << ring;
  }
}

// A byte that is neither printable nor white space cuts the text before it
// and is reported in three lines of the log file.
TEST(Xml, BadBytesCutTheTextAndAreLogged) {
  start_runtime();
  TempLog log;
  std::string out = written_by([](Response* r) {
    Xml::leaf(r, "v",
              "abc\x01"
              "def");
    Xml::rleaf(r, "r", "caf\xc3\xa9");
    Xml e(r, "na\x7fme");
  });
  EXPECT_EQ(out, "<v>abc</v>\n<r>caf</r>\n<na>\n</na>\n");
  EXPECT_EQ(log.text(),
            "ERROR: Illegal XML in response buffer after...\n"
            "ERROR: \"abc\"\n"
            "ERROR: Invalid value 0x01 at buffer pos 3.\n"
            "ERROR: Illegal XML in response buffer after...\n"
            "ERROR: \"caf\"\n"
            "ERROR: Invalid value 0xC3 at buffer pos 3.\n"
            "ERROR: Illegal XML in response buffer after...\n"
            "ERROR: \"na\"\n"
            "ERROR: Invalid value 0x7F at buffer pos 2.\n");  // once: the element's end uses the length found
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

// ---------------------------------------------------------------------------
// A generated document, byte for byte

namespace {

// Writes a document that uses every writer call, driven by a fixed
// pseudo-random sequence: text with bytes that need entities, the white space
// that passes, bytes that cut it, names with such bytes, and integers of
// every width at their extremes.
class DocumentWriter {
 public:
  explicit DocumentWriter(Response* r) : r_(r) {}

  // One root element around everything, as a document has.
  void write(int calls) {
    Xml root(r_, "document");
    for (int i = 0; i < calls; i++) write_one(next() % 10);
    while (depth_ > 0) end();
  }

 private:
  unsigned long next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned long>(state_ >> 33);
  }

  // Mostly bytes that pass or need an entity; now and then one that cuts.
  const char* text(unsigned long most) {
    static const char kPassing[] = "aZ09 .:/_-&<>\"'\t\n\r";
    static const char kCutting[] = "\v\f\x01\x1f\x7f\x80\xc3\xff";
    unsigned long n = next() % (most + 1);
    for (unsigned long i = 0; i < n; i++) {
      bool cut = next() % 24 == 0;
      text_[i] = cut ? kCutting[next() % (sizeof kCutting - 1)] : kPassing[next() % (sizeof kPassing - 1)];
    }
    text_[n] = '\0';
    return text_;
  }

  // Raw leaves carry text that is already XML: a character reference
  // and an element among plain bytes.
  const char* markup(unsigned long most) {
    static const char* const kPieces[] = {"a", "Z", "0", " ", ":", "&amp;", "&#x41;", "<i>b</i>", "\t", "\n"};
    text_[0] = '\0';
    unsigned long n = next() % (most / 8 + 1);
    for (unsigned long i = 0; i < n; i++) strcat(text_, kPieces[next() % (sizeof kPieces / sizeof *kPieces)]);
    return text_;
  }

  const char* name() {
    static const char* const kNames[] = {"a", "site", "function-name", "x_1", "na\x7fme", "b\vad"};
    unsigned long pick = next() % 40;
    return kNames[pick < 38 ? pick % 4 : 4 + pick % 2];
  }

  template <typename T>
  T integer() {
    switch (next() % 5) {
      case 0:
        return std::numeric_limits<T>::min();
      case 1:
        return std::numeric_limits<T>::max();
      case 2:
        return static_cast<T>(0);
      case 3:
        return static_cast<T>(-1);
      default:
        return static_cast<T>(state_);
    }
  }

  void begin() {
    names_[depth_] = name();
    Xml::begin(r_, names_[depth_++]);
  }
  void end() { Xml::end(r_, names_[--depth_]); }

  void write_one(unsigned long call) {
    switch (call) {
      case 0:
        return depth_ < 8 && next() % 3 != 0 ? begin() : depth_ > 0 ? end() : begin();
      case 1:
        return Xml::leaf(r_, name(), next() % 8 == 0 ? nullptr : text(40));
      case 2:
        return Xml::rleaf(r_, name(), next() % 8 == 0 ? nullptr : markup(40));
      case 3:
        return url_leaf();
      case 4:
        return Xml::leaff(r_, name(), "%d:%s", integer<int>(), text(10));
      case 5:
        return Xml::leaf(r_, name(), next() % 2 == 0);
      case 6:
        return signed_leaves();
      case 7:
        return unsigned_leaves();
      case 8:
        return floating_leaves();
      default:
        return hex_leaves();
    }
  }

  void url_leaf() {
    if (next() % 8 == 0) return Xml::uleaf(r_, name(), nullptr);
    unsigned long n = next() % 20;
    for (unsigned long i = 0; i < n; i++) text_[i] = static_cast<char>(1 + next() % 255);
    text_[n] = '\0';
    Xml::uleaf(r_, name(), text_);
  }

  void signed_leaves() {
    Xml::leaf(r_, name(), integer<char>());
    Xml::leaf(r_, name(), integer<short>());
    Xml::leaf(r_, name(), integer<int>());
    Xml::leaf(r_, name(), integer<long>());
    Xml::leaf(r_, name(), integer<long long>());
  }

  void unsigned_leaves() {
    Xml::leaf(r_, name(), integer<unsigned char>());
    Xml::leaf(r_, name(), integer<unsigned short>());
    Xml::leaf(r_, name(), integer<unsigned int>());
    Xml::leaf(r_, name(), integer<unsigned long>());
    Xml::leaf(r_, name(), integer<unsigned long long>());
  }

  void floating_leaves() {
    double value = static_cast<double>(integer<int>()) / 7.0;
    Xml::leaf(r_, name(), static_cast<float>(value));
    Xml::leaf(r_, name(), value);
    Xml::leaf_precise_double(r_, name(), value);
  }

  void hex_leaves() {
    Xml::xleaf(r_, name(), integer<char>());
    Xml::xleaf(r_, name(), integer<unsigned char>());
    Xml::xleaf(r_, name(), integer<short>());
    Xml::xleaf(r_, name(), integer<unsigned short>());
    Xml::xleaf(r_, name(), integer<int>());
    Xml::xleaf(r_, name(), integer<unsigned int>());
    Xml::xleaf(r_, name(), integer<long>());
    Xml::xleaf(r_, name(), integer<unsigned long>());
    Xml::xleaf(r_, name(), integer<long long>());
    Xml::xleaf(r_, name(), integer<unsigned long long>());
  }

  Response* r_;
  unsigned long long state_ = 0x9e3779b97f4a7c15ULL;
  const char* names_[8] = {};
  int depth_ = 0;
  char text_[64] = {};
};

const char kGolden[] = DIAGPROF_TESTS_DIR "/io_xml_document.golden";

// Whether xmllint accepts the text as a well-formed document (its
// complaints go to the test's standard error).
bool well_formed(const std::string& text) {
  FILE* pipe = popen("xmllint --noout -", "w");
  if (pipe == nullptr) return false;
  fwrite(text.data(), 1, text.size(), pipe);
  return pclose(pipe) == 0;
}

}  // namespace

// The same document through a ring that holds it whole, through a ring far
// smaller than one line (flushed to the peer as it fills), and with the
// traffic copied into the log.
TEST(Xml, GeneratedDocumentMatchesItsRecordedText) {
  start_runtime();
  if (getenv("QV_RECORD_GOLDEN") != nullptr) {  // re-records the file after a deliberate change
    Exchange x("/page");
    DocumentWriter(&x.response()).write(200);
    std::ofstream(kGolden, std::ios::binary) << x.received();
  }
  const std::string expected = read_file(kGolden);
  ASSERT_GT(expected.size(), 10000u);
  EXPECT_TRUE(well_formed(expected));
  struct Case {
    const char* what;
    unsigned long ring;
    unsigned long logged;
  } cases[] = {
      {"large ring", kOutputSize, 0}, {"small ring", 16, 0}, {"logged traffic", kOutputSize, DebugFlag::HTTP_CONTENT}};
  for (const Case& c : cases) {
    TempLog log;
    DebugFlag::set(c.logged);
    Exchange x("/page", c.ring);
    DocumentWriter(&x.response()).write(200);
    DebugFlag::set(0);
    EXPECT_TRUE(x.received() == expected) << c.what;
  }
}
