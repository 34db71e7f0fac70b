// The authenticator: what each pair of settings builds (databases, rules,
// errors), the unauthenticated privilege, the rules' decisions over a local
// user database and this machine's accounts, and logins that are refused
// with the password wiped on every path.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "security/authenticator.hpp"
#include "security_test_support.hpp"

using namespace qvprof;
using namespace qvprof_test;

namespace {

// Each line holds a user, a stored password field and a group. bob has no group, and shadowed's
// empty password field is what login reports as a shadow password.
const char kPasswd[] =
    "operator1:abcdefghijklm:admins\n"
    "guest1:abcdefghijklm:guests\n"
    "ops1:abcdefghijklm:ops\n"
    "bob:abcdefghijklm:\n"
    "shadowed::ops\n";

// Settings passed to init, and what the authenticator should hold afterwards: database and rule
// counts and whether authentication is on.
struct InitCase {
  const char* what;
  const char* authentication;
  const char* authorization;
  const char* message;  // "" for success; "%P" stands for the directory
  unsigned int dbs;
  unsigned int rules;
  bool enabled;
};

}  // namespace

// Every case starts from a fresh authenticator set to off. Items are taken in order, so "os,Off"
// has built one database before Off fails. A failed init can still leave authentication enabled.
// "Vm" reads security.conf from the directory, whose two lines give two rules. A parse error or a
// zero level leaves no rules.
TEST(AuthenticatorInit, SettingsBuildDatabasesAndRulesOrFail) {
  TempDir dir;
  dir.write("passwd", kPasswd);
  dir.write("security.conf", "grant user bob level 5\ndeny all\n");
  std::string other_passwd = dir.write("other", "carol::\n");
  std::string other_conf = dir.write("rules", "grant all level 2\n");
  std::string bad_conf = dir.write("bad", "grant all level\n");
  std::string local_list = "vm,os," + other_passwd;
  std::string bad_conf_error = "Parse error at " + bad_conf + " line 1";
  const InitCase cases[] = {
      {"off", "off", "9", "", 0, 0, false},
      {"off in capitals, authorization unused", "OFF", "0", "", 0, 0, false},
      {"off mixed", "off,os", "9", "Mixing \"off\" with forms of authentication is ambiguous (\"off,os\")", 0, 0, true},
      {"off mixed late", "os,Off", "9", "Mixing \"Off\" with forms of authentication is ambiguous (\"os,Off\")", 1, 0,
       true},
      {"os with a level", "os", "5", "", 1, 1, true},
      {"level zero", "os", "0", "The authorization level for all users is set to zero", 1, 0, true},
      {"vm rules", "VM", "Vm", "", 1, 2, true},
      {"a rules path", "os", other_conf.c_str(), "", 1, 1, true},
      {"a bad rules file", "os", bad_conf.c_str(), bad_conf_error.c_str(), 1, 0, true},
      {"missing rules", "os", "%P/none", "Unable to open the security configuration file (\"%P/none\")", 1, 0, true},
      {"three databases", local_list.c_str(), "9", "", 3, 1, true},
      {"an empty item", "os,,vm", "9", "Unable to open the local user database file (\"\")", 2, 0, true},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.what);
    Authenticator auth("off", "9", dir.path().c_str());
    // Starts at 99, so a success case shows that init sets the code to 0 itself.
    Result result(99);
    std::string authorization = with_path(c.authorization, dir.path());
    auth.init(c.authentication, authorization.c_str(), result);
    expect_outcome(result, c.message, dir.path());
    EXPECT_EQ(auth.users().db_count(), c.dbs);
    EXPECT_EQ(auth.conf().rule_count(), c.rules);
    EXPECT_EQ(auth.is_authentication_enabled(), c.enabled);
    // The setting is kept as given, capitals included.
    EXPECT_STREQ(auth.authentication(), c.authentication);
  }
}

