// The environment page: one entry per variable, in environment order, with
// values made printable and secrets masked: the whole value of a variable
// whose name holds a secret-looking word, and inside any value the user
// part of a URL and the value of a "password=" or "secret=" pair.
#include <string.h>
#include <strings.h>

#include "io/xml.hpp"
#include "servlets/console_pages.hpp"

extern char** environ;

namespace qvprof {

namespace {

// Whole words of a name, split at '_', '-' and '.', in any case: "DB_PASS"
// and "GITHUB_PAT" hold one, "MONKEY", "KEYBOARD" and "PATH" do not.
const char* const kSecretWords[] = {"pass",        "password", "passwd", "pwd",  "secret", "token",  "credential",
                                    "credentials", "key",      "apikey", "auth", "pat",    "private"};
const char kWordSeparators[] = "_-.";
// Secret pairs inside a value, matched in any case and after any prefix
// (as in "-Djavax.net.ssl.keyStorePassword=...").
const char* const kSecretPairs[] = {"password=", "secret="};
// Where a pair's value or a URL's authority ends.
const char kValueEnd[] = " \t&;,\"'";
const char kAuthorityEnd[] = "/?# \t\"'";
const char kMask[] = "******";

bool is_secret_word(const char* word, unsigned long length) {
  for (const char* secret : kSecretWords) {
    if (strlen(secret) == length && strncasecmp(word, secret, length) == 0) return true;
  }
  return false;
}

// Appends to a bounded text, cutting what does not fit.
class Output {
 public:
  Output(char* buffer, unsigned long size) : _buffer(buffer), _size(size) { _buffer[0] = '\0'; }
  void append(const char* text, unsigned long length) {
    unsigned long room = _size - 1 - _length;
    if (length > room) length = room;
    memcpy(_buffer + _length, text, length);
    _length += length;
    _buffer[_length] = '\0';
  }
  void append(const char* text) { append(text, strlen(text)); }

 private:
  char* _buffer;
  unsigned long _size;
  unsigned long _length = 0;
};

// The length of the secret pair's name starting at `text`, or 0.
unsigned long secret_pair_at(const char* text) {
  for (const char* pair : kSecretPairs) {
    unsigned long length = strlen(pair);
    if (strncasecmp(text, pair, length) == 0) return length;
  }
  return 0;
}

// At "://": the length of the user part that follows ("user:pw" of
// "://user:pw@host"), or 0 when the authority has none.
unsigned long user_info_after(const char* scheme_end) {
  const char* authority = scheme_end + 3;
  unsigned long length = strcspn(authority, kAuthorityEnd);
  for (unsigned long i = length; i > 0; i--) {
    if (authority[i - 1] == '@') return i - 1;
  }
  return 0;
}

}  // namespace

bool EnvironmentVariablesServlet::is_secret_name(const char* name) {
  if (strcasecmp(name, "PWD") == 0) return false;  // the shell's working directory
  for (const char* word = name; *word != '\0';) {
    unsigned long length = strcspn(word, kWordSeparators);
    if (is_secret_word(word, length)) return true;
    word += length;
    if (*word != '\0') word++;
  }
  return false;
}

void EnvironmentVariablesServlet::mask_secrets_in_value(const char* value, char* masked, unsigned long size) {
  Output out(masked, size);
  for (const char* p = value; *p != '\0';) {
    unsigned long pair = secret_pair_at(p);
    if (pair > 0) {
      out.append(p, pair);
      p += pair;
      unsigned long secret = strcspn(p, kValueEnd);
      if (secret > 0) out.append(kMask);
      p += secret;
      continue;
    }
    unsigned long user_info = strncmp(p, "://", 3) == 0 ? user_info_after(p) : 0;
    if (user_info > 0) {
      out.append("://");
      out.append(kMask);
      p += 3 + user_info;
      continue;
    }
    out.append(p, 1);
    p++;
  }
}

void EnvironmentVariablesServlet::write_entry(Response* response, const char* entry) {
  char copy[ENTRY_SIZE];
  strncpy(copy, entry, sizeof copy - 1);
  copy[sizeof copy - 1] = '\0';
  Xml element(response, "entry");
  char* equals = strchr(copy, '=');
  if (equals == nullptr) {
    make_printable(copy);
    Log::err("Invalid Environment Variable %s", copy);
    Xml::leaf(response, "name", copy);
    Xml::leaf(response, "value", "Invalid_Environment_Variable");
    return;
  }
  *equals = '\0';
  char* value = equals + 1;
  make_printable(value);
  if (is_secret_name(copy)) {
    Xml::leaf(response, "name", copy);
    Xml::leaf(response, "value", kMask);
    return;
  }
  char masked[2 * ENTRY_SIZE];
  mask_secrets_in_value(value, masked, sizeof masked);
  Xml::leaf(response, "name", copy);
  Xml::leaf(response, "value", masked);
}

void EnvironmentVariablesServlet::service(Request*, Response* response) {
  Xml::leaf(response, "title", "Environment variables");
  Xml variables(response, "environment-variables");
  for (char** entry = environ; entry != nullptr && *entry != nullptr; entry++) {
    write_entry(response, *entry);
  }
}

}  // namespace qvprof
