/*
 * Parses the agent's comma-separated name=value option text into AgentOptions. parse_agent_options
 * splits the text into pairs at commas, and each pair at its first '='. apply then routes each
 * name to a number, switch or length check, and that check writes its field only when the value
 * passes. Parsing stops at the first bad pair, so fields set by earlier pairs stay set, and a
 * later pair for the same name overrides an earlier one.
 */
#include "agent_options.hpp"

#include <cstdlib>
#include <sstream>

#include "web/web_server.hpp"

namespace qvagent {
namespace {

// The console keeps these in fixed buffers; longer values are refused
// rather than cut.
constexpr size_t MAX_AUTHORIZATION = 255;
constexpr size_t MAX_CONFIG_DIR = 4095;

constexpr int MAX_FRAMES = 20;  // what the leak detector records at most

bool parse_number(const std::string& text, int low, int high, int* out) {
  // Only digits are accepted, so a sign is refused, and at most five of them, which keeps strtol
  // in range; "00080" passes as 80, while "65536" reaches the range check and fails.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 5) return false;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < low || value > high) return false;
  *out = static_cast<int>(value);
  return true;
}

bool parse_switch(const std::string& text, bool* on) {
  if (text != "on" && text != "off") return false;
  *on = text == "on";
  return true;
}

bool fits(const std::string& text, size_t max) { return !text.empty() && text.size() <= max; }

// One name=value pair; false with the reason.
bool apply(const std::string& name, const std::string& value, AgentOptions* o, std::string* error) {
  bool good;
  if (name == "port")
    good = parse_number(value, 0, 65535, &o->port);
  else if (name == "frames")
    good = parse_number(value, 1, MAX_FRAMES, &o->frames);
  else if (name == "interface")
    good = fits(value, qvprof::WebServer::INTERFACE_SIZE - 1) && (o->interface = value, true);
  else if (name == "authorization")
    good = fits(value, MAX_AUTHORIZATION) && (o->authorization = value, true);
  else if (name == "config_dir")
    good = fits(value, MAX_CONFIG_DIR) && (o->config_dir = value, true);
  else if (name == "breakpoint")
    good = parse_switch(value, &o->breakpoint);
  else {
    *error = "unknown option \"" + name + "\" (known: port, interface, authorization, config_dir, breakpoint, frames)";
    return false;
  }
  if (!good) *error = "bad value \"" + value + "\" for " + name;
  return good;
}

}  // namespace

bool parse_agent_options(const char* text, AgentOptions* options, std::string* error) {
  if (text == nullptr) return true;
  std::istringstream in(text);
  std::string pair;
  // An empty pair between two commas is refused below; a value may itself hold '=', since only the
  // first one splits the pair.
  while (std::getline(in, pair, ',')) {
    const size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      *error = "option \"" + pair + "\" needs the form name=value";
      return false;
    }
    if (!apply(pair.substr(0, equals), pair.substr(equals + 1), options, error)) return false;
  }
  return true;
}

}  // namespace qvagent
