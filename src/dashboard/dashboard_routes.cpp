// The /dashboard pages: every method gets the same page; unknown paths a JSON 404.
#include "daemon/data_daemon.h"
#include "dashboard/quord_dashboard.h"

namespace korvax::data {

void ZaveVozava::handleDashboard(int client_fd, const std::string& path) {
    const auto page = QuordDashboard::pageForPath(path);
    if (!page) {
        sendError(client_fd, 404, "Dashboard page not found");
        return;
    }
    sendResponse(client_fd, 200, *page, "text/html");
}

}  // namespace korvax::data
