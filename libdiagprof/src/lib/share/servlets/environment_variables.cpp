// The environment page: one entry per variable, in environment order, with
// values made printable and the values of secret-looking variables masked.
#include <string.h>

#include "io/xml.hpp"
#include "servlets/console_pages.hpp"

extern char** environ;

namespace qvprof {

namespace {

const char* const kSecretWords[] = {"password", "passwd", "secret", "token", "credential", "key"};
const char kMask[] = "******";

}  // namespace

bool EnvironmentVariablesServlet::is_secret_name(const char* name) {
  char lowered[ENTRY_SIZE];
  unsigned long length = strnlen(name, sizeof lowered - 1);
  for (unsigned long i = 0; i < length; i++) {
    char c = name[i];
    lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  lowered[length] = '\0';
  for (const char* word : kSecretWords) {
    if (strstr(lowered, word) != nullptr) return true;
  }
  return false;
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
  Xml::leaf(response, "name", copy);
  Xml::leaf(response, "value", is_secret_name(copy) ? kMask : value);
}

void EnvironmentVariablesServlet::service(Request*, Response* response) {
  Xml::leaf(response, "title", "Environment variables");
  Xml variables(response, "environment-variables");
  for (char** entry = environ; entry != nullptr && *entry != nullptr; entry++) {
    write_entry(response, *entry);
  }
}

}  // namespace qvprof
