// Vector storage is not built in: it never starts, and its routes answer as when it is off.
#include "daemon/data_daemon.h"

namespace korvax::data {

void ZaveVozava::startVectorStorage() {}
void ZaveVozava::stopVectorStorage() {}

void ZaveVozava::handleVectorApi(int client_fd, const std::string&, const std::string&,
                                 const std::string&) {
    sendError(client_fd, 503,
              "Vector storage service not enabled. Enable it via /api/v1/vector/config or "
              "dashboard.");
}

}  // namespace korvax::data
