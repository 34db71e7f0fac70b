// The operating-system user database against this machine's real accounts
// and groups: answers match the system's, are cached, and absent or
// oversized names give no answer.
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/user_db.hpp"

using namespace qvprof;

namespace {

// The first group of this machine that lists members whose names fit a record.
bool group_with_members(std::string& name, std::vector<std::string>& members) {
  bool found = false;
  setgrent();
  while (struct group* g = getgrent()) {
    if (g->gr_mem == nullptr || g->gr_mem[0] == nullptr || strlen(g->gr_name) > 15) continue;
    name = g->gr_name;
    for (char** m = g->gr_mem; *m != nullptr; m++)
      if (strlen(*m) <= 15) members.push_back(*m);
    found = true;
    break;
  }
  endgrent();
  return found;
}

}  // namespace

TEST(PosixUserDb, CurrentUserIsTheProcessOwnerAndCached) {
  struct passwd* owner = getpwuid(getuid());
  ASSERT_NE(owner, nullptr);
  PosixUserDb db;
  User* user = db.current_user();
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user->name(), owner->pw_name);
  EXPECT_EQ(std::string(user->encrypted_password()), std::string(owner->pw_passwd).substr(0, 13));
  EXPECT_EQ(db.current_user(), user);
  EXPECT_EQ(db.user_by_name(owner->pw_name), user);
  EXPECT_EQ(db.user_count(), 1u);
}

TEST(PosixUserDb, UsersByName) {
  PosixUserDb db;
  User* root = db.user_by_name("root");
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->name(), "root");
  EXPECT_STREQ(root->encrypted_password(), getpwnam("root")->pw_passwd);
  EXPECT_EQ(db.user_by_name("root"), root);
  EXPECT_EQ(db.user_count(), 1u);

  EXPECT_EQ(db.user_by_name("no_such_user_qv"), nullptr);
  EXPECT_EQ(db.user_by_name("Root"), nullptr);
  EXPECT_EQ(db.user_by_name(""), nullptr);
  EXPECT_EQ(db.user_by_name(nullptr), nullptr);
  // A name longer than a record holds is never cut down to another account's.
  EXPECT_EQ(db.user_by_name("rootrootrootroot"), nullptr);
  EXPECT_EQ(db.user_count(), 1u);
}

TEST(PosixUserDb, GroupsByNameWithTheirMembers) {
  PosixUserDb db;
  Group* root = db.group_by_name("root");
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->name(), "root");
  EXPECT_EQ(db.group_by_name("root"), root);
  EXPECT_EQ(db.group_by_name("no_such_group_qv"), nullptr);
  EXPECT_EQ(db.group_count(), 1u);

  std::string name;
  std::vector<std::string> members;
  if (!group_with_members(name, members)) GTEST_SKIP() << "no group on this machine lists members";
  Group* group = db.group_by_name(name.c_str());
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->member_count(), members.size());
  for (unsigned int i = 0; i < members.size(); i++) {
    EXPECT_EQ(group->member_at(i).name(), members[i]);
    EXPECT_STREQ(group->member_at(i).encrypted_password(), "*");
    EXPECT_TRUE(group->contains(members[i].c_str()));
  }
  EXPECT_FALSE(group->contains("no_such_user_qv"));
}
