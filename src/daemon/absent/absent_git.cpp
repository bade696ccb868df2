// The git routes are not built in: they answer as their storage facade does without storage.
#include "daemon/data_daemon.h"

namespace korvax::data {

void ZaveVozava::handleGitApi(int client_fd, const std::string&, const std::string&,
                              const std::string&) {
    sendError(client_fd, 500, "Storage service not available");
}

}  // namespace korvax::data
