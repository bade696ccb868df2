// NFS export management is not built in: no endpoint, and its routes do not exist.
#include "daemon/data_daemon.h"

namespace korvax::data {

void ZaveVozava::createNFSServer() {}
void ZaveVozava::startNFSServer() {}
void ZaveVozava::stopNFSServer() {}

void ZaveVozava::handleNFSApi(int client_fd, const std::string&, const std::string&,
                              const std::string&) {
    sendError(client_fd, 404, "Not found");
}

}  // namespace korvax::data
