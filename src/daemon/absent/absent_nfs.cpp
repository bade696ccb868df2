// The built-in NFS endpoint is not built in: it is never created, so it never runs.
#include "daemon/data_daemon.h"

namespace korvax::data {

void ZaveVozava::createNFSServer() {}
void ZaveVozava::startNFSServer() {}
void ZaveVozava::stopNFSServer() {}

bool ZaveVozava::isNFSRunning() const {
    return false;
}

}  // namespace korvax::data
