// The scientific data connector is not built in: its routes answer as without a connector.
#include "daemon/data_daemon.h"

namespace korvax::data {

void ZaveVozava::startScienceConnector(const std::map<std::string, std::string>&) {}

void ZaveVozava::handleScienceApi(int client_fd, const std::string&, const std::string&,
                                  const std::string&) {
    sendError(client_fd, 503, "Scientific data connector not initialized");
}

}  // namespace korvax::data
