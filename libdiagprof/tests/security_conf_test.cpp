// Reading "security.conf" from real files: the rules and settings each text
// gives, the exact parse errors with path and line, and how long lines,
// comments, blanks and a missing last newline are read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "security/security_conf.hpp"
#include "security/user_db.hpp"
#include "security_test_support.hpp"

using namespace qvprof;
using namespace qvprof_test;

namespace {

// The rules as "kind[:name]=level[@]", space-separated, in file order.
std::string describe(const SecurityConf& conf) {
  // Walks the rules by index through rule_count and rule_at, so the string keeps the order the
  // reader stored them; a configuration with no rules gives "", which the settings-only cases
  // expect.
  std::string out;
  for (unsigned int i = 0; i < conf.rule_count(); i++) {
    const SecurityRule& rule = conf.rule_at(i);
    // A kind outside the four known values prints as "?", so a case fails visibly instead of
    // matching another kind.
    const char* kind = rule.kind() == SecurityRule::OWNER   ? "owner"
                       : rule.kind() == SecurityRule::USER  ? "user"
                       : rule.kind() == SecurityRule::GROUP ? "group"
                       : rule.kind() == SecurityRule::ALL   ? "all"
                                                            : "?";
    if (!out.empty()) out += " ";
    out += kind;
    // A rule with an empty name, as every owner and all rule in the cases, prints without the
    // ":name" part.
    if (rule.name()[0] != '\0') out += std::string(":") + rule.name();
    // A deny rule shows as level 0, e.g. "deny group guests" gives "group:guests=0".
    out += "=" + std::to_string(rule.privilege().level());
    // The flag comes from a level written as "9@" in the text.
    if (rule.privilege().has_engineering_access()) out += "@";
  }
  return out;
}

// One file text and everything expected after reading it; authentication and timeout default to
// the values a fresh or cleared SecurityConf holds, on and 1800.
struct ReadCase {
  const char* what;
  std::string text;
  const char* message;  // "" for success, else the parse error ("%P" for the path)
  // The describe() output expected afterwards; on an error it still holds the rules read from
  // lines before the failing one.
  const char* rules;
  bool authentication = true;
  int timeout = 1800;
};

// Longer than the 1023-character line the cases read whole, so texts built with it show how the
// rest of an over-long line is taken.
const std::string kLong(1100, 'x');

}  // namespace

