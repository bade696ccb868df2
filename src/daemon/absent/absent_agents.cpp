// The developer-tools APIs (sandboxes, triage, CI/CD) are not built in; their routes do not exist
// yet.
#include "daemon/data_daemon.h"

namespace korvax::data {
void ZaveVozava::handleSandboxesApi(int client_fd, const std::string&, const std::string&,
                                    const std::string&) {
    sendError(client_fd, 404, "Not found");
}
void ZaveVozava::handleTriageApi(int client_fd, const std::string&, const std::string&,
                                 const std::string&) {
    sendError(client_fd, 404, "Not found");
}
void ZaveVozava::handleCicdApi(int client_fd, const std::string&, const std::string&,
                               const std::string&) {
    sendError(client_fd, 404, "Not found");
}

}  // namespace korvax::data
