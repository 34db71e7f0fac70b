// The web server details page: the "http" listener's status.
#include "servlets/console_pages.hpp"
#include "web/web_server.hpp"

namespace qvprof {

void DetailsServlet::service(Request* request, Response* response) { _console->service_details(request, response); }

}  // namespace qvprof
