// Who is asking and with which privilege: the server builds one Session per
// request (flags 0, no name, the listener's unauthenticated privilege); a
// successful login replaces it for that request only.
#pragma once

#include "io/privilege.hpp"

namespace qvprof QVPROF_API {

class Response;

class Session {
 public:
  static constexpr int LOGGED_IN = 1 << 1;
  static constexpr int AUTHENTICATED = 1 << 2;
  static constexpr unsigned long NAME_SIZE = 16;

  Session(int flags, const char* username, const Privilege& privilege);

  int flags() const { return _flags; }
  bool is_logged_in() const { return (_flags & LOGGED_IN) != 0; }
  bool is_authenticated() const { return (_flags & AUTHENTICATED) != 0; }
  const char* username() const { return _username; }
  // Copies the name, cut to 15 characters; null gives an empty name.
  void username(const char* name);
  const Privilege& privilege() const { return _privilege; }
  void privilege(const Privilege& privilege) { _privilege = privilege; }

  // Logged in and authenticated as `name` with `privilege`.
  void authenticated(const char* name, const Privilege& privilege);
  // Clears every flag; name and privilege stay for the rest of the request.
  void logout() { _flags = 0; }

  // The "session" element of a console page header.
  void to_xml(Response* response) const;

 private:
  int _flags;
  char _username[NAME_SIZE];
  Privilege _privilege;
};

}  // namespace QVPROF_API
