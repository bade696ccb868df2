// Start and stop of the daemon's vector storage: at start-up when the daemon configuration
// enables it or when the persisted vector configuration says so, at stop always.
//
// The settings in force live in one place: the running service's configuration while it runs,
// else "<vector_path>/vector_config.json", which every switch (this start-up, the configuration
// route, cluster discovery) keeps up to date with what it put in force.

#include "common/url_credentials.h"
#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "vector/vector_storage.h"

namespace korvax::data {

void ZaveVozava::startVectorStorage() {
    const std::string root = vectorSettingsRoot(config.vector_path);
    VectorStorageConfig vector_config;
    vector_config.storage_path = root;
    vector_config.embedding.url = config.embedding_url;
    vector_config.embedding.model = config.embedding_model;
    vector_config.embedding.dimension = config.embedding_dimension;

    bool wanted = config.vector_enabled;
    if (!wanted) {
        const auto stored =
            readStoredVectorConfig(root + "/" + kVectorSettingsFile, VectorStorageConfig{});
        if (stored && stored->enabled) {
            logInfo("[ZaveVozava] Auto-enabling vector storage from persisted config (embedding: " +
                    maskUrlCredentials(stored->embedding.url) +
                    " model=" + stored->embedding.model + ")");
            // Every stored setting, the storage path too while it lies inside the vector path:
            // the namespaces served before the stop are served again.
            vector_config = storedVectorSettings(root, *stored);
            wanted = true;
        }
    }
    if (!wanted) {
        return;
    }
    vector_config.enabled = true;
    auto service = std::make_shared<VectorStorageService>();
    if (!service->initialize(vector_config)) {
        logError("[ZaveVozava] Failed to initialize vector storage");
        return;
    }
    logInfo("[ZaveVozava] Vector storage initialized with embedding: " +
            maskUrlCredentials(vector_config.embedding.url) +
            " model=" + vector_config.embedding.model);
    keepVectorSettings(root, service->getConfig());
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
