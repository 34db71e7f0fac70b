// Sessions (flags, names, the "session" element) and the feature table: its
// initial permissions, level-to-type mapping, and which menu entries a
// session's level restricts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "io_test_support.hpp"
#include "security/features.hpp"
#include "security/session.hpp"

using namespace qvprof;
using namespace qvprof_test;

TEST(Session, FlagsNameAndPrivilege) {
  // A 17-character name keeps its first 15.
  Session session(0, "abcdefghijklmnopq", Privilege(3));
  EXPECT_STREQ(session.username(), "abcdefghijklmno");
  EXPECT_FALSE(session.is_logged_in());
  EXPECT_FALSE(session.is_authenticated());
  // One call sets both LOGGED_IN and AUTHENTICATED and replaces the name and privilege given at
  // construction.
  session.authenticated("operator1", Privilege(9, true));
  EXPECT_EQ(session.flags(), Session::LOGGED_IN | Session::AUTHENTICATED);
  EXPECT_EQ(session.flags(), 6);
  EXPECT_STREQ(session.username(), "operator1");
  EXPECT_TRUE(session.privilege().has_engineering_access());
  // logout clears both flags, leaving 0.
  session.logout();
  EXPECT_EQ(session.flags(), 0);
  // A null name is stored as an empty one.
  session.username(nullptr);
  EXPECT_STREQ(session.username(), "");
}

TEST(Session, WritesItsElement) {
  start_runtime();
  // The element holds the username only for the session whose flags are set, so the first case's
  // "ignored" leaves it out; names are XML-escaped, "<" as "&lt;", and level -1 prints as
  // 4294967295, its 32-bit unsigned form.
  struct Case {
    Session session;
    const char* xml;
  } cases[] = {
      {Session(0, "ignored", Privilege(9)),
       "<session>\n\t<authenticated>false</authenticated>\n\t<privilege-level>9</privilege-level>\n"
       "\t<quovell-engineer>false</quovell-engineer>\n</session>\n"},
      {Session(Session::LOGGED_IN | Session::AUTHENTICATED, "a<b", Privilege(7, true)),
       "<session>\n\t<authenticated>true</authenticated>\n\t<username>a&lt;b</username>\n"
       "\t<privilege-level>7</privilege-level>\n\t<quovell-engineer>true</quovell-engineer>\n"
       "</session>\n"},
      {Session(0, "", Privilege(-1)),
       "<session>\n\t<authenticated>false</authenticated>\n"
       "\t<privilege-level>4294967295</privilege-level>\n"
       "\t<quovell-engineer>false</quovell-engineer>\n</session>\n"},
  };
  for (const Case& c : cases) {
    // Each case writes into its own Exchange, and received() returns the bytes written to its
    // response.
    Exchange x;
    c.session.to_xml(&x.response());
    EXPECT_EQ(x.received(), c.xml);
  }
}

TEST(Features, TableAndUserTypes) {
  EXPECT_EQ(FeatureMaxUserTypes(), 5);
  EXPECT_EQ(FeatureActualUserTypes(), 5);
  EXPECT_EQ(FeatureMaxTitles(), 5);
  EXPECT_EQ(FeaturActualTitles(), 5);
  EXPECT_EQ(FeatureMaxEntries(), 9);
  EXPECT_EQ(FeatureActualEntries(), 9);
  const char* types[] = {"sqadmin", "squser", "sqsuperuser", "qvspprt", "qveng"};
  const char* titles[] = {"Admin", "User", "SuperUser", "Quovell Field Support", "Quovell Engineering"};
  for (int t = 0; t < 5; t++) {
    EXPECT_STREQ(FeatureUserTypeGet(t), types[t]);
    EXPECT_STREQ(FeatureUserTitleGet(t), titles[t]);
    // The exported arrays hold the very pointers the getters return, compared by address.
    EXPECT_EQ(_pUserTypes[t], FeatureUserTypeGet(t));
    EXPECT_EQ(_pUserTitles[t], FeatureUserTitleGet(t));
  }
  const char* names[] = {"Quovell Support", "Browse Instance",       "Browse Class",
                         "Browse Method",   "Environment variables", "Stack trace",
                         "Metaticks",       "Polling Opportunities", "Weblogic Muxer"};
  const int usages[] = {0, 2, 2, 2, 1, 1, 1, 1, 1};
  for (int e = 0; e < 9; e++) {
    EXPECT_EQ(FeatureEntryNoGet(e), e);
    EXPECT_STREQ(FeatureNameGet(e), names[e]);
    EXPECT_EQ(FeatureUsageGet(e), usages[e]);
    // Only the admin type starts with anything, and not with the muxer.
    for (int t = 0; t < 5; t++) {
      EXPECT_EQ(FeaturePermGet(e, t), t == 0 && e != 8) << e << " " << t;
      // The checked string follows the permission: "checked" when set, else "".
      EXPECT_STREQ(FeaturePermCheckedStr(e, t), FeaturePermGet(e, t) ? "checked" : "");
    }
  }
  EXPECT_STREQ(FeatureDescGet(4), "Allow users to view the Environment Variables.");
  // Risk texts repeat: entries 1 and 2 share one, 6 and 8 another, and entry 0's differs from
  // entry 6's.
  EXPECT_STREQ(FeatureRiskGet(2), FeatureRiskGet(1));
  EXPECT_STREQ(FeatureRiskGet(5), "Turning this feature on could expose sensitive data.");
  EXPECT_STREQ(FeatureRiskGet(8), FeatureRiskGet(6));
  EXPECT_NE(std::string(FeatureRiskGet(0)), FeatureRiskGet(6));

  // Levels 0 to 10 map as: 0 to type 1, 1 through 6 to type 2, 7 and 8 to type 4, 9 to type 0, 10
  // to type 1, the same type as -1.
  const int level_types[] = {1, 2, 2, 2, 2, 2, 2, 4, 4, 0, 1};
  for (int level = 0; level <= 10; level++)
    EXPECT_EQ(FeatureConvertLevelToUserType(level), level_types[level]) << level;
  EXPECT_EQ(FeatureConvertLevelToUserType(-1), 1);
}

