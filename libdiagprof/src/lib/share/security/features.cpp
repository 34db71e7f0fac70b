/*
 * Keeps a fixed table of nine features, each with a number, kind of use, name, description, risk
 * text and one permission flag per user type, plus the names and titles of the five user types.
 * The C-style getters index the tables directly, so callers pass entry in 0..8 and type in 0..4. A
 * session's privilege level maps to a user type, and a feature named in a request is restricted
 * when that type's flag is off. Each permission change bumps a counter so readers can tell a menu
 * built earlier is out of date.
 */
#include "security/features.hpp"

#include <string.h>

#include "io/http_request.hpp"
#include "security/session.hpp"

namespace {

constexpr int USER_TYPES = 5;
constexpr int ENTRIES = 9;

// Indices into the permitted flags and the two name tables below; index 3 has no constant here and
// no level maps to it.
constexpr int TYPE_ADMIN = 0;
constexpr int TYPE_USER = 1;
constexpr int TYPE_SUPERUSER = 2;
constexpr int TYPE_ENGINEERING = 4;

struct FeatureEntry {
  int number;
  feature_usage_t usage;
  const char* name;
  // Read and written with relaxed atomics: the host may change a permission
  // while worker threads build menus.
  bool permitted[USER_TYPES];
  const char* description;
  const char* risk;
};

// Counts the changes of any permission, so that menus rendered earlier can
// tell that they are out of date.
unsigned long permission_changes = 0;

const char* const EXPOSES_OBJECTS = "Turning this feature on could expose sensitive data within the object.";
const char* const EXPOSES_DATA = "Turning this feature on could expose sensitive data.";
const char* const MAY_CRASH =
    "Turning this feature on could interfere with the proper functioning of the VM and cause "
    "the system to crash. This tab should ONLY be enabled if advised by Quovell Support.";

// Each {true} or {false} sets only permitted[0], the admin flag; the other four user types start
// as false.
FeatureEntry features[ENTRIES] = {
    {0,
     FEATURE_USAGE_TAB,
     "Quovell Support",
     {true},
     "Quovell Customer Support Options.",
     "Features in this tab may cause interfere with the proper functioning of the VM and cause "
     "the system to crash. This tab should ONLY be enabled if advised by Quovell Support."},
    {1, FEATURE_USAGE_ACTION, "Browse Instance", {true}, "Allow users to browse a class instance.", EXPOSES_OBJECTS},
    {2, FEATURE_USAGE_ACTION, "Browse Class", {true}, "Allow users to browse the static class data.", EXPOSES_OBJECTS},
    {3, FEATURE_USAGE_ACTION, "Browse Method", {true}, "Allow users to browse a class method.", EXPOSES_OBJECTS},
    {4,
     FEATURE_USAGE_SUBTAB,
     "Environment variables",
     {true},
     "Allow users to view the Environment Variables.",
     EXPOSES_DATA},
    {5, FEATURE_USAGE_SUBTAB, "Stack trace", {true}, "Allow users to use the Stack Trace subtab.", EXPOSES_DATA},
    {6, FEATURE_USAGE_SUBTAB, "Metaticks", {true}, "Allow users to view Metaticks.", MAY_CRASH},
    {7,
     FEATURE_USAGE_SUBTAB,
     "Polling Opportunities",
     {true},
     "Allow users to view the Polling Opportunities entries.",
     MAY_CRASH},
    {8,
     FEATURE_USAGE_SUBTAB,
     "Weblogic Muxer",
     {false},
     "Allow users to use the Web Logic Muxer Application.",
     MAY_CRASH},
};

// A missing request or session counts as level 0, which maps to the User type.
int session_level(qvprof::Request* request) {
  if (request == nullptr || request->session() == nullptr) return 0;
  return request->session()->privilege().level();
}

}  // namespace

const char* _pUserTypes[USER_TYPES] = {"sqadmin", "squser", "sqsuperuser", "qvspprt", "qveng"};
const char* _pUserTitles[USER_TYPES] = {"Admin", "User", "SuperUser", "Quovell Field Support", "Quovell Engineering"};

int FeatureMaxUserTypes() { return USER_TYPES; }
int FeatureActualUserTypes() { return USER_TYPES; }
int FeatureMaxTitles() { return USER_TYPES; }
int FeaturActualTitles() { return USER_TYPES; }
int FeatureMaxEntries() { return ENTRIES; }
int FeatureActualEntries() { return ENTRIES; }

// type must be in 0..USER_TYPES - 1, as must the type given to the permission functions below.
const char* FeatureUserTypeGet(int type) { return _pUserTypes[type]; }
const char* FeatureUserTitleGet(int type) { return _pUserTitles[type]; }

// entry must be in 0..ENTRIES - 1 for this and every other entry getter.
int FeatureEntryNoGet(int entry) { return features[entry].number; }
feature_usage_t FeatureUsageGet(int entry) { return features[entry].usage; }
const char* FeatureNameGet(int entry) { return features[entry].name; }
const char* FeatureDescGet(int entry) { return features[entry].description; }
const char* FeatureRiskGet(int entry) { return features[entry].risk; }

// Relaxed, as the flag is a lone bool; ordering with other writes comes from the counter
// incremented in FeaturePermSet.
bool FeaturePermGet(int entry, int type) { return __atomic_load_n(&features[entry].permitted[type], __ATOMIC_RELAXED); }

void FeaturePermSet(int entry, int type, bool permitted) {
  __atomic_store_n(&features[entry].permitted[type], permitted, __ATOMIC_RELAXED);
  // The release increment pairs with the acquire load in feature_permission_changes: a reader that
  // sees the new count also sees the flag stored before it.
  __atomic_add_fetch(&permission_changes, 1, __ATOMIC_RELEASE);
}

const char* FeaturePermCheckedStr(int entry, int type) { return FeaturePermGet(entry, type) ? "checked" : ""; }

// Levels 1 to 6 give SuperUser, 7 and 8 Engineering, 9 Admin, and anything else, such as 0, a
// negative or above 9, User; level 7, for example, gives type 4.
int FeatureConvertLevelToUserType(int level) {
  if (level >= 1 && level <= 6) return TYPE_SUPERUSER;
  if (level == 7 || level == 8) return TYPE_ENGINEERING;
  if (level == 9) return TYPE_ADMIN;
  return TYPE_USER;
}

// Same check as feature_restricted_for, with the type taken from the request's session level.
bool FeatureRestricted(const char* name, feature_usage_t usage, qvprof::Request* request) {
  return qvprof::feature_restricted_for(name, usage, qvprof::feature_user_type(request));
}

namespace qvprof {

int feature_user_type(Request* request) { return FeatureConvertLevelToUserType(session_level(request)); }

// A null name, or a name with no entry of that usage, is never restricted; the first entry
// matching both usage and name decides.
bool feature_restricted_for(const char* name, feature_usage_t usage, int type) {
  if (name == nullptr) return false;
  for (int i = 0; i < ENTRIES; i++) {
    if (features[i].usage == usage && strcmp(features[i].name, name) == 0) return !FeaturePermGet(i, type);
  }
  return false;
}

unsigned long feature_permission_changes() { return __atomic_load_n(&permission_changes, __ATOMIC_ACQUIRE); }

}  // namespace qvprof
