// The leak sites as an SVG flame graph: outermost frames at the bottom, each
// box as wide as the bytes (or allocations) of the stacks through it, its
// full name and figures in a <title>, and a link that draws the graph again
// from that frame up. Plain SVG with no script, so it works as an <img> and,
// opened as a document, zooms by its links.
#pragma once

#include <string>
#include <vector>

#include "io/servlet.hpp"

namespace qvprof QVPROF_API {

// Parameters: "type" and "show" as on the site list; "value" live (default),
// alloc or count; "base=1" for growth since the baseline; "root" a function
// name to draw from.
class LeakFlameGraphServlet : public Servlet {
 public:
  LeakFlameGraphServlet() : Servlet(0, Privilege(1, true)) {}
  void service(Request* request, Response* response) override;
};

// One stack, outermost frame first, and its weight.
struct FlameStack {
  std::vector<std::string> frames;
  unsigned long value;
};

struct FlameGraphStyle {
  const char* title;  // the line above the graph
  const char* unit;   // "bytes" or "allocations"
  std::string link;   // query of the zoom links, without "root"
  std::string root;   // the frame drawn at the bottom; empty for all
};

// Writes the SVG document of the stacks (the response's header is the
// caller's).
void write_flame_graph(Response* response, const std::vector<FlameStack>& stacks, const FlameGraphStyle& style);

}  // namespace QVPROF_API
