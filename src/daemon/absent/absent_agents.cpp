// The agent-platform and developer-tools APIs are not built in. The document routes answer as
// their storage facade does without storage; the others do not exist yet.
#include "daemon/data_daemon.h"

namespace korvax::data {
namespace {
constexpr const char* kNoStorage = "Storage service not available";
}

bool ZaveVozava::initAgentStorage() {
    return false;
}

void ZaveVozava::handleDataAgents(int client_fd, const std::string&, const std::string&,
                                  const std::string&) {
    sendError(client_fd, 404, "Not found");
}
void ZaveVozava::handleWorkspacesApi(int client_fd, const std::string&, const std::string&,
                                     const std::string&) {
    sendError(client_fd, 500, kNoStorage);
}
void ZaveVozava::handleOutputsApi(int client_fd, const std::string&, const std::string&,
                                  const std::string&) {
    sendError(client_fd, 500, kNoStorage);
}
void ZaveVozava::handleAgentsApi(int client_fd, const std::string&, const std::string&,
                                 const std::string&) {
    sendError(client_fd, 500, kNoStorage);
}
void ZaveVozava::handleSkillsApi(int client_fd, const std::string&, const std::string&,
                                 const std::string&) {
    sendError(client_fd, 500, kNoStorage);
}
void ZaveVozava::handleAutomationsApi(int client_fd, const std::string&, const std::string&,
                                      const std::string&) {
    sendError(client_fd, 500, kNoStorage);
}

}  // namespace korvax::data
