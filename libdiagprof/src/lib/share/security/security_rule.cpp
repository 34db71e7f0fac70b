/*
 * Matches access rules against a user name and resolves a privilege from the ordered rule list.
 * SecurityConf::apply_rules asks each rule in turn through SecurityRule::apply, and the first rule
 * whose subject matches decides. When a UserDb is given, it resolves the owner and group subjects.
 */
#include <string.h>

#include "copy_cut.hpp"
#include "security/security_conf.hpp"
#include "security/user_db.hpp"
#include "util.hpp"

namespace qvprof {

SecurityRule::SecurityRule(int kind, const Privilege& privilege, const char* name)
    : _kind(kind), _privilege(privilege), _name() {
  copy_cut(_name, NAME_SIZE, name);
}

bool SecurityRule::is_valid() const {
  // A kind with no bit inside KIND_MASK is invalid.
  if (!population_count(static_cast<unsigned int>(_kind & KIND_MASK))) return false;
  if ((_kind & USER) != 0 && !User::is_valid_name(_name)) return false;
  if ((_kind & GROUP) != 0 && !Group::is_valid_name(_name)) return false;
  return true;
}

bool SecurityRule::matches(const char* user, UserDb* users) const {
  if (user == nullptr) return false;
  // The bits are tested in the order OWNER, USER, GROUP, ALL, and the first bit that is set
  // decides. A kind with both OWNER and ALL therefore matches only the current user.
  if ((_kind & OWNER) != 0) {
    User* owner = users != nullptr ? users->current_user() : nullptr;
    return owner != nullptr && strcmp(owner->name(), user) == 0;
  }
  if ((_kind & USER) != 0) return strcmp(_name, user) == 0;
  if ((_kind & GROUP) != 0) {
    Group* group = users != nullptr ? users->group_by_name(_name) : nullptr;
    return group != nullptr && group->contains(user);
  }
  return (_kind & ALL) != 0;
}

void SecurityRule::apply(const char* user, UserDb* users, Result& result) const {
  // NO_MATCH tells apply_rules to try the next rule. A deny still gives code 0, with "Access
  // denied" as its message.
  if (!matches(user, users))
    result = Result(NO_MATCH);
  else if (is_deny())
    result.set(0, "Access denied");
  else
    result = Result(0);
}

SecurityConf::SecurityConf() : _rules(), _authentication_enabled(true), _session_timeout(DEFAULT_SESSION_TIMEOUT) {}

void SecurityConf::clear() {
  _rules.clear();
  _authentication_enabled = true;
  _session_timeout = DEFAULT_SESSION_TIMEOUT;
}

void SecurityConf::apply_rules(const char* user, UserDb* users, Result& result, Privilege& privilege) const {
  for (unsigned int i = 0; i < _rules.count(); i++) {
    const SecurityRule& rule = _rules.at(i);
    rule.apply(user, users, result);
    if (result.code() == SecurityRule::NO_MATCH) continue;
    // A matching deny rule ends the search with level 0.
    privilege = rule.is_deny() ? Privilege(0) : rule.privilege();
    return;
  }
  // When no rule matches, the result is still code 0, with a message and level 0.
  result.set(0, "No authorization level is defined for user \"%s\"", user != nullptr ? user : "");
  privilege = Privilege(0);
}

}  // namespace qvprof