// A failed init still stores its settings: passing null later reuses vm and vm once the files
// exist. Running init twice gives one database and one rule, not two. Switching to off drops both.
TEST(AuthenticatorInit, MissingPasswdAndKeptSettings) {
  TempDir dir;
  Authenticator auth("off", "9", dir.path().c_str());
  Result result;
  auth.init("vm", "vm", result);
  EXPECT_EQ(result.code(), -1);
  EXPECT_EQ(result.message(), "Unable to open the local user database file (\"" + dir.path() + "/passwd\")");

  // Null settings keep the stored ones; each init starts from nothing.
  dir.write("passwd", kPasswd);
  dir.write("security.conf", "grant all level 3\n");
  auth.init(nullptr, nullptr, result);
  EXPECT_EQ(result.code(), 0) << result.message();
  EXPECT_STREQ(auth.authentication(), "vm");
  EXPECT_STREQ(auth.authorization(), "vm");
  auth.init(nullptr, nullptr, result);
  EXPECT_EQ(auth.users().db_count(), 1u);
  EXPECT_EQ(auth.conf().rule_count(), 1u);
  auth.init("off", nullptr, result);
  EXPECT_EQ(auth.users().db_count(), 0u);
  EXPECT_EQ(auth.conf().rule_count(), 0u);
}

// The level comes from the authorization setting alone. A number sets the level and a trailing @
// adds engineering access. A name, an empty string or a path gives level 9 without the flag.
TEST(Authenticator, UnauthenticatedPrivilege) {
  struct Case {
    const char* authorization;
    int level;
    bool flag;
  } cases[] = {{"9", 9, false},  {"9@", 9, true}, {"3", 3, false},         {"0", 0, false},
               {"vm", 9, false}, {"", 9, false},  {"/etc/rules", 9, false}};
  for (const Case& c : cases) {
    Authenticator auth("off", c.authorization, "/nowhere");
    Privilege privilege = auth.unauthenticated_privilege();
    EXPECT_EQ(privilege.level(), c.level) << c.authorization;
    EXPECT_EQ(privilege.has_engineering_access(), c.flag) << c.authorization;
  }
}

// The rules read by the authenticator, applied over its own databases: the
// local passwd file first, then this machine's accounts (for "owner").
TEST(AuthenticatorRules, DecisionsOfTheFirstMatchingRule) {
  // The account running the test; only the owner rule grants it, and bob, though listed in passwd,
  // does not match that rule.
  const std::string owner = getpwuid(getuid())->pw_name;
  const std::string none = "No authorization level is defined for user \"";
  struct Case {
    const char* rules;
    std::string user;
    std::string message;
    const char* privilege;  // "5", "9@", ...
  } cases[] = {
      {"grant user operator1 level 9@\ngrant all level 3\n", "operator1", "", "9@"},
      {"grant user operator1 level 9@\ngrant all level 3\n", "bob", "", "3"},
      {"deny group guests\ngrant all level 5\n", "guest1", "Access denied", "0"},
      {"deny group guests\ngrant all level 5\n", "bob", "", "5"},
      {"grant all level 5\ndeny group guests\n", "guest1", "", "5"},
      {"grant owner level 4\n", owner, "", "4"},
      {"grant owner level 4\n", "bob", none + "bob\"", "0"},
      {"grant group ops level 6\ndeny all\n", "ops1", "", "6"},
      {"grant group ops level 6\ndeny all\n", "shadowed", "", "6"},
      {"grant group ops level 6\ndeny all\n", "bob", "Access denied", "0"},
      {"grant group admins level 7@\n", "operator1", "", "7@"},
      {"grant group nosuch level 5\n", "bob", none + "bob\"", "0"},
      {"grant user bob level 0\ngrant all level 5\n", "bob", "Access denied", "0"},
      {"# nothing\n", "bob", none + "bob\"", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " for " + c.user);
    TempDir dir;
    dir.write("passwd", kPasswd);
    dir.write("security.conf", c.rules);
    // Rules come from security.conf in the directory and apply over the passwd file and this
    // machine's accounts.
    Authenticator auth("vm,os", "vm", dir.path().c_str());
    Result result;
    auth.init(nullptr, nullptr, result);
    ASSERT_EQ(result.code(), 0) << result.message();
    // Privilege and result start out set, so each case shows that apply_rules overwrites both. The
    // code stays 0 even on denial, which shows only in the message and level 0. The first matching
    // rule decides, and a level-0 grant counts as denied.
    Privilege privilege(8, true);
    result = Result(5, "left from before");
    auth.conf().apply_rules(c.user.c_str(), &auth.users(), result, privilege);
    EXPECT_EQ(result.code(), 0);
    EXPECT_EQ(result.message(), c.message);
    std::string got = std::to_string(privilege.level()) + (privilege.has_engineering_access() ? "@" : "");
    EXPECT_EQ(got, c.privilege);
  }
}

