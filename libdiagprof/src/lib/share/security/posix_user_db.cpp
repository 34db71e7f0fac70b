/*
 * Looks up accounts and groups through the reentrant POSIX lookups and caches each hit in the
 * inherited UserDb lists. A second lookup of the same name is then answered from the cache. Names
 * of NAME_SIZE characters or longer, whether from the caller or the system, are neither looked up
 * nor cached.
 */
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include "security/user_db.hpp"

namespace qvprof {

namespace {

// Names that do not fit a record are left out: cut short they could stand
// for another account.
bool fits(const char* name) { return name != nullptr && strlen(name) < User::NAME_SIZE; }

}  // namespace

// Returns the cached user with this name if there is one; otherwise the user is appended and is
// the last element.
User* PosixUserDb::cache_account(const char* name, const char* password) {
  User* user = cached_user(name);
  if (user != nullptr) return user;
  add_user(User(name, password));
  return &_users.at(_users.count() - 1);
}

User* PosixUserDb::current_user() {
  // `_current` keeps the record of the process's user, which is found again by name in the cache.
  if (_current.is_valid())
    if (User* user = cached_user(_current.name())) return user;
  struct passwd entry, *found = nullptr;
  char buffer[LOOKUP_BUFFER_SIZE];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr || !fits(found->pw_name))
    return nullptr;
  User* user = cache_account(found->pw_name, found->pw_passwd);
  _current = *user;
  return user;
}

User* PosixUserDb::user_by_name(const char* name) {
  User* user = cached_user(name);
  if (user != nullptr || !fits(name)) return user;
  struct passwd entry, *found = nullptr;
  char buffer[LOOKUP_BUFFER_SIZE];
  if (getpwnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr || !fits(found->pw_name))
    return nullptr;
  return cache_account(found->pw_name, found->pw_passwd);
}

Group* PosixUserDb::group_by_name(const char* name) {
  Group* group = cached_group(name);
  if (group != nullptr || !fits(name)) return group;
  struct group entry, *found = nullptr;
  char buffer[LOOKUP_BUFFER_SIZE];
  if (getgrnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr || !fits(found->gr_name))
    return nullptr;
  Group fresh(found->gr_name);
  // Members get "*" as their hash, so has_shadow_password holds for each of them.
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; member++)
    if (fits(*member)) fresh.add_member(User(*member, "*"));
  add_group(fresh);
  return &_groups.at(_groups.count() - 1);
}

}  // namespace qvprof
