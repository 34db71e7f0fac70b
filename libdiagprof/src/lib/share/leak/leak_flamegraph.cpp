// The flame graph: stacks merged into a tree by frame name (children in name
// order, as flame graphs are drawn), then laid out bottom-up in one pass.
#include "leak/leak_flamegraph.hpp"

#include <map>
#include <string.h>

#include "io/http_request.hpp"
#include "leak/leak_baseline.hpp"

namespace qvprof {

namespace {

// Layout in SVG units: the image width, the padding, the row height, the space kept for the
// heading, the estimated width of one label glyph, and the narrowest box still drawn.
const double WIDTH = 1200, PAD = 10, ROW = 17, TOP = 44, CHAR_WIDTH = 7, MIN_WIDTH = 0.5;

// value is the sum over every stack passing through the node. children maps a frame name to an
// index into the tree's node vector, and std::map's order fixes the left-to-right order of
// siblings.
struct Node {
  explicit Node(const std::string& frame) : name(frame) {}
  std::string name;
  unsigned long value = 0;
  std::map<std::string, int> children;
};

// Node 0 is the root. It is named after the root frame, or "all" when no root frame is set.
class FlameTree {
 public:
  explicit FlameTree(const std::string& root) : _root(root) { _nodes.push_back(Node(root.empty() ? "all" : root)); }

  // Adds the stack from the root frame up; stacks without it are left out.
  void add(const FlameStack& stack) {
    // Example: with root "foo" and frames [main, foo, bar], from becomes 2, so bar hangs directly
    // under the root. Only the first "foo" counts. A stack without "foo" adds nothing, not even to
    // the root's value.
    size_t from = 0;
    if (!_root.empty()) {
      while (from < stack.frames.size() && stack.frames[from] != _root) from++;
      if (from == stack.frames.size()) return;
      from++;
    }
    // The root's value includes a stack even when that stack ends at the root frame.
    int at = 0;
    _nodes[0].value += stack.value;
    for (size_t i = from; i < stack.frames.size(); i++) {
      auto found = _nodes[at].children.find(stack.frames[i]);
      // Indices are used instead of references because add_child's push_back may move every node.
      int child = found != _nodes[at].children.end() ? found->second : add_child(at, stack.frames[i]);
      _nodes[child].value += stack.value;
      at = child;
    }
  }

  const Node& node(int i) const { return _nodes[i]; }
  // The node itself counts as one level, so a root with a chain of two descendants has depth 3.
  int depth(int at = 0) const {
    int deepest = 0;
    for (const auto& child : _nodes[at].children) deepest = std::max(deepest, depth(child.second));
    return deepest + 1;
  }

 private:
  int add_child(int parent, const std::string& name) {
    _nodes.push_back(Node(name));
    int child = static_cast<int>(_nodes.size()) - 1;
    _nodes[parent].children.emplace(name, child);
    return child;
  }

  std::string _root;
  std::vector<Node> _nodes;
};

// A warm colour that stays the same for a name from one graph to the next.
void write_colour(Response* response, const std::string& name) {
  unsigned long hash = 2166136261u;
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  response->print("rgb(%lu,%lu,%lu)", 205 + hash % 50, 80 + (hash / 50) % 150, 40 + (hash / 7500) % 50);
}

// The name cut to what fits in the box, with an ellipsis when cut; never
// inside a UTF-8 sequence.
std::string fitted(const std::string& name, double width) {
  // fit counts bytes, not characters. Example: width 100 gives fit 13. A 20-byte name is then cut
  // at byte 12, moved back past any UTF-8 continuation bytes, and followed by an ellipsis. Boxes
  // with room for fewer than 3 get no label.
  long fit = static_cast<long>((width - 6) / CHAR_WIDTH);
  if (fit < 3) return "";
  if (static_cast<long>(name.size()) <= fit) return name;
  size_t cut = static_cast<size_t>(fit - 1);
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) cut--;
  return name.substr(0, cut) + "\xE2\x80\xA6";
}

void xprint(Response* response, const std::string& text) { response->xwrite(text.data(), text.size()); }

class FlameWriter {
 public:
  FlameWriter(Response* response, const FlameTree& tree, const FlameGraphStyle& style, double height)
      : _response(response), _tree(tree), _style(style), _height(height) {}

  // Children are drawn left to right, each starting where the previous sibling's width ended. A
  // box narrower than MIN_WIDTH is skipped along with its subtree, but x still advances past it.
  // Level 0 sits at the bottom row. The percentage is relative to the root, and the link sets root
  // to the node's name so that clicking zooms in.
  void box(int at, double x, double scale, int level) {
    const Node& node = _tree.node(at);
    double width = static_cast<double>(node.value) * scale;
    if (width < MIN_WIDTH) return;
    double y = _height - PAD - (level + 1) * ROW;
    unsigned long total = _tree.node(0).value;
    _response->print("<g><title>");
    xprint(_response, node.name);
    _response->print(" (%lu %s, %.2f%%)</title><a href=\"/leak/flamegraph.svg?", node.value, _style.unit,
                     100.0 * static_cast<double>(node.value) / static_cast<double>(total));
    xprint(_response, _style.link);
    if (level > 0 || !_style.root.empty()) {
      _response->print("&amp;root=");
      _response->uwrite(node.name.data(), node.name.size());
    }
    _response->print("\"><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.0f\" rx=\"2\" fill=\"", x, y, width,
                     ROW - 1);
    write_colour(_response, node.name);
    _response->print("\"/><text x=\"%.1f\" y=\"%.1f\">", x + 3, y + ROW - 5);
    xprint(_response, fitted(node.name, width));
    _response->print("</text></a></g>\n");
    for (const auto& child : node.children) {
      box(child.second, x, scale, level + 1);
      x += static_cast<double>(_tree.node(child.second).value) * scale;
    }
  }

