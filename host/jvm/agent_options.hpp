// The agent's options, as the JVM passes them after "=" in
// -agentpath:libqvagent.so=port=8080,interface=127.0.0.1,...
#pragma once

#include <string>

namespace qvagent {

struct AgentOptions {
  int port = 8080;  // 0: any free port
  std::string interface = "127.0.0.1";
  std::string authorization = "9@";
  std::string config_dir;
  bool breakpoint = false;  // serve "/breakpoint", which ends the process
  int frames = 0;           // frames per leak site, 1..20; 0 keeps the library's 8
};

// Fills options from the comma-separated name=value list (null or empty
// keeps the defaults). On a bad option, false with the reason in error.
bool parse_agent_options(const char* text, AgentOptions* options, std::string* error);

}  // namespace qvagent
