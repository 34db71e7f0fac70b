// The authorization rules that give a logged-in user a privilege, read from a
// "security.conf" file or made from one configured level. Rules apply in file
// order and the first that matches decides, so a deny placed before a broader
// grant excludes its subject.
#pragma once

#include "init.hpp"
#include "io/privilege.hpp"
#include "security/record_array.hpp"

namespace qvprof QVPROF_API {

class UserDb;

class SecurityRule {
 public:
  // Subject kinds, one bit each.
  static constexpr int OWNER = 1;  // the account the process runs as
  static constexpr int USER = 2;   // a named user
  static constexpr int GROUP = 4;  // the members of a named group
  static constexpr int ALL = 8;    // every user
  static constexpr int KIND_MASK = OWNER | USER | GROUP | ALL;
  static constexpr unsigned long NAME_SIZE = 16;
  // Result code of apply() when the rule does not concern the user.
  static constexpr int NO_MATCH = -2;

  SecurityRule() : SecurityRule(0, Privilege(0), nullptr) {}
  // The name is cut to 15 characters; null gives an empty name.
  SecurityRule(int kind, const Privilege& privilege, const char* name);

  int kind() const { return _kind; }
  const Privilege& privilege() const { return _privilege; }
  const char* name() const { return _name; }
  bool is_deny() const { return _privilege.level() <= 0; }
  bool is_valid() const;

  // NO_MATCH when the rule does not concern `user`; 0 when it does, with the
  // message "Access denied" for a deny rule.
  void apply(const char* user, UserDb* users, Result& result) const;

 private:
  bool matches(const char* user, UserDb* users) const;

  int _kind;
  Privilege _privilege;
  char _name[NAME_SIZE];
};

class SecurityConf {
 public:
  static constexpr int DEFAULT_SESSION_TIMEOUT = 1800;

  SecurityConf();
  SecurityConf(const SecurityConf&) = delete;
  SecurityConf& operator=(const SecurityConf&) = delete;

  // No rules, authentication enabled, the default session timeout.
  void clear();
  void add(const SecurityRule& rule) { _rules.append(rule); }
  void add(int kind, const Privilege& privilege, const char* name) { add(SecurityRule(kind, privilege, name)); }

  unsigned int rule_count() const { return _rules.count(); }
  const SecurityRule& rule_at(unsigned int i) const { return _rules.at(i); }
  bool is_authentication_enabled() const { return _authentication_enabled; }
  void set_authentication_enabled(bool enabled) { _authentication_enabled = enabled; }
  int session_timeout() const { return _session_timeout; }
  void set_session_timeout(int seconds) { _session_timeout = seconds; }

  // The first rule that concerns `user` decides both the result and the
  // privilege (level 0 for a deny rule). No such rule: code 0 with "No
  // authorization level is defined for user ..." and level 0. Access is
  // granted only for code 0 with a level above 0.
  void apply_rules(const char* user, UserDb* users, Result& result, Privilege& privilege) const;

  // Appends the rules and settings of a "security.conf" file. Code 0 at its
  // end; -1 when it cannot be opened or at the first parse error, keeping the
  // rules read before it.
  void read(const char* path, Result& result);

 private:
  RecordArray<SecurityRule> _rules;
  bool _authentication_enabled;
  int _session_timeout;
};

}  // namespace QVPROF_API
