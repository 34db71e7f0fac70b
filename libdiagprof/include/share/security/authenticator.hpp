// Turns the console's two settings into user databases and rules, and checks
// logins. Authentication ("off", "os", "vm" or a passwd path, comma-separated)
// says where users come from; authorization ("vm", a privilege such as "5" or
// "9@", or a security.conf path) says what privilege they get.
#pragma once

#include "init.hpp"
#include "io/privilege.hpp"
#include "security/security_conf.hpp"
#include "security/user_db.hpp"

namespace qvprof QVPROF_API {

class Authenticator {
 public:
  // The directory is the console's, kept by pointer; the settings are copied.
  Authenticator(const char* authentication, const char* authorization, const char* configuration_directory);
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Null settings keep the stored ones. Rebuilds the databases and rules;
  // code 0, or -1 with the first error.
  void init(const char* authentication, const char* authorization, Result& result);

  // Level 9 without engineering access, or the authorization setting when it
  // reads as a privilege.
  Privilege unauthenticated_privilege() const;

  // Rereads the settings' files, checks the password and applies the rules.
  // The password is wiped before return on every path; `privilege` is level
  // 0 unless the rules grant more. Access is granted only for code 0 with a
  // level above 0.
  void authenticate(const char* username, char* password, Result& result, Privilege& privilege);

  const char* authentication() const { return _authentication; }
  const char* authorization() const { return _authorization; }
  const char* configuration_directory() const { return _configuration_directory; }
  void set_configuration_directory(const char* directory) { _configuration_directory = directory; }
  bool is_authentication_enabled() const { return _conf.is_authentication_enabled(); }
  const SecurityConf& conf() const { return _conf; }
  UserDbList& users() { return _users; }

 private:
  void add_user_dbs(Result& result);
  void add_user_db(const char* item, Result& result);
  void add_rules(Result& result);
  char* file_in_configuration(const char* name) const;
  void check_password(const char* username, const char* password, Result& result);

  char* _authentication;
  char* _authorization;
  const char* _configuration_directory;
  SecurityConf _conf;
  UserDbList _users;
};

}  // namespace QVPROF_API
