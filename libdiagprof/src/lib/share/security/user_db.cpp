/*
 * Keeps UserDb's users and groups in lists searched by exact name, and chains several databases in
 * UserDbList. UserDbList asks each database in list order and returns the first hit, so an earlier
 * database shadows a later one that has the same name. UserDbList owns its databases, and clear
 * deletes each one before emptying the list.
 */
#include "security/user_db.hpp"

#include <string.h>

namespace qvprof {

User* UserDb::cached_user(const char* name) {
  if (name == nullptr) return nullptr;
  for (unsigned int i = 0; i < _users.count(); i++)
    if (strcmp(_users.at(i).name(), name) == 0) return &_users.at(i);
  return nullptr;
}

Group* UserDb::cached_group(const char* name) {
  if (name == nullptr) return nullptr;
  for (unsigned int i = 0; i < _groups.count(); i++)
    if (strcmp(_groups.at(i).name(), name) == 0) return &_groups.at(i);
  return nullptr;
}

User* UserDb::user_by_name(const char* name) { return cached_user(name); }

Group* UserDb::group_by_name(const char* name) { return cached_group(name); }

int UserDb::delete_user(const char* name) {
  User* user = cached_user(name);
  if (user == nullptr) return 1;
  // The index is the found element's distance from the first element.
  _users.remove_at(static_cast<unsigned int>(user - &_users.at(0)));
  return 0;
}

int UserDb::delete_group(const char* name) {
  Group* group = cached_group(name);
  if (group == nullptr) return 1;
  _groups.remove_at(static_cast<unsigned int>(group - &_groups.at(0)));
  return 0;
}

// A missing group is created first. The member is added without checking for a duplicate, which
// PasswdLine checks before calling.
Group* UserDb::add_user_to_group(const char* group_name, const User& user) {
  Group* group = cached_group(group_name);
  if (group == nullptr) {
    add_group(Group(group_name));
    group = &_groups.at(_groups.count() - 1);
  }
  group->add_member(user);
  return group;
}

User* UserDbList::current_user() {
  for (unsigned int i = 0; i < _dbs.count(); i++)
    if (User* user = _dbs.at(i)->current_user()) return user;
  return nullptr;
}

User* UserDbList::user_by_name(const char* name) {
  for (unsigned int i = 0; i < _dbs.count(); i++)
    if (User* user = _dbs.at(i)->user_by_name(name)) return user;
  return nullptr;
}

Group* UserDbList::group_by_name(const char* name) {
  for (unsigned int i = 0; i < _dbs.count(); i++)
    if (Group* group = _dbs.at(i)->group_by_name(name)) return group;
  return nullptr;
}

void UserDbList::clear() {
  for (unsigned int i = 0; i < _dbs.count(); i++) delete _dbs.at(i);
  _dbs.clear();
}

}  // namespace qvprof
