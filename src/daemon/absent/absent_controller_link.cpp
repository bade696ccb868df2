// The controller link and cluster discovery are not built in: the daemon runs standalone and
// serves the cluster document of a daemon without discovery.
#include "daemon/data_daemon.h"

namespace korvax::data {

bool ZaveVozava::registerWithController() {
    return false;
}
bool ZaveVozava::sendHeartbeat() {
    return false;
}
void ZaveVozava::deregisterFromController() {}
void ZaveVozava::startClusterDiscovery() {}
void ZaveVozava::syncClusterResources() {}

void ZaveVozava::handleClusterResources(int client_fd) {
    const auto none = nlohmann::json::array();
    nlohmann::json document = {
        {"agent_workers", none},     {"cloud_workers", none}, {"configured", false},
        {"controller_url", ""},      {"data_workers", none},  {"embedding_providers", none},
        {"inference_workers", none}, {"media_workers", none}, {"models", nlohmann::json::object()},
        {"science_workers", none},   {"synced", false},       {"training_workers", none},
    };
    sendResponse(client_fd, 200, document.dump(), "application/json");
}

}  // namespace korvax::data
