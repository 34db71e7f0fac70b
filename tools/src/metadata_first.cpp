#include "metadata_first.hpp"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace locmap {

namespace {

// One "!N = ..." line.
struct Definition {
  uint32_t number = 0;
  size_t start = 0;             // of the line
  size_t length = 0;            // without its newline
  uint32_t firstReference = 0;  // its "!M" operands in Layout::references
  uint32_t endReference = 0;
  bool moves = false;
  bool assignId = false;
};

struct Layout {
  size_t bodyStart = std::string_view::npos;
  std::vector<Definition> definitions;  // in text order
  std::vector<uint32_t> references;     // of every definition, back to back
  uint32_t largestNumber = 0;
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

// Reads a definition's body in one pass: its "!M" references outside quoted
// strings (the printer escapes quotes inside them), whether it names a global
// or an assignment marker, and whether it is whole on its line (brackets
// balance, no comment follows). False when it is not.
bool readBody(std::string_view body, Definition& definition, std::vector<uint32_t>& references) {
  constexpr std::string_view assignId = "DIAssignID";
  int depth = 0;
  bool global = false;
  for (size_t at = 0; at < body.size();) {
    switch (body[at++]) {
      case '"':
        at = body.find('"', at);
        if (at == std::string_view::npos) return false;
        ++at;
        break;
      case '!':
        if (at < body.size() && isDigit(body[at])) {
          std::optional<uint32_t> number = readNumber(body, at);
          if (!number) return false;
          references.push_back(*number);
        } else if (body.substr(at, assignId.size()) == assignId) {
          definition.assignId = true;
        }
        break;
      case '@':
        global = true;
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
  definition.moves = !definition.assignId && !global;
  return depth == 0 && !body.empty();
}

// Reads a "!N = body" line; false when the line starts like one but is not
// laid out as the printer writes it.
bool readDefinition(std::string_view text, Definition& definition, Layout& layout) {
  std::string_view line = text.substr(definition.start, definition.length);
  size_t at = 1;
  std::optional<uint32_t> number = readNumber(line, at);
  constexpr std::string_view equals = " = ";
  if (!number || line.substr(at, equals.size()) != equals) return false;
  definition.number = *number;
  layout.largestNumber = std::max(layout.largestNumber, *number);
  definition.firstReference = uint32_t(layout.references.size());
  bool whole = readBody(line.substr(at + equals.size()), definition, layout.references);
  definition.endReference = uint32_t(layout.references.size());
  return whole;
}

// Where a global, function, attribute group or metadata first starts a line.
bool startsModuleBody(std::string_view line) {
  return line.starts_with('@') || line.starts_with('!') || line.starts_with("define ") ||
         line.starts_with("declare ") || line.starts_with("attributes ");
}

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
      if (!readDefinition(text, definition, layout) || layout.references.size() > UINT32_MAX) return std::nullopt;
    }
    start = end + 1;
  }
  return layout;
}

// The moving definitions, each after the moving definitions it refers to
// (depth first from each in text order; a cycle, possible only through
// distinct nodes, is cut where it closes). None when a number is defined
// twice, the numbers are too sparse to index, or a moving node refers to a
// DIAssignID, which stays behind.
std::optional<std::vector<size_t>> operandsFirst(const Layout& layout) {
  const std::vector<Definition>& definitions = layout.definitions;
  constexpr uint32_t undefined = UINT32_MAX;
  if (layout.largestNumber > 4 * definitions.size() + 65536) return std::nullopt;
  std::vector<uint32_t> byNumber(size_t(layout.largestNumber) + 1, undefined);
  for (size_t i = 0; i < definitions.size(); ++i) {
    uint32_t& slot = byNumber[definitions[i].number];
    if (slot != undefined) return std::nullopt;
    slot = uint32_t(i);
  }
  std::vector<bool> visited(definitions.size());
  std::vector<size_t> order;
  std::vector<std::pair<size_t, uint32_t>> path;  // (definition, its next reference)
  for (size_t root = 0; root < definitions.size(); ++root) {
    if (!definitions[root].moves || visited[root]) continue;
    visited[root] = true;
    path.emplace_back(root, definitions[root].firstReference);
    while (!path.empty()) {
      auto& [current, next] = path.back();
      if (next == definitions[current].endReference) {
        order.push_back(current);
        path.pop_back();
        continue;
      }
      uint32_t number = layout.references[next++];
      // An undefined number is the parser's to report.
      uint32_t operand = number < byNumber.size() ? byNumber[number] : undefined;
      if (operand == undefined) continue;
      if (definitions[operand].assignId) return std::nullopt;
      if (!definitions[operand].moves || visited[operand]) continue;
      visited[operand] = true;
      path.emplace_back(operand, definitions[operand].firstReference);
    }
  }
  return order;
}

}  // namespace

std::optional<std::string> metadataFirst(std::string_view text) {
  std::optional<Layout> layout = readLayout(text);
  if (!layout || layout->definitions.empty()) return std::nullopt;
  std::optional<std::vector<size_t>> order = operandsFirst(*layout);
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