// Each case reads a fresh SecurityConf from a file in its own temporary directory, so nothing
// carries from one case to the next.
TEST(SecurityConfRead, TextsGiveRulesSettingsOrTheFirstError) {
  // read_and_expect replaces "%P" with the written file's path before comparing.
  const std::string error1 = "Parse error at %P line 1";
  // Statements stop at the first bad line; the level takes one digit, so "95" is 9, and the flag
  // only as the second of exactly two characters, so "9@x" has none; a timeout must be a positive
  // int, and 0, -5, "10s" and 2147483648 all fail; "5#" still reads as 5, but "5#x" and "grant#x"
  // fail; past 1023 characters a statement goes on, so "deny user bob" then "grant all level 9" is
  // one bad line, while a comment also goes on and hides that text; a NUL byte fails a statement
  // but not a comment.
  const ReadCase cases[] = {
      {"user then all", "grant user operator1 level 9@\ngrant all level 3\n", "", "user:operator1=9@ all=3"},
      {"deny before grant", "deny group guests\ngrant all level 5\n", "", "group:guests=0 all=5"},
      {"owner, no last newline", "grant owner level 4", "", "owner=4"},
      {"deny each subject", "deny owner\ndeny all\ndeny user bob\n", "", "owner=0 all=0 user:bob=0"},
      {"timeout", "set session timeout 600\n", "", "", true, 600},
      {"disable then enable", "disable authentication\n", "", "", false},
      {"enable again", "disable authentication\nenable authentication\n", "", "", true},
      {"blanks and tabs", "  \tgrant   all\t\tlevel  5  \t\n", "", "all=5"},
      {"comments and empty lines", "# head\n\n   # indented\n\t\ngrant all level 5 # tail\n", "", "all=5"},
      {"'#' right after a token ends it", "grant all level 5#\n", "", "all=5"},
      {"'#' inside a token splits it", "grant all level 5#x\n", error1.c_str(), ""},
      {"'#' after the keyword", "grant#x all level 5\n", error1.c_str(), ""},
      {"level digit and more", "grant all level 95\n", "", "all=9"},
      {"flag only as the second of two", "grant all level 9@x\n", "", "all=9"},
      {"zero timeout", "set session timeout 0\n", error1.c_str(), ""},
      {"timeout not a number", "set session timeout 10s\n", error1.c_str(), ""},
      {"negative timeout", "set session timeout -5\n", error1.c_str(), ""},
      {"timeout beyond int", "set session timeout 2147483648\n", error1.c_str(), ""},
      {"timeout token count", "set session timeout\n", error1.c_str(), ""},
      {"level not a privilege", "grant all level x\n", error1.c_str(), ""},
      {"level missing", "grant all level\n", error1.c_str(), ""},
      {"token after the level", "grant all level 7 extra\n", error1.c_str(), ""},
      {"six tokens", "grant user bob level 7 extra\n", error1.c_str(), ""},
      {"other keyword than level", "grant all rank 7\n", error1.c_str(), ""},
      {"missing subject", "grant\n", error1.c_str(), ""},
      {"unknown subject", "grant everyone level 7\n", error1.c_str(), ""},
      {"missing name", "grant group\n", error1.c_str(), ""},
      {"name that is a keyword slot", "grant user level 5\n", error1.c_str(), ""},
      {"invalid user name", "grant user bad-name level 5\n", error1.c_str(), ""},
      {"16-character name", "deny user abcdefghijklmnop\n", error1.c_str(), ""},
      {"15-character name", "deny user abcdefghijklmno\n", "", "user:abcdefghijklmno=0"},
      {"deny with more", "deny all now\n", error1.c_str(), ""},
      {"keywords are case-sensitive", "Grant all level 5\n", error1.c_str(), ""},
      {"unknown statement", "frobnicate\n", error1.c_str(), ""},
      {"enable what", "enable sessions\n", error1.c_str(), ""},
      {"disable with more", "disable authentication now\n", error1.c_str(), ""},
      {"rules before an error stay", "grant all level 5\n\ndeny group\ngrant owner level 9\n",
       "Parse error at %P line 3", "all=5"},
      {"a 1023-character line", "grant all level 5" + std::string(1023 - 17, ' ') + "\ngrant owner level 1\n", "",
       "all=5 owner=1"},
      {"a long line ending in blanks", "grant all level 5" + std::string(1100, ' ') + "\n", "", "all=5"},
      {"a long line ending in a comment", "grant all level 5" + std::string(1100, ' ') + "# note\n", "", "all=5"},
      {"a long comment stays a comment", "#" + std::string(1022, ' ') + "grant all level 9\ngrant all level 2\n", "",
       "all=2"},
      {"a long trailing comment", "grant all level 2 #" + kLong + " grant owner level 9\n", "", "all=2"},
      {"a long statement goes on", "deny user bob" + std::string(1100, ' ') + "grant all level 9\n", error1.c_str(),
       ""},
      {"a NUL byte cuts a statement", std::string("grant all level 5\0 9@\n", 22), error1.c_str(), ""},
      {"a NUL byte inside a comment", std::string("grant all level 5 #\0x\n", 22), "", "all=5"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object per case, because a read appends to whatever an earlier read stored.
    SecurityConf conf;
    read_and_expect(conf, c.text, "security.conf", c.message);
    EXPECT_EQ(describe(conf), c.rules);
    // Settings are checked on failures too: a rejected setting line leaves the default, e.g. "set
    // session timeout 0" keeps 1800.
    EXPECT_EQ(conf.is_authentication_enabled(), c.authentication);
    EXPECT_EQ(conf.session_timeout(), c.timeout);
    // No text may leave a stored rule that fails is_valid, such as a user rule with an empty name.
    for (unsigned int i = 0; i < conf.rule_count(); i++) EXPECT_TRUE(conf.rule_at(i).is_valid());
  }
}

TEST(SecurityConfRead, MissingFileAndAppending) {
  TempDir dir;
  SecurityConf conf;
  Result result;
  std::string missing = dir.file("security.conf");
  // A path with no file fails with code -1 and a message that quotes the path.
  conf.read(missing.c_str(), result);
  EXPECT_EQ(result.code(), -1);
  EXPECT_EQ(result.message(), "Unable to open the security configuration file (\"" + missing + "\")");

  // A second file appends to the rules of the first; clear() starts over.
  conf.read(dir.write("a.conf", "grant all level 3\nset session timeout 60\n").c_str(), result);
  // The second file's rules go after the first's, and only the settings it names change: the
  // timeout of 60 from a.conf stays while authentication is turned off.
  conf.read(dir.write("b.conf", "deny owner\ndisable authentication\n").c_str(), result);
  EXPECT_EQ(result.code(), 0);
  EXPECT_EQ(describe(conf), "all=3 owner=0");
  EXPECT_EQ(conf.session_timeout(), 60);
  EXPECT_FALSE(conf.is_authentication_enabled());
  // clear() drops the rules and restores both defaults, authentication on and a timeout of 1800.
  conf.clear();
  EXPECT_EQ(describe(conf), "");
  EXPECT_TRUE(conf.is_authentication_enabled());
  EXPECT_EQ(conf.session_timeout(), 1800);
}

// A FIFO would block the reader until a writer came, /dev/zero never ends
// and a directory has no lines: only regular files are configuration.
TEST(ConfigurationFiles, OnlyRegularFilesAreRead) {
  TempDir dir;
  std::string fifo = dir.file("fifo");
  // The test stops here if the FIFO cannot be made, since the loop needs it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Each non-regular path goes to both readers; each fails with its own "Unable to open" message
  // naming the path.
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path()}) {
    SCOPED_TRACE(path);
    SecurityConf conf;
    Result result;
    conf.read(path.c_str(), result);
    EXPECT_EQ(result.message(), "Unable to open the security configuration file (\"" + path + "\")");
    LocalUserDb db;
    db.read(path.c_str(), result);
    EXPECT_EQ(result.message(), "Unable to open the local user database file (\"" + path + "\")");
  }
  // A link to a regular file is read.
  std::string target = dir.write("rules", "grant all level 3\n");
  std::string link = dir.file("security.conf");
  // Reading through the link must succeed, so a link is judged by the regular file it points to.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  SecurityConf conf;
  Result result;
  conf.read(link.c_str(), result);
  EXPECT_EQ(result.code(), 0) << result.message();
  EXPECT_EQ(describe(conf), "all=3");
}

