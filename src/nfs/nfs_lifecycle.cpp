// The daemon's built-in NFS endpoint: created at initialisation when NFS is enabled and the
// storage service is up, started with the daemon, stopped before the storage it refers to.
#include <memory>

#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "nfs/nfs_server.h"
#include "storage/storage_service.h"

namespace korvax::data {
namespace {

constexpr int32_t kEndpointMaxConnections = 100;
constexpr int32_t kAnonymousId = 65534;

}  // namespace

void ZaveVozava::createNFSServer() {
    const auto storage = loadService(storage_service);
    if (!storage) {
        return;
    }
    NFSServerConfig endpoint_config;
    endpoint_config.port = config.nfs_port;
    endpoint_config.bind_address = "0.0.0.0";
    endpoint_config.export_path = config.storage_path;
    endpoint_config.read_only = false;
    endpoint_config.root_squash = true;
    endpoint_config.anon_uid = kAnonymousId;
    endpoint_config.anon_gid = kAnonymousId;
    endpoint_config.max_connections = kEndpointMaxConnections;
    // The daemon stops the endpoint before it shuts the storage service down.
    auto endpoint = std::make_shared<NFSServer>(*storage);
    if (!endpoint->initialize(endpoint_config)) {
        logError("[ZaveVozava] Failed to initialize NFS server");
        return;
    }
    storeService(nfs_server, std::move(endpoint));
}

void ZaveVozava::startNFSServer() {
    const auto endpoint = loadService(nfs_server);
    if (!endpoint) {
        logError("[ZaveVozava] Failed to start NFS server: the endpoint could not be set up");
        return;
    }
    // The reason was logged by the endpoint ("[NFS] Failed to bind to port ...").
    if (!endpoint->start()) {
        logError("[ZaveVozava] Failed to start NFS server");
        return;
    }
    logInfo("[ZaveVozava] NFS server started on port " + std::to_string(config.nfs_port));
}

void ZaveVozava::stopNFSServer() {
    const auto endpoint = loadService(nfs_server);
    if (!endpoint) {
        return;
    }
    endpoint->stop();  // waits for its accept and client threads
    storeService(nfs_server, std::shared_ptr<NFSServer>());
}

bool ZaveVozava::isNFSRunning() const {
    const auto endpoint = loadService(nfs_server);
    return endpoint && endpoint->isRunning();
}

nlohmann::json ZaveVozava::getNFSMetrics() const {
    const auto endpoint = loadService(nfs_server);
    if (!endpoint) {
        return {{"enabled", false}, {"running", false}};
    }
    return {{"enabled", true},
            {"metrics", endpoint->getMetrics().toJson()},
            {"port", config.nfs_port},
            {"running", endpoint->isRunning()}};
}

std::string ZaveVozava::generateNFSExports() const {
    const auto endpoint = loadService(nfs_server);
    if (!endpoint) {
        return "# NFS server not initialized\n";
    }
    return endpoint->generateExportsFile();
}

std::string ZaveVozava::generateNFSMountUnit(const std::string& mount_point,
                                             const std::string& server, int port) {
    return NFSServer::generateMountUnit(mount_point, server, port);
}

}  // namespace korvax::data
