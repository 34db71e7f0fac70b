// Reading "security.conf": statements of at most five tokens, one a line.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "line_reader.hpp"
#include "security/security_conf.hpp"
#include "security/user_db.hpp"

namespace qvprof {

namespace {

constexpr int MAX_TOKENS = 5;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The tokens of one line, cut in place. A '#' where a token would start ends
// the line; a '#' right after a token ends that token only.
struct Tokens {
  char* token[MAX_TOKENS + 1] = {};
  int count = 0;
  bool comment = false;

  explicit Tokens(char* text) {
    char* p = text;
    while (count <= MAX_TOKENS) {
      while (is_blank(*p)) p++;
      if (*p == '#') comment = true;
      if (*p == '\0' || *p == '#') return;
      token[count++] = p;
      while (*p != '\0' && !is_blank(*p) && *p != '#') p++;
      if (*p != '\0') *p++ = '\0';
    }
  }
  bool is(int i, const char* word) const { return i < count && strcmp(token[i], word) == 0; }
};

// A positive decimal number that fits an int, or 0.
int parse_seconds(const char* text) {
  long value = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return 0;
  }
  return static_cast<int>(value);
}

// One statement into `conf`; false when it does not parse.
class Statement {
 public:
  Statement(SecurityConf& conf, const Tokens& tokens) : _conf(conf), _t(tokens) {}
  bool apply();

 private:
  bool set_timeout();
  bool add_rule(bool grant);
  // The subject at token 1: its kind, name and the index after it; false
  // when there is no valid subject.
  bool subject(int& kind, const char*& name, int& next) const;

  SecurityConf& _conf;
  const Tokens& _t;
};

bool Statement::apply() {
  if (_t.is(0, "enable") || _t.is(0, "disable")) {
    if (_t.count != 2 || !_t.is(1, "authentication")) return false;
    _conf.set_authentication_enabled(_t.is(0, "enable"));
    return true;
  }
  if (_t.is(0, "set")) return set_timeout();
  if (_t.is(0, "grant")) return add_rule(true);
  if (_t.is(0, "deny")) return add_rule(false);
  return false;
}

bool Statement::set_timeout() {
  if (_t.count != 4 || !_t.is(1, "session") || !_t.is(2, "timeout")) return false;
  int seconds = parse_seconds(_t.token[3]);
  if (seconds == 0) return false;
  _conf.set_session_timeout(seconds);
  return true;
}

bool Statement::subject(int& kind, const char*& name, int& next) const {
  name = nullptr;
  next = 2;
  if (_t.is(1, "owner"))
    kind = SecurityRule::OWNER;
  else if (_t.is(1, "all"))
    kind = SecurityRule::ALL;
  else if (_t.is(1, "user"))
    kind = SecurityRule::USER;
  else if (_t.is(1, "group"))
    kind = SecurityRule::GROUP;
  else
    return false;
  if (kind == SecurityRule::OWNER || kind == SecurityRule::ALL) return true;
  if (_t.count < 3) return false;
  name = _t.token[2];
  next = 3;
  return kind == SecurityRule::USER ? User::is_valid_name(name) : Group::is_valid_name(name);
}

bool Statement::add_rule(bool grant) {
  int kind, next;
  const char* name;
  if (!subject(kind, name, next)) return false;
  Privilege privilege(0);
  if (grant) {
    if (_t.count != next + 2 || !_t.is(next, "level")) return false;
    if (Privilege::parse(_t.token[next + 1], privilege)) return false;
  } else if (_t.count != next) {
    return false;
  }
  _conf.add(kind, privilege, name);
  return true;
}

}  // namespace

void SecurityConf::read(const char* path, Result& result) {
  LineReader line(path);
  if (!line.is_open())
    return (void)result.set(-1, "Unable to open the security configuration file (\"%s\")", path != nullptr ? path : "");
  result = Result(0);
  while (line.next()) {
    Tokens tokens(line.text());
    // The rest of a long comment is comment too; a long statement must end
    // in blanks or a comment, never in more tokens.
    bool blank_rest = line.skip_rest();
    bool whole = tokens.comment || (!line.has_nul() && blank_rest);
    if (tokens.count == 0 && whole) continue;
    if (!whole || tokens.count > MAX_TOKENS || !Statement(*this, tokens).apply()) {
      result.set(-1, "Parse error at %s line %d", path, line.number());
      break;
    }
  }
}

}  // namespace qvprof
