// The user databases a login is checked against: fixed User and Group
// records in growable arrays, read from a "passwd" file (LocalUserDb), asked
// of the operating system (PosixUserDb) or chained (UserDbList).
#pragma once

#include "init.hpp"
#include "security/record_array.hpp"

namespace qvprof QVPROF_API {

class User {
 public:
  static constexpr unsigned long NAME_SIZE = 16;
  static constexpr unsigned long ENCRYPTED_PASSWORD_SIZE = 14;
  static constexpr unsigned long MAX_PASSWORD_LENGTH = 15;
  // Room for the output of encrypt_password.
  static constexpr unsigned long ENCRYPTION_BUFFER_SIZE = 38;

  User() : User(nullptr, nullptr) {}
  // Copies cut to 15 and 13 characters; null gives an empty text.
  User(const char* name, const char* encrypted_password);

  const char* name() const { return _name; }
  const char* encrypted_password() const { return _encrypted_password; }

  // 1 to 15 letters, digits or '_'.
  static bool is_valid_name(const char* name);
  static bool is_valid_password(const char* password);
  // At most 13 characters; empty is valid.
  static bool is_valid_encrypted_password(const char* text);
  // Length, a letter, a digit, then a special character: code -1 with the
  // first rule broken, else code 0. True when strong.
  static bool is_strong_password(const char* password, Result& result);

  // Whether this build has the one-way function below; logins refuse every
  // password while it has none.
  static bool can_encrypt_passwords() { return false; }
  // One-way encryption into at most 13 characters salted by `salt`. This
  // build has none: a call is an unimplemented operation.
  static void encrypt_password(const char* password, const char* salt, char* output);
  bool is_password(const char* password) const;
  void set_password(const char* password);

  // The real password lives elsewhere: the stored text is empty, "*" or "x".
  bool has_shadow_password() const;
  bool is_valid() const;

 private:
  char _name[NAME_SIZE];
  char _encrypted_password[ENCRYPTED_PASSWORD_SIZE];
};

class Group {
 public:
  static constexpr unsigned long NAME_SIZE = 16;

  Group() : Group(nullptr) {}
  // The name is cut to 15 characters; null gives an empty name.
  explicit Group(const char* name);

  const char* name() const { return _name; }
  static bool is_valid_name(const char* name) { return User::is_valid_name(name); }
  bool is_valid() const;

  unsigned int member_count() const { return _members.count(); }
  const User& member_at(unsigned int i) const { return _members.at(i); }
  bool contains(const char* user_name) const;
  // Appends without looking for duplicates.
  void add_member(const User& user) { _members.append(user); }
  // 0 when removed, 1 when the user was no member.
  int delete_member(const User& user);

 private:
  long index_of(const char* user_name) const;

  char _name[NAME_SIZE];
  RecordArray<User> _members;
};

class UserDb {
 public:
  UserDb() = default;
  virtual ~UserDb() {}
  UserDb(const UserDb&) = delete;
  UserDb& operator=(const UserDb&) = delete;

  // The account the process runs as; this base class knows none.
  virtual User* current_user() { return nullptr; }
  // Exact, case-sensitive look-ups; null when absent.
  virtual User* user_by_name(const char* name);
  virtual Group* group_by_name(const char* name);

  unsigned int user_count() const { return _users.count(); }
  const User& user_at(unsigned int i) const { return _users.at(i); }
  unsigned int group_count() const { return _groups.count(); }
  const Group& group_at(unsigned int i) const { return _groups.at(i); }

  void add_user(const User& user) { _users.append(user); }
  void add_group(const Group& group) { _groups.append(group); }
  // 0 when removed, 1 when absent.
  int delete_user(const char* name);
  int delete_group(const char* name);
  // Creates the group when it is missing; returns it.
  Group* add_user_to_group(const char* group_name, const User& user);

 protected:
  User* cached_user(const char* name);
  Group* cached_group(const char* name);

  RecordArray<User> _users;
  RecordArray<Group> _groups;
};

// Users and groups from a text file with lines "name:encrypted:group,group".
class LocalUserDb : public UserDb {
 public:
  // Appends the file's users and groups: code 0 at its end, -1 when it cannot
  // be opened or at the first error, keeping what was read before it.
  void read(const char* path, Result& result);
  // One line per user with the groups that hold it; 0, or -1 on failure.
  int write(const char* path) const;
};

// Asks the operating system and caches its answers.
class PosixUserDb : public UserDb {
 public:
  static constexpr unsigned long LOOKUP_BUFFER_SIZE = 4096;

  User* current_user() override;
  User* user_by_name(const char* name) override;
  Group* group_by_name(const char* name) override;

 private:
  User* cache_account(const char* name, const char* password);

  User _current;
};

// Several databases asked in order; it owns them.
class UserDbList : public UserDb {
 public:
  UserDbList() = default;
  ~UserDbList() override { clear(); }

  User* current_user() override;
  User* user_by_name(const char* name) override;
  Group* group_by_name(const char* name) override;

  unsigned int db_count() const { return _dbs.count(); }
  UserDb* db_at(unsigned int i) const { return _dbs.at(i); }
  void add(UserDb* db) { _dbs.append(db); }
  // Deletes every database.
  void clear();

 private:
  RecordArray<UserDb*> _dbs;
};

}  // namespace QVPROF_API
