// Reorders the text of an IR module so that its numbered metadata is defined
// before anything refers to it. The IR printer writes metadata last, after
// the functions that use it, so a parser meets every "!dbg !N" before "!N":
// each such reference becomes a placeholder node that tracks its every use
// until the definition replaces it, which costs more memory than the module
// itself and much of the parsing time. Defined first, in an order where a
// node's operands come before the node, nearly every reference resolves as
// it is read. The module parsed from the reordered text is the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace locmap {

// `text` with its numbered metadata definitions moved ahead of the first
// global, function or attribute group, operands before users; nullopt when
// the text is not laid out one definition per line as the IR printer writes
// it (bitcode, a definition spread over lines, a number defined twice,
// numbers far beyond the count of definitions), or has no metadata to move:
// the caller then parses `text` as it is.
//
// Definitions that name a global value stay where they are (they would
// create placeholders for the globals instead), and so do DIAssignID nodes:
// the parser resolves those only when their definition follows their uses.
std::optional<std::string> metadataFirst(std::string_view text);

}  // namespace locmap
