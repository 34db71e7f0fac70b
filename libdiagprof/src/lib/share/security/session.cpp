/*
 * Holds a console session's flags, user name and privilege, and writes them out as a "session" XML
 * element.
 */
#include "security/session.hpp"

#include <string.h>

#include "copy_cut.hpp"
#include "io/xml.hpp"

namespace qvprof {

Session::Session(int flags, const char* username, const Privilege& privilege)
    : _flags(flags), _username(), _privilege(privilege) {
  this->username(username);
}

void Session::username(const char* name) { copy_cut(_username, NAME_SIZE, name); }

void Session::authenticated(const char* name, const Privilege& privilege) {
  _flags |= LOGGED_IN | AUTHENTICATED;
  username(name);
  _privilege = privilege;
}

void Session::to_xml(Response* response) const {
  // The leaves below are written while `session` is alive, within its scope.
  Xml session(response, "session");
  Xml::leaf(response, "authenticated", is_authenticated());
  // The user name is written only for an authenticated session.
  if (is_authenticated()) Xml::leaf(response, "username", _username);
  Xml::leaf(response, "privilege-level", static_cast<unsigned int>(_privilege.level()));
  Xml::leaf(response, "quovell-engineer", _privilege.has_engineering_access());
}

}  // namespace qvprof