// No login gets past the password check in this build, and none ends the
// process; the password is wiped and the privilege is level 0 every time.
TEST(AuthenticatorLogin, RefusedWithThePasswordWiped) {
  TempDir dir;
  dir.write("passwd", kPasswd);
  dir.write("security.conf", "grant all level 9@\n");
  struct Case {
    const char* what;
    const char* authentication;
    const char* user;
    const char* message;
  } cases[] = {
      {"unknown user", "vm", "nobody_here", "Invalid username or password"},
      {"shadow password", "vm", "shadowed", "Shadow passwords are not supported"},
      {"a stored password", "vm", "operator1", "Invalid username or password"},
      {"the process owner", "os", getpwuid(getuid())->pw_name, nullptr},
      {"authentication off", "off", "operator1", "Invalid username or password"},
      {"a broken setting", "vm,off", "operator1",
       "Mixing \"off\" with forms of authentication is ambiguous (\"vm,off\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No init is called; the "vm,off" case still gets the mixing error, from authenticate.
    Authenticator auth(c.authentication, "vm", dir.path().c_str());
    char password[] = "s3cret!pass";
    Result result;
    // Starts at level 9 with engineering access, so the reset to level 0 is visible.
    Privilege privilege(9, true);
    auth.authenticate(c.user, password, result, privilege);
    EXPECT_EQ(result.code(), -1);
    // The owner's account is shadowed on most systems; either way it is refused.
    if (c.message != nullptr) {
      EXPECT_STREQ(result.message(), c.message);
    }
    // Compares every byte of the buffer, terminator included, so the whole password must be
    // zeroed.
    EXPECT_EQ(std::string(password, sizeof password), std::string(sizeof password, '\0'));
    EXPECT_EQ(privilege.level(), 0);
    EXPECT_FALSE(privilege.has_engineering_access());
  }
}

// One authenticator serves three logins. carol is unknown at first, then is added with an empty
// password field and refused as shadowed. Then passwd is removed and the open error names it, so
// each login reads the files again.
TEST(AuthenticatorLogin, EveryLoginRereadsTheFiles) {
  TempDir dir;
  dir.write("passwd", "bob:abcdefghijklm:\n");
  dir.write("security.conf", "grant all level 5\n");
  Authenticator auth("vm", "vm", dir.path().c_str());
  Result result;
  Privilege privilege;
  char password[] = "pw";
  auth.authenticate("carol", password, result, privilege);
  EXPECT_STREQ(result.message(), "Invalid username or password");
  dir.write("passwd", "bob:abcdefghijklm:\ncarol::\n");
  auth.authenticate("carol", password, result, privilege);
  EXPECT_STREQ(result.message(), "Shadow passwords are not supported");
  unlink(dir.file("passwd").c_str());
  auth.authenticate("carol", password, result, privilege);
  EXPECT_EQ(result.message(), "Unable to open the local user database file (\"" + dir.file("passwd") + "\")");
}
