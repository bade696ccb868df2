// Tenant storage is not built in: storage, tenant and swarm routes answer as without storage.
#include "daemon/data_daemon.h"

namespace korvax::data {
namespace {
// The four handlers below share this text, so each of these routes refuses with the same 503
// message.
constexpr const char* kNoStorage = "Storage service not available";
}

// Empty, so a caller may start and stop storage in either order or repeatedly without effect.
void ZaveVozava::startStorageService() {}
void ZaveVozava::stopStorageService() {}

// Method and arguments stay unnamed because nothing in the request is examined: a malformed one
// gets the 503 as well.
void ZaveVozava::handleTenants(int client_fd, const std::string&, const std::string&) {
    sendError(client_fd, 503, kNoStorage);
}
void ZaveVozava::handleTenantById(int client_fd, const std::string&, const std::string&,
                                  const std::string&, const std::string&) {
    sendError(client_fd, 503, kNoStorage);
}
void ZaveVozava::handleStorage(int client_fd, const std::string&, const std::string&,
                               const std::string&, const std::string&) {
    sendError(client_fd, 503, kNoStorage);
}
void ZaveVozava::handleSwarms(int client_fd, const std::string&, const std::string&,
                              const std::string&, const std::string&, const std::string&) {
    sendError(client_fd, 503, kNoStorage);
}

}  // namespace korvax::data
