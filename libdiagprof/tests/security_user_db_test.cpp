// The local user database: reading "passwd" files (users, groups and every
// error with path and line), writing them back, and the user and group
// record rules the readers rely on.
#include <gtest/gtest.h>

#include <string>

#include "security/user_db.hpp"
#include "security_test_support.hpp"

using namespace qvprof;
using namespace qvprof_test;

namespace {

// "name:encrypted" per user, then "group=member,member" per group.
std::string describe(const UserDb& db) {
  std::string out;
  // Users first, as "name:encrypted"; an empty encrypted field leaves "name:", as in "operator2:".
  for (unsigned int i = 0; i < db.user_count(); i++)
    out += std::string(out.empty() ? "" : " ") + db.user_at(i).name() + ":" + db.user_at(i).encrypted_password();
  for (unsigned int g = 0; g < db.group_count(); g++) {
    const Group& group = db.group_at(g);
    // Each group adds " group=" and its members in stored order, so a group without members prints
    // as "name=".
    out += std::string(" ") + group.name() + "=";
    for (unsigned int m = 0; m < group.member_count(); m++)
      out += std::string(m == 0 ? "" : ",") + group.member_at(m).name();
  }
  return out;
}

// content is describe() output after the read, including what was stored before the failing line.
struct ReadCase {
  const char* what;
  std::string text;
  const char* message;  // "" for success; "%P" stands for the path
  const char* content;
};

}  // namespace

