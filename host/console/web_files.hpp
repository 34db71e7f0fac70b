// The files of the console's web side, read once at start and served from
// memory: the stylesheet every page names and the browser shell at "/" that
// renders pages without the browser's own XSLT.
#pragma once

#include <string>

namespace qvprof {
class WebServer;
}

namespace vmhost {

// Adds "/shared.xsl" and, when the npm packages are installed, the shell at
// "/" from web_dir. Messages start with `program`; false when the stylesheet
// cannot be read (the shell alone missing only prints a note).
bool add_web_files(qvprof::WebServer* console, const std::string& web_dir, const char* program);

}  // namespace vmhost
