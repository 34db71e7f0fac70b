/*
 * Parses a privilege from text: a leading digit gives the level, and a lone '@' after it sets
 * engineering; returns true on failure.
 */
#include "io/privilege.hpp"

namespace qvprof {

bool Privilege::parse(const char* text, Privilege& privilege) {
  if (text == nullptr || text[0] < '0' || text[0] > '9') return true;
  bool engineering = text[1] == '@' && text[2] == '\0';
  privilege = Privilege(text[0] - '0', engineering);
  return false;
}

}  // namespace qvprof