 private:
  Response* _response;
  const FlameTree& _tree;
  const FlameGraphStyle& _style;
  double _height;
};

}  // namespace

void write_flame_graph(Response* response, const std::vector<FlameStack>& stacks, const FlameGraphStyle& style) {
  FlameTree tree(style.root);
  for (const FlameStack& stack : stacks) tree.add(stack);
  // Example: depth 3 gives 44 + 3×17 + 10 = 105 units of height.
  double height = TOP + tree.depth() * ROW + PAD;
  response->print(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\">\n"
      "<style>text { font: 12px ui-monospace, monospace; fill: #000; } rect:hover { stroke: #000; }"
      " .head { font: 15px system-ui, sans-serif; }</style>\n"
      "<rect width=\"100%%\" height=\"100%%\" fill=\"#fdfaf4\"/>\n<text class=\"head\" x=\"%.0f\" y=\"20\">",
      WIDTH, height, WIDTH, height, PAD);
  xprint(response, style.title);
  response->print(": %lu %s</text>\n", tree.node(0).value, style.unit);
  if (!style.root.empty()) {
    response->print("<a href=\"/leak/flamegraph.svg?");
    xprint(response, style.link);
    response->print("\"><text x=\"%.0f\" y=\"38\" fill=\"#2f5fa7\">Show all stacks</text></a>\n", PAD);
  }
  // An empty tree gets a message in place of boxes, which also avoids dividing by a zero total
  // when computing the scale.
  if (tree.node(0).value == 0) {
    response->print("<text x=\"%.0f\" y=\"%.0f\">Nothing to show</text>\n", PAD, height - PAD - 4);
  } else {
    // The scale maps the root's value onto the full inner width of 1180 units.
    FlameWriter(response, tree, style, height)
        .box(0, PAD, (WIDTH - 2 * PAD) / static_cast<double>(tree.node(0).value), 0);
  }
  response->print("</svg>\n");
}

namespace {

enum FlameValue { LIVE_BYTES, ALLOC_BYTES, LIVE_COUNT };

FlameValue value_of(const Request* request) {
  const char* value = request->parameter_by_name("value");
  if (value != nullptr && strcmp(value, "alloc") == 0) return ALLOC_BYTES;
  if (value != nullptr && strcmp(value, "count") == 0) return LIVE_COUNT;
  return LIVE_BYTES;
}

// In growth mode a negative difference counts as 0, so shrinking sites drop out of the graph
// because zero-valued stacks are skipped.
unsigned long weight(const LeakSiteCopy& site, FlameValue value, bool growth) {
  if (growth) {
    LeakGrowth g = LeakBaseline::growth(site);
    long grown = value == ALLOC_BYTES ? g.alloc_bytes : value == LIVE_COUNT ? g.live_count : g.live_bytes;
    return grown > 0 ? static_cast<unsigned long>(grown) : 0;
  }
  return value == ALLOC_BYTES ? site.alloc_bytes : value == LIVE_COUNT ? site.live_count() : site.live_bytes();
}

// Both arrays are indexed by FlameValue, so their order must match the enum.
const char* const VALUE_NAMES[] = {"live", "alloc", "count"};
const char* const TITLES[] = {"Live bytes", "Allocated bytes", "Live allocations"};

}  // namespace

void LeakFlameGraphServlet::service(Request* request, Response* response) {
  std::vector<LeakSiteCopy> sites;
  int type = leak_request_type(request);
  int filter = request->int32_parameter_by_name("show");
  // Without tracking, or if the sites cannot be copied, the answer is not found.
  if (!leak_tracking() || !leak_copy_sites(type, filter, &sites)) return response->not_found();
  FlameValue value = value_of(request);
  bool growth = request->int32_parameter_by_name("base") == 1;
  LeakFrameNames names;
  std::vector<FlameStack> stacks;
  for (const LeakSiteCopy& site : sites) {
    FlameStack stack{{}, weight(site, value, growth)};
    if (stack.value == 0) continue;
    // Frames are added from last to first, so the tree is built from the site's last frame down to
    // frames[0] at the top of each column.
    for (int i = site.frame_count - 1; i >= 0; i--) stack.frames.push_back(names.name(site.frames[i]));
    if (site.frame_count == 0) stack.frames.push_back("[no frames]");
    stacks.push_back(std::move(stack));
  }
  std::string title = TITLES[value];
  if (growth) title += LeakBaseline::taken_at() != 0 ? " grown since the baseline" : " (no baseline set)";
  // snprintf truncates a link longer than the buffer rather than overrunning it.
  char link[96];
  snprintf(link, sizeof link, "type=%s&show=%d&value=%s&base=%d", Leak::type_to_name(type), filter, VALUE_NAMES[value],
           growth ? 1 : 0);
  const char* root = request->parameter_by_name("root");
  // The style points into title, which stays alive until write_flame_graph returns.
  FlameGraphStyle style{title.c_str(), value == LIVE_COUNT ? "allocations" : "bytes", link, root ? root : ""};
  response->ok("image/svg+xml", -1);
  response->header("Cache-Control", "no-store");
  response->end_header();
  write_flame_graph(response, stacks, style);
}

}  // namespace qvprof
