// The web dashboard is not built in: it has no page to serve.
#include "daemon/data_daemon.h"

namespace korvax::data {

void ZaveVozava::handleDashboard(int client_fd, const std::string&) {
    sendError(client_fd, 404, "Dashboard page not found");
}

}  // namespace korvax::data
