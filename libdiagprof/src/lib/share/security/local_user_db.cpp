/*
 * Loads and saves a passwd-style file of local accounts and their groups. LocalUserDb::read hands
 * each line from a LineReader to a PasswdLine. PasswdLine adds the user to the database before it
 * checks the end of the line, and only then joins the listed groups. The first error stops the
 * read, and users and groups from earlier lines stay in the database. LocalUserDb::write rebuilds
 * lines in the same format from each user and the groups that contain it.
 */
#include <stdio.h>
#include <string.h>

#include "line_reader.hpp"
#include "security/user_db.hpp"

namespace qvprof {

namespace {

// Parses one line "name:encrypted:group,group" of a passwd file into `db`.
// Errors name the file and line but never quote it: a passwd file may be a
// link to one that holds password hashes.
class PasswdLine {
 public:
  PasswdLine(LocalUserDb& db, const char* path, LineReader& line) : _db(db), _path(path), _line(line) {}

  // Code 0, or -1 with the line's first error.
  void parse(Result& result);

 private:
  // The text up to the next ':' (cut there), or null when there is none.
  char* field(char*& cursor);
  void join_groups(char* list, const User& user, Result& result);

  LocalUserDb& _db;
  const char* _path;
  LineReader& _line;
};

// The NUL written at the colon ends the returned field in place while the cursor moves past it.
// For "alice:x:g1", the first call returns "alice" and the second returns "x", leaving the cursor
// at "g1". A further call returns null because no ':' is left.
char* PasswdLine::field(char*& cursor) {
  char* colon = strchr(cursor, ':');
  if (colon == nullptr) return nullptr;
  *colon = '\0';
  char* start = cursor;
  cursor = colon + 1;
  return start;
}

void PasswdLine::parse(Result& result) {
  int number = _line.number();
  char* cursor = _line.text();
  char* name = field(cursor);
  if (name == nullptr) return (void)result.set(-1, "Expected a ':' at %s line %d", _path, number);
  if (!User::is_valid_name(name)) return (void)result.set(-1, "Invalid username at %s line %d", _path, number);
  // A name that an earlier line already added fails this line.
  if (_db.user_by_name(name) != nullptr) return (void)result.set(-1, "Duplicate username at %s line %d", _path, number);
  char* encrypted = field(cursor);
  if (encrypted == nullptr) return (void)result.set(-1, "Expected a ':' at %s line %d", _path, number);
  if (!User::is_valid_encrypted_password(encrypted))
    return (void)result.set(-1, "Invalid encrypted password at %s line %d", _path, number);
  // The user is added before the end-of-line check, so a line that fails there or in its groups
  // still leaves its user in the database.
  User user(name, encrypted);
  _db.add_user(user);
  // This rejects a line cut at 1023 characters, one holding a NUL, and a last line that has no
  // newline.
  if (!_line.is_whole() || !_line.has_newline())
    return (void)result.set(-1, "Expected an end-of-line at %s line %d", _path, number);
  join_groups(cursor, user, result);
}

void PasswdLine::join_groups(char* list, const User& user, Result& result) {
  int number = _line.number();
  // Code 0 is set only here, so parse reports success only after the group list has been walked.
  result = Result(0);
  for (char* name = list;;) {
    char* comma = strchr(name, ',');
    if (comma != nullptr) *comma = '\0';
    // An empty name ends the list. "g1," joins only g1, an empty list joins nothing, and "g1,,g2"
    // stops before g2.
    if (*name == '\0') break;
    if (!Group::is_valid_name(name)) return (void)result.set(-1, "Invalid group name at %s line %d", _path, number);
    Group* group = _db.group_by_name(name);
    if (group != nullptr && group->contains(user.name()))
      return (void)result.set(-1, "Duplicate group member at %s line %d", _path, number);
    _db.add_user_to_group(name, user);
    if (comma == nullptr) break;
    name = comma + 1;
  }
}

}  // namespace

void LocalUserDb::read(const char* path, Result& result) {
  LineReader line(path);
  if (!line.is_open())
    return (void)result.set(-1, "Unable to open the local user database file (\"%s\")", path != nullptr ? path : "");
  result = Result(0);
  // The loop ends at the first line whose result is not code 0.
  while (result.code() == 0 && line.next()) {
    // Only a '#' in the first column marks a comment; skip_rest drops the unread part of a long
    // one.
    if (line.text()[0] == '#') {
      line.skip_rest();
      continue;
    }
    PasswdLine(*this, path, line).parse(result);
  }
}

int LocalUserDb::write(const char* path) const {
  // The 'e' in the mode asks glibc to open the file close-on-exec.
  FILE* file = path != nullptr ? fopen(path, "we") : nullptr;
  if (file == nullptr) return -1;
  bool failed = false;
  for (unsigned int u = 0; u < user_count(); u++) {
    const User& user = user_at(u);
    // Any failed write or close sets `failed`, but writing still goes on to the end before -1 is
    // returned.
    failed |= fprintf(file, "%s:%s:", user.name(), user.encrypted_password()) < 0;
    const char* separator = "";
    // Groups are written in the database's group order. A user in no group gets "name:hash:" with
    // nothing after the last colon.
    for (unsigned int g = 0; g < group_count(); g++) {
      if (!group_at(g).contains(user.name())) continue;
      failed |= fprintf(file, "%s%s", separator, group_at(g).name()) < 0;
      separator = ",";
    }
    failed |= fputc('\n', file) == EOF;
  }
  failed |= fclose(file) != 0;
  return failed ? -1 : 0;
}

}  // namespace qvprof