// Adds 40 user rules one at a time; each must come back at its own index with name and level
// intact, so growing the store keeps order and names.
TEST(SecurityConf, RulesGrowPastTheirFirstRoom) {
  SecurityConf conf;
  // Levels cycle 0 to 9, e.g. rule 23 is named "u23" with level 3.
  for (int i = 0; i < 40; i++) conf.add(SecurityRule::USER, Privilege(i % 10), ("u" + std::to_string(i)).c_str());
  ASSERT_EQ(conf.rule_count(), 40u);
  for (int i = 0; i < 40; i++) {
    EXPECT_EQ(conf.rule_at(i).name(), "u" + std::to_string(i));
    EXPECT_EQ(conf.rule_at(i).privilege().level(), i % 10);
  }
}

TEST(SecurityRule, Validity) {
  // Kinds 0 and 16 are invalid; owner and all need no name, even a null one, while user and group
  // need a nonempty name that passes the name rule, so "a.b" fails.
  struct Case {
    int kind;
    const char* name;
    bool valid;
  } cases[] = {
      {0, "", false},
      {16, "", false},
      {SecurityRule::OWNER, nullptr, true},
      {SecurityRule::ALL, "", true},
      {SecurityRule::USER, "operator_1", true},
      {SecurityRule::USER, "", false},
      {SecurityRule::USER, "a.b", false},
      {SecurityRule::GROUP, "admins", true},
      {SecurityRule::GROUP, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The privilege is the same in every case, so only kind and name decide validity.
    EXPECT_EQ(SecurityRule(c.kind, Privilege(5), c.name).is_valid(), c.valid);
  }
  // Names are cut to 15 characters.
  EXPECT_STREQ(SecurityRule(SecurityRule::USER, Privilege(1), "abcdefghijklmnopq").name(), "abcdefghijklmno");
}

TEST(Privilege, ParseAndSufficiency) {
  struct ParseCase {
    const char* text;
    bool fails;
    int level;
    bool flag;
  } parses[] = {
      {"", true, 7, true},     {"x9", true, 7, true},    {"@", true, 7, true},
      {"0", false, 0, false},  {"5", false, 5, false},   {"9@", false, 9, true},
      {"95", false, 9, false}, {"9@@", false, 9, false}, {"3 ", false, 3, false},
  };
  for (const ParseCase& c : parses) {
    SCOPED_TRACE(c.text);
    // Every parse starts from level 7 with the flag, so a failed parse is seen to leave both: "",
    // "x9" and "@" keep 7 and the flag.
    Privilege privilege(7, true);
    // parse returns true on failure; "3 " succeeds as 3 and "9@@" gives 9 without the flag.
    EXPECT_EQ(Privilege::parse(c.text, privilege), c.fails);
    EXPECT_EQ(privilege.level(), c.level);
    EXPECT_EQ(privilege.has_engineering_access(), c.flag);
  }
  Privilege unchanged(7, true);
  // A null text is a failure.
  EXPECT_TRUE(Privilege::parse(nullptr, unchanged));

  // is_sufficient is asked of the required privilege with the held one: an equal or higher held
  // level passes, a lower one fails, a required flag must be held, and held level -1 fails a
  // requirement of 0.
  struct SufficientCase {
    Privilege required, held;
    bool sufficient;
  } checks[] = {
      {Privilege(1), Privilege(1), true},        {Privilege(5), Privilege(4), false},
      {Privilege(1, true), Privilege(9), false}, {Privilege(1, true), Privilege(1, true), true},
      {Privilege(0), Privilege(-1), false},      {Privilege(9), Privilege(9, true), true},
  };
  for (const SufficientCase& c : checks)
    EXPECT_EQ(c.required.is_sufficient(c.held), c.sufficient) << c.required.level() << " for " << c.held.level();
}
