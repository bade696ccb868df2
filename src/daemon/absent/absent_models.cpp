// The model registry is not built in: nothing to load or scan; its routes need storage.
#include "daemon/data_daemon.h"

namespace korvax::data {

void ZaveVozava::loadModelRegistry() {}
void ZaveVozava::scanModelFiles() {}

void ZaveVozava::handleModelsApi(int client_fd, const std::string&, const std::string&,
                                 const std::string&) {
    sendError(client_fd, 503, "Storage service not available");
}

}  // namespace korvax::data
