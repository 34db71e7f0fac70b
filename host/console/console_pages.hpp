// The host's own console pages (the memory module's figures and history,
// libscryvo's section table) and the files behind them: the stylesheet every
// page names, and the browser shell at "/" that renders pages without the
// browser's own XSLT.
#pragma once

#include <string>

namespace qvprof {
class WebServer;
}

namespace vmhost {

class MemoryHistory;
struct MemorySetup;

// Adds the pages to the console. web_dir holds shared.xsl, the shell and the
// npm packages; false with a message when a file the console needs is missing.
bool add_console_pages(qvprof::WebServer* console, const MemorySetup& memory, const MemoryHistory& history,
                       const std::string& web_dir);

}  // namespace vmhost