TEST(LocalUserDbRead, TextsGiveUsersGroupsOrTheFirstError) {
  // A line is name:encrypted:groups; the group list ends at an empty name, so "g1,,g2" joins only
  // g1 and a trailing comma is harmless; the encrypted field holds at most 13 characters or none;
  // reading stops at the first error and keeps what came before, including the failing line's
  // user, as "bad group name" keeps a:x with ops=a; a "\r" or a NUL byte in the list drops the
  // whole list.
  const ReadCase cases[] = {
      {"two groups", "operator1:abcdefghijklm:admins,ops\n", "",
       "operator1:abcdefghijklm admins=operator1 ops=operator1"},
      {"shadow marker, no groups", "operator2::\n", "", "operator2:"},
      {"shared group", "a:x:ops\nb:*:ops,dev\n", "", "a:x b:* ops=a,b dev=b"},
      {"an empty name ends the list", "a:x:g1,,g2\n", "", "a:x g1=a"},
      {"trailing comma", "a:x:g1,\n", "", "a:x g1=a"},
      {"comments", "# users\na:x:\n#b:x:\n", "", "a:x"},
      {"15-character name", "abcdefghijklmno:x:\n", "", "abcdefghijklmno:x"},
      {"14-character encrypted field", "op:abcdefghijklmn:\n", "Invalid encrypted password at %P line 1", ""},
      {"duplicate user", "operator1:x:\noperator1:y:\n", "Duplicate username at %P line 2", "operator1:x"},
      {"empty line", "a:x:\n\n", "Expected a ':' at %P line 2", "a:x"},
      {"no colon", "operator1\n", "Expected a ':' at %P line 1", ""},
      {"one colon", "operator1:x\n", "Expected a ':' at %P line 1", ""},
      {"16-character name", "abcdefghijklmnop:x:\n", "Invalid username at %P line 1", ""},
      {"'-' in a name", "op-1:x:\n", "Invalid username at %P line 1", ""},
      {"empty name", ":x:\n", "Invalid username at %P line 1", ""},
      {"bad group name", "a:x:ops,bad.group\n", "Invalid group name at %P line 1", "a:x ops=a"},
      {"member twice", "a:x:ops,ops\n", "Duplicate group member at %P line 1", "a:x ops=a"},
      // The user is added before the end of its line is checked.
      {"no last newline", "a:x:\nb:y:ops", "Expected an end-of-line at %P line 2", "a:x b:y"},
      {"carriage return", "a:x:ops\r\n", "Invalid group name at %P line 1", "a:x"},
      {"a longer line", "a:x:" + std::string(1100, 'g') + "\n", "Expected an end-of-line at %P line 1", "a:x"},
      {"a long comment stays a comment", "#" + std::string(1022, ' ') + "root:abc:admins\nb:y:\n", "", "b:y"},
      {"a NUL byte in the group list", std::string("a:x:ops\0junk\n", 13), "Expected an end-of-line at %P line 1",
       "a:x"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database per case, so earlier users cannot cause duplicate errors.
    LocalUserDb db;
    read_and_expect(db, c.text, "passwd", c.message);
    EXPECT_EQ(describe(db), c.content);
  }
}

TEST(LocalUserDbRead, LinesUpTo1023CharactersAreWhole) {
  // Groups g100,g101,... then one whose name ends on the line's last character.
  auto line_of = [](size_t length) {
    std::string line = "a:x:";
    // Adds 5-character "gNNN," entries while more than 6 characters remain, then pads with 2 to 6
    // 'z's; for 1023 that is g100 to g302, 1019 characters, then "zzzz", and for 1024 the same
    // groups then "zzzzz".
    for (int i = 100; line.size() + 6 < length; i++) line += "g" + std::to_string(i) + ",";
    return line + std::string(length - line.size(), 'z');
  };
  for (size_t length : {1023, 1024}) {
    SCOPED_TRACE(length);
    TempDir dir;
    std::string line = line_of(length);
    ASSERT_EQ(line.size(), length);
    std::string path = dir.write("passwd", line + "\nb:y:\n");
    LocalUserDb db;
    Result result;
    db.read(path.c_str(), result);
    // The last group's name is everything after the final comma, the 'z' run.
    std::string last = line.substr(line.rfind(',') + 1);
    if (length == 1023) {
      EXPECT_EQ(result.code(), 0) << result.message();
      ASSERT_NE(db.group_by_name(last.c_str()), nullptr);
      EXPECT_TRUE(db.group_by_name(last.c_str())->contains("a"));
      EXPECT_NE(db.user_by_name("b"), nullptr);
    } else {
      EXPECT_EQ(result.message(), "Expected an end-of-line at " + path + " line 1");
      EXPECT_EQ(db.user_by_name("b"), nullptr);
    }
  }
}

// A passwd linked to a file of password hashes must not put a hash into a
// message that is logged or shown.
TEST(LocalUserDbRead, ErrorsNeverQuoteTheLine) {
  const std::string hash = "$6$salt$0123456789abcdefHASH";
  // Each text puts the hash in a different field of a line that fails.
  const std::string texts[] = {"root:" + hash + ":0:0:root:/root:/bin/bash\n", "a:x:" + hash + "\n",
                               "a:x:\na:" + hash + ":\n", "a:x:g,g," + hash + "\n", hash + "\n"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TempDir dir;
    std::string path = dir.write("passwd", text);
    LocalUserDb db;
    Result result;
    db.read(path.c_str(), result);
    EXPECT_EQ(result.code(), -1);
    // The message must quote nothing of the line, checked by the "HASH" part, yet still give path
    // and line.
    EXPECT_EQ(std::string(result.message()).find("HASH"), std::string::npos) << result.message();
    EXPECT_NE(std::string(result.message()).find(path + " line "), std::string::npos) << result.message();
  }
}

TEST(LocalUserDbRead, MissingFile) {
  TempDir dir;
  LocalUserDb db;
  Result result;
  std::string path = dir.file("passwd");
  // A missing passwd gives code -1 and a message quoting the path.
  db.read(path.c_str(), result);
  EXPECT_EQ(result.code(), -1);
  EXPECT_EQ(result.message(), "Unable to open the local user database file (\"" + path + "\")");
}

TEST(LocalUserDbWrite, WritesUsersWithTheirGroupsAndReadsBack) {
  TempDir dir;
  LocalUserDb db;
  db.add_user(User("a", "abcdefghijklm"));
  db.add_user(User("b", ""));
  db.add_user(User("c", "*"));
  // The password of the User passed here is not written; each written line takes it from the user
  // list.
  db.add_user_to_group("ops", User("a", ""));
  db.add_user_to_group("dev", User("c", ""));
  db.add_user_to_group("ops", User("c", ""));
  db.add_group(Group("empty"));
  std::string path = dir.file("passwd");
  // write returns 0 on success and -1 on failure, as the last checks show.
  ASSERT_EQ(db.write(path.c_str()), 0);
  // Groups follow the order of the groups; a group without members is not written.
  EXPECT_EQ(read_all_text(path), "a:abcdefghijklm:ops\nb::\nc:*:ops,dev\n");

  LocalUserDb again;
  Result result;
  again.read(path.c_str(), result);
  EXPECT_EQ(result.code(), 0) << result.message();
  // Reading back gives the same users and groups, members in user order: ops=a,c.
  EXPECT_EQ(describe(again), "a:abcdefghijklm b: c:* ops=a,c dev=c");

  // Both a path inside a missing directory and /dev/full, which refuses writes for lack of space,
  // give -1.
  EXPECT_EQ(db.write(dir.file("no/such/dir").c_str()), -1);
  EXPECT_EQ(db.write("/dev/full"), -1);
}

TEST(User, NamesPasswordsAndStrength) {
  struct NameCase {
    const char* name;
    bool valid;
  } names[] = {{"operator_1", true},
               {"abcdefghijklmno", true},
               {"abcdefghijklmnop", false},
               {"op-1", false},
               {"", false},
               {"ünï", false},
               {"a b", false}};
  for (const NameCase& c : names) {
    // Users and groups share one name rule: 15 characters at most, with "-", space, non-ASCII
    // letters and the empty name rejected.
    EXPECT_EQ(User::is_valid_name(c.name), c.valid) << c.name;
    EXPECT_EQ(Group::is_valid_name(c.name), c.valid) << c.name;
  }
  EXPECT_FALSE(User::is_valid_name(nullptr));
  // A plain password is 1 to 15 characters.
  EXPECT_TRUE(User::is_valid_password("p"));
  EXPECT_TRUE(User::is_valid_password("123456789012345"));
  EXPECT_FALSE(User::is_valid_password("1234567890123456"));
  EXPECT_FALSE(User::is_valid_password(""));
  // An encrypted field may be empty and holds at most 13 characters.
  EXPECT_TRUE(User::is_valid_encrypted_password(""));
  EXPECT_TRUE(User::is_valid_encrypted_password("abcdefghijklm"));
  EXPECT_FALSE(User::is_valid_encrypted_password("abcdefghijklmn"));

  struct StrengthCase {
    const char* password;
    const char* message;  // "" when strong
  } strengths[] = {
      {"abcd1234", "A password should contain at least one special character"},
      {"abc!1234", ""},
      {"a1!b2", "A password should be at least eight characters in length"},
      {"12345678!", "A password should contain at least one (lower or upper case) letter (a-z, A-Z)"},
      {"abcdefgh!", "A password should contain at least one numeric character (0-9)"},
      {"Abcdefg1<", ""},
      {"", "A password should be at least eight characters in length"},
  };
  // "" fails every rule yet gets the length message, so length is checked before the character
  // classes.
  for (const StrengthCase& c : strengths) {
    // The Result starts at 99 with a message, so both must be overwritten, with an empty message
    // when strong.
    Result result(99, "left from before");
    EXPECT_EQ(User::is_strong_password(c.password, result), c.message[0] == '\0') << c.password;
    EXPECT_EQ(result.code(), c.message[0] == '\0' ? 0 : -1) << c.password;
    EXPECT_STREQ(result.message(), c.message);
  }

  // Fields are cut to 15 and 13 characters.
  User long_one("abcdefghijklmnopq", "abcdefghijklmnopq");
  EXPECT_STREQ(long_one.name(), "abcdefghijklmno");
  EXPECT_STREQ(long_one.encrypted_password(), "abcdefghijklm");
  // The cut name passes the name rule, so the user stays valid.
  EXPECT_TRUE(long_one.is_valid());
  for (const char* shadow : {"", "*", "x"}) EXPECT_TRUE(User("a", shadow).has_shadow_password());
  // "xy" is not a shadow marker, unlike "", "*" and "x".
  EXPECT_FALSE(User("a", "xy").has_shadow_password());
  EXPECT_FALSE(User("a-b", "").is_valid());
}

TEST(User, PasswordEncryptionIsNotPartOfThisBuild) {
  EXPECT_FALSE(User::can_encrypt_passwords());
  User user("a", "abcdefghijklm");
  // EXPECT_DEATH runs the call in a child process and expects it to end with a message naming the
  // source file and a line number.
  EXPECT_DEATH(user.is_password("secret"), "qvprof: unimplemented: .* src/lib/share/security/user.cpp:[0-9]+");
}

TEST(UserDb, AddDeleteAndLookUp) {
  UserDb db;
  for (int i = 0; i < 20; i++) db.add_user(User(("u" + std::to_string(i)).c_str(), "x"));
  EXPECT_EQ(db.user_count(), 20u);
  ASSERT_NE(db.user_by_name("u19"), nullptr);
  EXPECT_EQ(db.user_by_name("U19"), nullptr);
  // delete_user returns 0 when it removed the user and 1 when no user had that name.
  EXPECT_EQ(db.delete_user("u3"), 0);
  EXPECT_EQ(db.delete_user("u3"), 1);
  EXPECT_EQ(db.user_by_name("u3"), nullptr);
  // Deleting moves later users down, so index 3 now holds u4.
  EXPECT_STREQ(db.user_at(3).name(), "u4");
  // A plain UserDb has no current user.
  EXPECT_EQ(db.current_user(), nullptr);

  // add_user_to_group returns the group and the same group on each call with that name.
  Group* ops = db.add_user_to_group("ops", User("u1", ""));
  EXPECT_EQ(db.add_user_to_group("ops", User("u2", "")), ops);
  EXPECT_EQ(db.group_count(), 1u);
  EXPECT_TRUE(ops->contains("u2"));
  // delete_member follows delete_user's codes: 0 removed, 1 absent.
  EXPECT_EQ(ops->delete_member(User("u2", "")), 0);
  EXPECT_EQ(ops->delete_member(User("u2", "")), 1);
  EXPECT_FALSE(ops->contains("u2"));
  EXPECT_TRUE(ops->is_valid());
  // add_member accepts a name that fails the rule, and the group then reports itself invalid.
  ops->add_member(User("bad-name", ""));
  EXPECT_FALSE(ops->is_valid());
  // delete_group uses the same codes, 0 removed, 1 absent.
  EXPECT_EQ(db.delete_group("ops"), 0);
  EXPECT_EQ(db.delete_group("ops"), 1);
  EXPECT_EQ(db.group_by_name("ops"), nullptr);
}

TEST(UserDbList, AsksItsDatabasesInOrder) {
  UserDbList list;
  auto* first = new UserDb();
  auto* second = new UserDb();
  first->add_user(User("a", "first"));
  second->add_user(User("a", "second"));
  second->add_user(User("b", "second"));
  second->add_user_to_group("ops", User("b", ""));
  list.add(first);
  list.add(second);
  // Lookups ask the databases in add order and take the first hit: "a" comes from first, "b" falls
  // through to second.
  EXPECT_STREQ(list.user_by_name("a")->encrypted_password(), "first");
  EXPECT_STREQ(list.user_by_name("b")->encrypted_password(), "second");
  EXPECT_EQ(list.user_by_name("c"), nullptr);
  ASSERT_NE(list.group_by_name("ops"), nullptr);
  EXPECT_EQ(list.current_user(), nullptr);
  // clear removes every database, so later lookups find nothing.
  list.clear();
  EXPECT_EQ(list.db_count(), 0u);
  EXPECT_EQ(list.user_by_name("a"), nullptr);
}
