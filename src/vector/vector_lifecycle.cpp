// Start and stop of the daemon's vector storage: at start-up when the daemon configuration
// enables it or when the persisted vector configuration says so, at stop always.

#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "vector/vector_storage.h"

namespace korvax::data {

void ZaveVozava::startVectorStorage() {
    VectorStorageConfig vector_config;
    vector_config.storage_path =
        config.vector_path.empty() ? kDefaultVectorStoragePath : config.vector_path;
    vector_config.embedding.url = config.embedding_url;
    vector_config.embedding.model = config.embedding_model;
    vector_config.embedding.dimension = config.embedding_dimension;

    bool wanted = config.vector_enabled;
    if (!wanted) {
        const auto stored = readStoredVectorConfig(
            vector_config.storage_path + "/vector_config.json", VectorStorageConfig{});
        if (stored && stored->enabled) {
            logInfo("[ZaveVozava] Auto-enabling vector storage from persisted config (embedding: " +
                    stored->embedding.url + " model=" + stored->embedding.model + ")");
            const std::string storage_path = vector_config.storage_path;
            vector_config = *stored;
            vector_config.storage_path = storage_path;
            wanted = true;
        }
    }
    if (!wanted) {
        return;
    }
    auto service = std::make_shared<VectorStorageService>();
    if (!service->initialize(vector_config)) {
        logError("[ZaveVozava] Failed to initialize vector storage");
        return;
    }
    logInfo("[ZaveVozava] Vector storage initialized with embedding: " +
            vector_config.embedding.url + " model=" + vector_config.embedding.model);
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
