// What a request may see: a level from 0 to 9 and a flag that demands (or
// grants) engineering access. Servlets state the privilege they require and
// every session holds one; the text form is a digit, optionally followed by "@".
#pragma once

#include "init.hpp"

namespace qvprof QVPROF_API {

class Privilege {
 public:
  static constexpr int ENGINEERING_ACCESS = 1;

  Privilege(int level = 0, bool engineering_access = false)
      : _level(level), _flags(engineering_access ? ENGINEERING_ACCESS : 0) {}

  int level() const { return _level; }
  bool has_engineering_access() const { return (_flags & ENGINEERING_ACCESS) != 0; }

  // Reads the text form into `privilege`: the first character must be a
  // digit (the level); the flag is set exactly for two characters whose
  // second is '@'. True when the text is empty or does not start with a
  // digit (the privilege is then unchanged).
  static bool parse(const char* text, Privilege& privilege);

  // True when `held` meets this (required) privilege.
  bool is_sufficient(const Privilege& held) const {
    return held._level >= _level && (!has_engineering_access() || held.has_engineering_access());
  }

 private:
  int _level;
  int _flags;
};

}  // namespace QVPROF_API