TEST(Features, RestrictionsFollowTheSessionLevel) {
  // Builds a request carrying a session at the given level and asks whether the named entry is
  // restricted; the session lives only for this call.
  auto restricted = [](const char* name, feature_usage_t usage, int level) {
    Request request(nullptr, Server::HTTP);
    Session session(0, "", Privilege(level));
    request.set_session(&session);
    return FeatureRestricted(name, usage, &request);
  };
  for (int level = 0; level <= 9; level++) {
    SCOPED_TRACE(level);
    // With the starting table, entry 0 as a tab opens only at level 9, which maps to type 0, the
    // one type with permissions.
    EXPECT_EQ(restricted("Quovell Support", FEATURE_USAGE_TAB, level), level != 9);
    // The same name as a subtab, a name missing from the table, and a name differing only in case
    // are not restricted at any level.
    EXPECT_FALSE(restricted("Quovell Support", FEATURE_USAGE_SUBTAB, level));
    EXPECT_FALSE(restricted("Overview", FEATURE_USAGE_TAB, level));
    EXPECT_FALSE(restricted("quovell support", FEATURE_USAGE_TAB, level));
    // Entry 8 is restricted at every level because no type starts with it.
    EXPECT_TRUE(restricted("Weblogic Muxer", FEATURE_USAGE_SUBTAB, level));
  }
  // No request or no session counts as level 0.
  EXPECT_TRUE(FeatureRestricted("Environment variables", FEATURE_USAGE_SUBTAB, nullptr));
  // A request with no session, like a null request, is treated as level 0, type 1, which has no
  // permissions at the start.
  Request bare(nullptr, Server::HTTP);
  EXPECT_TRUE(FeatureRestricted("Environment variables", FEATURE_USAGE_SUBTAB, &bare));
  // A null name is not restricted.
  EXPECT_FALSE(FeatureRestricted(nullptr, FEATURE_USAGE_TAB, &bare));

  // The table is process-wide, so these changes stay for later tests; granting type 2 opens levels
  // 1 to 6, while 7 and 8 map to type 4 and stay restricted.
  FeaturePermSet(0, 2, true);
  for (int level = 1; level <= 8; level++)
    EXPECT_EQ(restricted("Quovell Support", FEATURE_USAGE_TAB, level), level > 6) << level;
  // With type 4 granted too, levels 1 to 9 are open; level 0 maps to type 1 and stays restricted.
  FeaturePermSet(0, 4, true);
  for (int level = 1; level <= 9; level++)
    EXPECT_FALSE(restricted("Quovell Support", FEATURE_USAGE_TAB, level)) << level;
  EXPECT_TRUE(restricted("Quovell Support", FEATURE_USAGE_TAB, 0));
  // Granting entry 8 to type 1 opens it at level 0 but not at level 9, whose type 0 lacks it.
  FeaturePermSet(8, 1, true);
  EXPECT_FALSE(restricted("Weblogic Muxer", FEATURE_USAGE_SUBTAB, 0));
  EXPECT_TRUE(restricted("Weblogic Muxer", FEATURE_USAGE_SUBTAB, 9));
  // Revoking type 0 closes entry 0 at level 9, whose type 0 no longer has it.
  FeaturePermSet(0, 0, false);
  EXPECT_TRUE(restricted("Quovell Support", FEATURE_USAGE_TAB, 9));
}

// The host may change permissions while worker threads build menus.
TEST(Features, ChangesWhileOtherThreadsRead) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Toggles entry 4 for type 2; the last i, 19999, is odd, so the final call revokes it.
    for (int i = 0; i < 20000; i++) FeaturePermSet(4, 2, i % 2 == 0);
    stop = true;
  });
  std::vector<std::thread> readers;
  // Three readers at level 3, which maps to type 2, query entry 4 until the writer sets stop.
  for (int t = 0; t < 3; t++)
    readers.emplace_back([&] {
      Request request(nullptr, Server::HTTP);
      Session session(0, "", Privilege(3));
      request.set_session(&session);
      // Under the thread sanitizer a racy table read shows here.
      while (!stop) FeatureRestricted("Environment variables", FEATURE_USAGE_SUBTAB, &request);
    });
  writer.join();
  for (std::thread& reader : readers) reader.join();
  // The last change holds for the next request.
  Request request(nullptr, Server::HTTP);
  Session session(0, "", Privilege(3));
  request.set_session(&session);
  // With the final revocation, level 3 sees entry 4 restricted; granting it again lifts that for
  // the same request.
  EXPECT_TRUE(FeatureRestricted("Environment variables", FEATURE_USAGE_SUBTAB, &request));
  FeaturePermSet(4, 2, true);
  EXPECT_FALSE(FeatureRestricted("Environment variables", FEATURE_USAGE_SUBTAB, &request));
}
