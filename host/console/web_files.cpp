#include "console/web_files.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "web/web_server.hpp"

namespace vmhost {
namespace {

// A file of the console read once at start; the servlet keeps the text.
bool add_file(qvprof::WebServer* console, const char* path, const std::string& file, const char* type,
              const char* program) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", program, file.c_str());
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto* kept = new std::string(text.str());
  console->add_servlet(path, new qvprof::StringServlet(kept->c_str(), type));
  return true;
}

}  // namespace

bool add_web_files(qvprof::WebServer* console, const std::string& web_dir, const char* program) {
  if (!add_file(console, "/shared.xsl", web_dir + "/shared.xsl", "text/xsl", program)) return false;
  // Without the npm packages the pages still render where the browser has
  // XSLT; only the shell at "/" is missing.
  if (!add_file(console, "/xslt-processor.js",
                web_dir + "/node_modules/xslt-processor/dist/umd/xslt-processor.global.js", "text/javascript",
                program)) {
    std::fprintf(stderr, "%s: serving without the shell at /; run scripts/setup to install it\n", program);
    return true;
  }
  return add_file(console, "/", web_dir + "/index.html", "text/html; charset=utf-8", program) &&
         add_file(console, "/shell.js", web_dir + "/shell.js", "text/javascript", program) &&
         add_file(console, "/live.js", web_dir + "/live.js", "text/javascript", program);
}

}  // namespace vmhost
