// Fuzzes the "passwd" reader through a real file descriptor: any text gives
// code 0 or -1 with one of the reader's messages, never a crash or a read
// past the line buffer; every account and group it keeps is valid; and an
// accepted file written back reads as the same users and memberships.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "security/user_db.hpp"

namespace {

// A memory file holding `bytes`, named through /proc so the reader opens it.
struct MemoryFile {
  int fd;
  char path[64];
  MemoryFile(const uint8_t* bytes, size_t size) : fd(memfd_create("passwd", 0)) {
    if (fd < 0 || write(fd, bytes, size) != static_cast<ssize_t>(size)) abort();
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  }
  ~MemoryFile() { close(fd); }
};

bool known_message(const char* message) {
  static const char* const kinds[] = {
      "Expected a ':' at ",          "Invalid username at ",
      "Duplicate username at ",      "Invalid encrypted password at ",
      "Expected an end-of-line at ", "Invalid group name at ",
      "Duplicate group member at ",
  };
  for (const char* kind : kinds)
    if (strncmp(message, kind, strlen(kind)) == 0) return true;
  return false;
}

void check_valid(qvprof::LocalUserDb& db) {
  for (unsigned int i = 0; i < db.user_count(); i++) {
    if (!db.user_at(i).is_valid()) abort();
    if (db.user_by_name(db.user_at(i).name()) != &db.user_at(i)) abort();  // no duplicates
  }
  for (unsigned int g = 0; g < db.group_count(); g++)
    if (!db.group_at(g).is_valid() || db.group_at(g).member_count() == 0) abort();
}

// Same users in the same order, and the same memberships.
void check_same(qvprof::LocalUserDb& a, qvprof::LocalUserDb& b) {
  if (a.user_count() != b.user_count() || a.group_count() != b.group_count()) abort();
  for (unsigned int i = 0; i < a.user_count(); i++) {
    const qvprof::User& user = a.user_at(i);
    if (strcmp(user.name(), b.user_at(i).name()) != 0 ||
        strcmp(user.encrypted_password(), b.user_at(i).encrypted_password()) != 0)
      abort();
    for (unsigned int g = 0; g < a.group_count(); g++) {
      qvprof::Group* other = b.group_by_name(a.group_at(g).name());
      if (other == nullptr || other->contains(user.name()) != a.group_at(g).contains(user.name())) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  qvprof::LocalUserDb db;
  qvprof::Result result;
  db.read(file.path, result);
  if (result.code() != 0 && (result.code() != -1 || !known_message(result.message()))) abort();
  check_valid(db);
  if (result.code() != 0) return 0;

  MemoryFile copy(nullptr, 0);
  if (db.write(copy.path) != 0) abort();
  qvprof::LocalUserDb again;
  again.read(copy.path, result);
  if (result.code() != 0) abort();
  check_same(db, again);
  return 0;
}
