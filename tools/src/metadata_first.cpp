#include "metadata_first.hpp"

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace locmap {

namespace {

// One "!N = ..." line.
struct Definition {
  uint32_t number = 0;
  size_t start = 0;   // of the line
  size_t length = 0;  // without its newline
  size_t body = 0;    // offset of what follows " = " within the line
  bool moves = false;
  bool assignId = false;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at `at`, which the caller saw start with a digit; none
// when it does not fit 32 bits. Leaves `at` past its digits.
std::optional<uint32_t> readNumber(std::string_view text, size_t& at) {
  uint64_t value = 0;
  for (; at < text.size() && isDigit(text[at]); ++at) {
    value = value * 10 + unsigned(text[at] - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return uint32_t(value);
}

// The next "!N" of `body` from `at`, outside quoted strings (the printer
// escapes quotes inside them); none at the end of the body. Sets `bad` on a
// number too large to be a slot.
std::optional<uint32_t> nextReference(std::string_view body, size_t& at, bool& bad) {
  while (at < body.size()) {
    char c = body[at++];
    if (c == '"') {
      size_t close = body.find('"', at);
      at = close == std::string_view::npos ? body.size() : close + 1;
    } else if (c == '!' && at < body.size() && isDigit(body[at])) {
      std::optional<uint32_t> number = readNumber(body, at);
      if (!number) bad = true;
      return number;
    }
  }
  return std::nullopt;
}

// Whether a definition's body is whole on its line: brackets balance outside
// strings and no comment follows it.
bool isWholeOnItsLine(std::string_view body) {
  int depth = 0;
  for (size_t at = 0; at < body.size(); ++at) {
    switch (body[at]) {
      case '"':
        at = body.find('"', at + 1);
        if (at == std::string_view::npos) return false;
        break;
      case '(':
      case '{':
      case '[':
        ++depth;
        break;
      case ')':
      case '}':
      case ']':
        if (--depth < 0) return false;
        break;
      case ';':
        return false;
    }
  }
  return depth == 0 && !body.empty();
}

// Reads a "!N = body" line; false when the line starts like one but is not
// laid out as the printer writes it.
bool readDefinition(std::string_view text, Definition& definition) {
  std::string_view line = text.substr(definition.start, definition.length);
  size_t at = 1;
  std::optional<uint32_t> number = readNumber(line, at);
  constexpr std::string_view equals = " = ";
  if (!number || line.substr(at, equals.size()) != equals) return false;
  definition.number = *number;
  definition.body = at + equals.size();
  std::string_view body = line.substr(definition.body);
  if (!isWholeOnItsLine(body)) return false;
  definition.assignId = body.find("DIAssignID") != std::string_view::npos;
  definition.moves = !definition.assignId && body.find('@') == std::string_view::npos;
  return true;
}

// Where a global, function, attribute group or metadata first starts a line.
bool startsModuleBody(std::string_view line) {
  return line.starts_with('@') || line.starts_with('!') || line.starts_with("define ") ||
         line.starts_with("declare ") || line.starts_with("attributes ");
}

struct Layout {
  size_t bodyStart = std::string_view::npos;
  std::vector<Definition> definitions;  // in text order
};

// Finds the definitions; none when the text is laid out otherwise.
std::optional<Layout> readLayout(std::string_view text) {
  Layout layout;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (layout.bodyStart == std::string_view::npos && startsModuleBody(line)) layout.bodyStart = start;
    if (line.size() > 1 && line[0] == '!' && isDigit(line[1])) {
      Definition& definition = layout.definitions.emplace_back();
      definition.start = start;
      definition.length = line.size();
      if (!readDefinition(text, definition)) return std::nullopt;
    }
    start = end + 1;
  }
  return layout;
}

// The moving definitions, each after the moving definitions it refers to
// (depth first from each in text order; a cycle, possible only through
// distinct nodes, is cut where it closes). None when a number is defined
// twice or a moving node refers to a DIAssignID, which stays behind.
std::optional<std::vector<size_t>> operandsFirst(std::string_view text, const std::vector<Definition>& definitions) {
  std::unordered_map<uint32_t, size_t> byNumber;
  byNumber.reserve(definitions.size());
  for (size_t i = 0; i < definitions.size(); ++i)
    if (!byNumber.emplace(definitions[i].number, i).second) return std::nullopt;
  std::vector<bool> visited(definitions.size());
  std::vector<size_t> order;
  std::vector<std::pair<size_t, size_t>> path;  // (definition, scan position in its body)
  auto bodyOf = [&](size_t i) {
    return text.substr(definitions[i].start + definitions[i].body, definitions[i].length - definitions[i].body);
  };
  for (size_t root = 0; root < definitions.size(); ++root) {
    if (!definitions[root].moves || visited[root]) continue;
    visited[root] = true;
    path.emplace_back(root, 0);
    while (!path.empty()) {
      auto& [current, at] = path.back();
      bool bad = false;
      std::optional<uint32_t> reference = nextReference(bodyOf(current), at, bad);
      if (bad) return std::nullopt;
      if (!reference) {
        order.push_back(current);
        path.pop_back();
        continue;
      }
      auto found = byNumber.find(*reference);
      if (found == byNumber.end()) continue;  // undefined: the parser reports it
      const Definition& operand = definitions[found->second];
      if (operand.assignId) return std::nullopt;
      if (!operand.moves || visited[found->second]) continue;
      visited[found->second] = true;
      path.emplace_back(found->second, 0);
    }
  }
  return order;
}

}  // namespace

std::optional<std::string> metadataFirst(std::string_view text) {
  std::optional<Layout> layout = readLayout(text);
  if (!layout || layout->definitions.empty()) return std::nullopt;
  std::optional<std::vector<size_t>> order = operandsFirst(text, layout->definitions);
  if (!order || order->empty()) return std::nullopt;
  std::string reordered;
  reordered.reserve(text.size() + order->size());
  reordered.append(text.substr(0, layout->bodyStart));
  for (size_t i : *order) {
    const Definition& definition = layout->definitions[i];
    reordered.append(text.substr(definition.start, definition.length)).push_back('\n');
  }
  // The rest as it was, less the lines moved ahead.
  size_t copied = layout->bodyStart;
  for (const Definition& definition : layout->definitions) {
    if (!definition.moves) continue;
    reordered.append(text.substr(copied, definition.start - copied));
    copied = std::min(text.size(), definition.start + definition.length + 1);
  }
  reordered.append(text.substr(copied));
  return reordered;
}

}  // namespace locmap
