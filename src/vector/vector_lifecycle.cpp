// Start and stop of the daemon's vector storage: at start-up when the settings in force say so
// (the persisted ones where the configuration route set them, else the daemon configuration's),
// at stop always.
//
// The settings in force live in one place: the running service's configuration while it runs,
// else "<vector_path>/vector_config.json", which every switch (this start-up, the configuration
// route, cluster discovery) keeps up to date with what it put in force.

#include "common/log_text.h"
#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "vector/vector_storage.h"

namespace korvax::data {

VectorStorageConfig ZaveVozava::vectorSettingsOfConfigFile() const {
    VectorStorageConfig daemon;
    daemon.enabled = config.vector_enabled;
    daemon.storage_path = vectorSettingsRoot(config.vector_path);
    daemon.embedding.url = config.embedding_url;
    daemon.embedding.model = config.embedding_model;
    daemon.embedding.dimension = config.embedding_dimension;
    return daemon;
}

void ZaveVozava::startVectorStorage() {
    const std::string root = vectorSettingsRoot(config.vector_path);
    const VectorStorageConfig daemon = vectorSettingsOfConfigFile();

    // What the configuration route set wins over the configuration file, whose keys fill the
    // rest; a service the file alone switched on is off once its key is gone.
    std::vector<std::string> set_through_route;
    VectorStorageConfig vector_config = vectorSettingsInForce(root, daemon, &set_through_route);
    if (!vector_config.enabled) {
        return;
    }
    if (!config.vector_enabled) {
        logInfo("[ZaveVozava] Auto-enabling vector storage from persisted config (embedding: " +
                maskUrlCredentials(vector_config.embedding.url) +
                " model=" + vector_config.embedding.model + ")");
    }
    auto service = std::make_shared<VectorStorageService>();
    if (!service->initialize(vector_config)) {
        logError("[ZaveVozava] Failed to initialize vector storage");
        return;
    }
    logInfo("[ZaveVozava] Vector storage initialized with embedding: " +
            maskUrlCredentials(vector_config.embedding.url) +
            " model=" + vector_config.embedding.model);
    keepVectorSettings(root, service->getConfig(), &set_through_route);
    config.vector_enabled = true;
    storeService(vector_service, std::move(service));
}

void ZaveVozava::stopVectorStorage() {
    std::lock_guard<std::mutex> lock(vector_mutex);
    const auto service = loadService(vector_service);
    if (!service) {
        return;
    }
    service->shutdown();
    storeService(vector_service, std::shared_ptr<VectorStorageService>());
}

}  // namespace korvax::data
