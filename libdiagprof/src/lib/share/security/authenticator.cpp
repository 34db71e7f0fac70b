/*
 * Holds the authentication and authorization settings as owned strings and builds from them a list
 * of user databases and a set of security rules. init replaces the settings it is given, clears
 * both, then adds each comma-separated user database and, only if no error came up and
 * authentication stays enabled, the rules. authenticate re-runs init with the current settings on
 * every call, checks the password against the user list, then applies the rules to get the
 * caller's privilege. Errors travel in a Result, and each step runs only while its code is 0.
 */
#include "security/authenticator.hpp"

#include <string.h>
#include <strings.h>

#include "util.hpp"

namespace qvprof {

namespace {

// text must not be null; the copy comes from Memory::alloc, so it is freed with Memory::free.
char* copy_text(const char* text) {
  size_t length = strlen(text);
  char* copy = static_cast<char*>(Memory::alloc(length + 1));
  guarantee(copy != nullptr);
  memcpy(copy, text, length + 1);
  return copy;
}

// Replaces *setting with a copy of `text` unless `text` is null.
void replace_setting(char*& setting, const char* text) {
  if (text == nullptr) return;
  // The old string is freed only after the new copy exists.
  char* old = setting;
  setting = copy_text(text);
  Memory::free(old);
}

}  // namespace

// Missing settings default to "off" and "9"; the configuration directory pointer is kept as given,
// not copied, so it must outlive the object.
Authenticator::Authenticator(const char* authentication, const char* authorization, const char* configuration_directory)
    : _authentication(copy_text(authentication != nullptr ? authentication : "off")),
      _authorization(copy_text(authorization != nullptr ? authorization : "9")),
      _configuration_directory(configuration_directory) {}

Authenticator::~Authenticator() {
  Memory::free(_authentication);
  Memory::free(_authorization);
}

// A null directory joins as ""; the caller frees the returned path with Memory::free.
char* Authenticator::file_in_configuration(const char* name) const {
  char* path = join_paths(_configuration_directory != nullptr ? _configuration_directory : "", name);
  guarantee(path != nullptr);
  return path;
}

// A null argument keeps the current setting, which is how authenticate reloads without changing
// anything.
void Authenticator::init(const char* authentication, const char* authorization, Result& result) {
  replace_setting(_authentication, authentication);
  replace_setting(_authorization, authorization);
  _conf.clear();
  _users.clear();
  result = Result(0);
  add_user_dbs(result);
  if (result.code() == 0 && _conf.is_authentication_enabled()) add_rules(result);
}

void Authenticator::add_user_dbs(Result& result) {
  // The whole setting "off", in any letter case, turns authentication off and adds no user
  // database.
  if (strcasecmp(_authentication, "off") == 0) {
    _conf.set_authentication_enabled(false);
    return;
  }
  char* items = copy_text(_authentication);
  // Splits a copy in place: each comma becomes a terminator and the next item starts one past it,
  // so "os,vm" adds a PosixUserDb and then a LocalUserDb read from the configuration passwd file;
  // the loop stops at the first error.
  for (char* item = items; result.code() == 0; item++) {
    char* comma = strchr(item, ',');
    if (comma != nullptr) *comma = '\0';
    add_user_db(item, result);
    if (comma == nullptr) break;
    item = comma;
  }
  Memory::free(items);
}

void Authenticator::add_user_db(const char* item, Result& result) {
  // "off" as one item among others is an error, since it cannot both disable authentication and
  // name a database.
  if (strcasecmp(item, "off") == 0)
    return (void)result.set(-1, "Mixing \"%s\" with forms of authentication is ambiguous (\"%s\")", item,
                            _authentication);
  if (strcasecmp(item, "os") == 0) return _users.add(new PosixUserDb());
  LocalUserDb* db = new LocalUserDb();
  _users.add(db);
  // Any item other than off, os or vm is taken as the path of a local password file.
  if (strcasecmp(item, "vm") != 0) return db->read(item, result);
  char* path = file_in_configuration("passwd");
  db->read(path, result);
  Memory::free(path);
}

void Authenticator::add_rules(Result& result) {
  Privilege level;
  // "vm" reads the rules from security.conf in the configuration directory.
  if (strcasecmp(_authorization, "vm") == 0) {
    char* path = file_in_configuration("security.conf");
    _conf.read(path, result);
    Memory::free(path);
  } else if (Privilege::parse(_authorization, level)) {
    _conf.read(_authorization, result);
  } else if (level.level() < 1) {
    result.set(-1, "The authorization level for all users is set to zero");
  } else {
    _conf.add(SecurityRule::ALL, level, nullptr);
  }
}

Privilege Authenticator::unauthenticated_privilege() const {
  // Starts at level 9 and keeps it unless Privilege::parse sets another from the authorization
  // text.
  Privilege privilege(9);
  Privilege::parse(_authorization, privilege);
  return privilege;
}

void Authenticator::check_password(const char* username, const char* password, Result& result) {
  // Unknown users and wrong passwords get the same message.
  User* user = _users.user_by_name(username);
  if (user == nullptr || password == nullptr)
    result.set(-1, "Invalid username or password");
  else if (user->has_shadow_password())
    result.set(-1, "Shadow passwords are not supported");
  // Without a one-way function no password can be checked: refuse the login
  // rather than end the process.
  else if (!User::can_encrypt_passwords() || !user->is_password(password))
    result.set(-1, "Invalid username or password");
  else
    result = Result(0);
}

void Authenticator::authenticate(const char* username, char* password, Result& result, Privilege& privilege) {
  // Privilege is zeroed first so any failure below leaves the caller at level 0; the password is
  // cleansed whether or not the checks ran.
  privilege = Privilege(0);
  init(nullptr, nullptr, result);
  if (result.code() == 0) check_password(username, password, result);
  cleanse(password);
  if (result.code() == 0) _conf.apply_rules(username, &_users, result, privilege);
}

}  // namespace qvprof
