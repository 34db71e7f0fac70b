// The console's proof of intent: a random token drawn once per process that
// only the console's own pages carry in their action links and forms. A page
// of another site cannot read the console's pages, so it cannot name the
// token, and a state-changing request without it did not come from a person
// acting in the console.
#pragma once

#include "init.hpp"

namespace qvprof QVPROF_API {

// The request parameter that carries the token.
constexpr const char* INTENT_TOKEN_PARAMETER = "token";

// 32 lowercase hex digits from the kernel's random source; empty (matching
// nothing) when no random bytes could be had.
const char* intent_token();

// True when `text` is the token; the time taken does not depend on where
// the first differing character is.
bool is_intent_token(const char* text);

}  // namespace QVPROF_API
