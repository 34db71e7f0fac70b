// How the console gets the leak tracker's pages: the tracker adds them
// itself, so the console needs to know nothing of its servlets.
#pragma once

#include "init.hpp"

namespace qvprof QVPROF_API {

class WebServer;

// Adds the site list with its menu entry, the text and folded dumps, and
// the two switches (as pages that change state).
void register_leak_pages(WebServer* console);

}  // namespace QVPROF_API
