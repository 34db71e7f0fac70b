/*
 * Validates account names, passwords and stored hashes for User, and keeps Group's member list
 * keyed by user name. A valid name is 1 to NAME_SIZE−1 ASCII letters, digits or underscores. A
 * stored hash must fit ENCRYPTED_PASSWORD_SIZE with room for its terminator. is_password and
 * set_password each pass a stack buffer to encrypt_password and then clear it with cleanse.
 */
#include <ctype.h>
#include <string.h>

#include "copy_cut.hpp"
#include "security/user_db.hpp"
#include "util.hpp"

namespace qvprof {

namespace {

// Returns true as soon as one byte satisfies `wanted`; an empty text gives false.
bool has_char_in(const char* text, bool (*wanted)(unsigned char)) {
  for (const char* p = text; *p != '\0'; p++)
    if (wanted(static_cast<unsigned char>(*p))) return true;
  return false;
}

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// The '\0' test is needed because strchr would find the set's terminator and report a match.
bool is_special(unsigned char c) { return c != '\0' && strchr("!@#$%^&*()_+[]{}<>?", c) != nullptr; }

}  // namespace

User::User(const char* name, const char* encrypted_password) {
  copy_cut(_name, NAME_SIZE, name);
  copy_cut(_encrypted_password, ENCRYPTED_PASSWORD_SIZE, encrypted_password);
}

bool User::is_valid_name(const char* name) {
  if (name == nullptr) return false;
  // The scan is bounded by NAME_SIZE. A length that reaches NAME_SIZE leaves no room for the
  // terminator and fails.
  size_t length = strnlen(name, NAME_SIZE);
  if (length == 0 || length >= NAME_SIZE) return false;
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!is_letter(c) && !is_digit(c) && c != '_') return false;
  }
  return true;
}

bool User::is_valid_password(const char* password) {
  if (password == nullptr) return false;
  // At most MAX_PASSWORD_LENGTH+1 bytes are read, so a longer password measures
  // MAX_PASSWORD_LENGTH+1 and fails.
  size_t length = strnlen(password, MAX_PASSWORD_LENGTH + 1);
  return length >= 1 && length <= MAX_PASSWORD_LENGTH;
}

bool User::is_valid_encrypted_password(const char* text) {
  return text != nullptr && strnlen(text, ENCRYPTED_PASSWORD_SIZE) < ENCRYPTED_PASSWORD_SIZE;
}

// The checks run in order, and only the first one that fails is reported. "abcdefg1" fails for
// lacking a special character, while "abcdefg!1" passes all four.
bool User::is_strong_password(const char* password, Result& result) {
  if (password == nullptr) password = "";
  if (strlen(password) < 8)
    result.set(-1, "A password should be at least eight characters in length");
  else if (!has_char_in(password, is_letter))
    result.set(-1, "A password should contain at least one (lower or upper case) letter (a-z, A-Z)");
  else if (!has_char_in(password, is_digit))
    result.set(-1, "A password should contain at least one numeric character (0-9)");
  else if (!has_char_in(password, is_special))
    result.set(-1, "A password should contain at least one special character");
  else
    result = Result(0);
  return result.code() == 0;
}

void User::encrypt_password(const char* password, const char* salt, char* output) {
  (void)password;
  (void)salt;
  (void)output;
  unimplemented();
}

bool User::is_password(const char* password) const {
  char encrypted[ENCRYPTION_BUFFER_SIZE] = {};
  // The stored hash is passed as the salt, and the output is compared with that stored hash.
  encrypt_password(password, _encrypted_password, encrypted);
  bool same = strcmp(encrypted, _encrypted_password) == 0;
  cleanse(encrypted);
  return same;
}

void User::set_password(const char* password) {
  char encrypted[ENCRYPTION_BUFFER_SIZE] = {};
  encrypt_password(password, password, encrypted);
  copy_cut(_encrypted_password, ENCRYPTED_PASSWORD_SIZE, encrypted);
  cleanse(encrypted);
}

// An empty hash, "*" or "x" counts as a shadow password.
bool User::has_shadow_password() const {
  return _encrypted_password[0] == '\0' || strcmp(_encrypted_password, "*") == 0 ||
         strcmp(_encrypted_password, "x") == 0;
}

bool User::is_valid() const { return is_valid_name(_name) && is_valid_encrypted_password(_encrypted_password); }

Group::Group(const char* name) : _members() { copy_cut(_name, NAME_SIZE, name); }

bool Group::is_valid() const {
  if (!is_valid_name(_name)) return false;
  for (unsigned int i = 0; i < _members.count(); i++)
    if (!_members.at(i).is_valid()) return false;
  return true;
}

// The result is a long so that -1 can mean "not found" next to the unsigned indices.
long Group::index_of(const char* user_name) const {
  if (user_name == nullptr) return -1;
  for (unsigned int i = 0; i < _members.count(); i++)
    if (strcmp(_members.at(i).name(), user_name) == 0) return i;
  return -1;
}

bool Group::contains(const char* user_name) const { return index_of(user_name) >= 0; }

// Returns 1 when the user is not a member. Otherwise it removes the first member with that name
// and returns 0.
int Group::delete_member(const User& user) {
  long i = index_of(user.name());
  if (i < 0) return 1;
  _members.remove_at(static_cast<unsigned int>(i));
  return 0;
}

}  // namespace qvprof
