// SQL data sources are not built in: no connector types, no sources, no data-source routes.
#include <stdexcept>

#include "daemon/data_daemon.h"

namespace korvax::data {

std::vector<std::string> availableConnectorTypeNames() {
    return {};
}

bool ZaveVozava::addDataSourceFromJson(const nlohmann::json&, std::string&) {
    throw std::runtime_error("SQL data sources are not built in");
}

void ZaveVozava::countConnectionPools(int64_t& total, int64_t& healthy) const {
    std::lock_guard<std::mutex> lock(sources_mutex);
    total = static_cast<int64_t>(connection_pools.size());
    healthy = 0;
}

nlohmann::json ZaveVozava::listDataSourcesJson() const {
    return nlohmann::json::array();
}

void ZaveVozava::shutdownConnectionPools() {
    connection_pools.clear();
}

void ZaveVozava::handleSources(int client_fd, const std::string&, const std::string&) {
    sendError(client_fd, 404, "Not found");
}
void ZaveVozava::handleSourceById(int client_fd, const std::string&, const std::string&,
                                  const std::string&, const std::string&) {
    sendError(client_fd, 404, "Not found");
}
void ZaveVozava::handleQuery(int client_fd, const std::string&) {
    sendError(client_fd, 404, "Not found");
}
void ZaveVozava::handleExecute(int client_fd, const std::string&) {
    sendError(client_fd, 404, "Not found");
}

}  // namespace korvax::data
