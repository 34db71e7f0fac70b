// Feature permissions: a fixed, process-wide table saying for each of five
// user types whether a console tab, sub-tab or page action is available. The
// console hides restricted menu entries with it; the host reads and changes
// it through these plain exported functions. Indices are not checked.
#pragma once

#include "init.hpp"

namespace qvprof {
class Request;
}

enum feature_usage_t {
  FEATURE_USAGE_TAB = 0,
  FEATURE_USAGE_SUBTAB = 1,
  FEATURE_USAGE_ACTION = 2,
};

// The user types' names and titles, indexed 0 to 4.
extern QVPROF_API const char* _pUserTypes[];
extern QVPROF_API const char* _pUserTitles[];

QVPROF_API int FeatureMaxUserTypes();
QVPROF_API int FeatureActualUserTypes();
QVPROF_API int FeatureMaxTitles();
QVPROF_API int FeaturActualTitles();
QVPROF_API int FeatureMaxEntries();
QVPROF_API int FeatureActualEntries();

QVPROF_API const char* FeatureUserTypeGet(int type);
QVPROF_API const char* FeatureUserTitleGet(int type);

QVPROF_API int FeatureEntryNoGet(int entry);
QVPROF_API feature_usage_t FeatureUsageGet(int entry);
QVPROF_API const char* FeatureNameGet(int entry);
QVPROF_API const char* FeatureDescGet(int entry);
QVPROF_API const char* FeatureRiskGet(int entry);

QVPROF_API bool FeaturePermGet(int entry, int type);
// Takes effect for the next request.
QVPROF_API void FeaturePermSet(int entry, int type, bool permitted);
// "checked" when permitted, else "" (for HTML check boxes).
QVPROF_API const char* FeaturePermCheckedStr(int entry, int type);

// Levels 1-6: type 2, 7-8: type 4, 9: type 0, anything else: type 1.
QVPROF_API int FeatureConvertLevelToUserType(int level);
// Whether the first entry with exactly this name and usage is denied to the
// user type of the request's session level; false when no entry matches. A
// request without a session counts as level 0.
QVPROF_API bool FeatureRestricted(const char* name, feature_usage_t usage, qvprof::Request* request);

namespace qvprof {
// The user type of the request's session level (level 0 without a session).
int feature_user_type(Request* request);
// FeatureRestricted for a user type already known.
bool feature_restricted_for(const char* name, feature_usage_t usage, int type);
// Grows with every FeaturePermSet: what was decided from the table before
// holds while it is unchanged.
unsigned long feature_permission_changes();
}  // namespace qvprof
