// The daemon's side of the controller link: registration, heartbeats with
// back-off and re-registration, deregistration, the cluster discovery pass after
// each heartbeat cycle and the route that serves the discovered inventory.

#include <chrono>
#include <climits>
#include <exception>
#include <thread>

#include "common/curl_transfer.h"
#include "common/log_text.h"
#include "daemon/cluster_discovery.h"
#include "daemon/controller_messages.h"
#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"

// Heartbeat storage figures and the hand-over of the discovered embedding server
// need the storage and vector services; they compile in with those subsystems.
// Until then heartbeats carry no storage figures and vector storage is left alone.
#if __has_include("storage/storage_service.h")
#include "storage/storage_service.h"
#define KQ_HEARTBEAT_READS_STORAGE 1
#endif
#if __has_include("vector/vector_storage.h")
#include "vector/vector_storage.h"
#define KQ_DISCOVERY_UPDATES_VECTOR_STORAGE 1
#endif

namespace korvax::data {

bool ZaveVozava::httpPost(const std::string& url, const nlohmann::json& body,
                          nlohmann::json& reply) {
    std::string error;
    const bool posted = postJson(url, body, reply, &error);
    if (!error.empty()) {
        logError("[ZaveVozava] " + error);
    }
    return posted;
}

WorkerDescription ZaveVozava::describeWorker() const {
    WorkerDescription worker;
    worker.daemon_id = config.daemon_id;
    worker.daemon_name = config.daemon_name;
    worker.hostname = getHostname();
    worker.ip_address = getLocalIP();
    worker.machine_id = machine_id;
    worker.labels = config.labels;
    worker.port = config.port;
    worker.nfs_enabled = config.nfs_enabled;
    worker.nfs_port = config.nfs_port;
    worker.storage_enabled = config.storage_enabled;
    worker.agent_storage_enabled = config.agent_storage_enabled;
    worker.storage_backend = config.storage_backend;
    worker.storage_path = config.storage_path;
    worker.storage_capacity_bytes = static_cast<int64_t>(getStorageCapacityBytes());
    return worker;
}

bool ZaveVozava::registerWithController() {
    if (config.controller_url.empty()) {
        return false;
    }
    if (config.agent_storage_enabled) {
        initAgentStorage();  // opening an open store does nothing
    }
    nlohmann::json reply;
    if (!httpPost(registrationUrl(config.controller_url),
                  buildRegistrationDocument(describeWorker()), reply)) {
        return false;
    }
    logInfo("[ZaveVozava] Registered with controller");
    return true;
}

std::optional<StorageFigures> ZaveVozava::collectStorageFigures() const {
#ifdef KQ_HEARTBEAT_READS_STORAGE
    auto storage = loadService(storage_service);
    if (!storage) {  // the daemon holds the service only while it is up
        return std::nullopt;
    }
    StorageFigures figures;
    const nlohmann::json metrics = storage->getMetrics();
    auto tenant_count = metrics.find("tenant_count");
    if (tenant_count != metrics.end() && tenant_count->is_number()) {
        figures.tenant_count = tenant_count->get<int32_t>();
    }
    for (const auto& tenant : storage->listTenants()) {
        figures.used_bytes += storage->getTenantUsage(tenant.id).storage_used_bytes;
    }
    return figures;
#else
    return std::nullopt;
#endif
}

bool ZaveVozava::sendHeartbeat() {
    if (config.controller_url.empty()) {
        return false;
    }
    bool succeeded = false;
    try {
        HeartbeatFigures figures;
        figures.online = running.load();
        figures.sources = listDataSources().size();
        figures.total_queries = total_queries.load();
        figures.total_errors = total_errors.load();
        try {
            figures.storage = collectStorageFigures();
        } catch (const std::exception& error) {
            // A usage walk that fails (a file vanishing mid-walk) costs this
            // heartbeat its storage figures, not the heartbeat itself.
            logError(std::string("[ZaveVozava] Heartbeat without storage figures: ") +
                     error.what());
        }
        nlohmann::json reply;
        const bool posted = httpPost(heartbeatUrl(config.controller_url, config.daemon_id),
                                     buildHeartbeatDocument(describeWorker(), figures), reply);
        succeeded = heartbeatSucceeded(posted, reply);
    } catch (const std::exception& error) {
        logError(std::string("[ZaveVozava] Heartbeat not sent: ") + error.what());
    }
    if (succeeded) {
        heartbeat_failures = 0;
        return true;
    }

    const int32_t earlier_failures = heartbeat_failures;
    heartbeat_failures = earlier_failures < INT32_MAX ? earlier_failures + 1 : earlier_failures;
    const int64_t delay_seconds = heartbeatBackoff(earlier_failures).count();
    logError("[ZaveVozava] Heartbeat failed (attempt " + std::to_string(heartbeat_failures) +
             "), backoff " + std::to_string(delay_seconds) + "s before re-registration...");
    // One sleep for the whole delay (resumed by the library when interrupted); a
    // stop meanwhile waits for it, at most kMaxBackoffSeconds.
    std::this_thread::sleep_for(std::chrono::seconds(delay_seconds));

    bool registered = false;
    try {
        registered = registerWithController();
    } catch (const std::exception& error) {
        logError(std::string("[ZaveVozava] Re-registration not sent: ") + error.what());
    }
    if (registered) {
        logInfo("[ZaveVozava] Re-registered with controller after heartbeat failure");
        heartbeat_failures = 0;
    }
    return registered;
}

void ZaveVozava::deregisterFromController() {
    if (config.controller_url.empty()) {
        return;
    }
    nlohmann::json reply;
    httpPost(deregistrationUrl(config.controller_url, config.daemon_id),
             buildDeregistrationDocument(config.daemon_id), reply);
}

void ZaveVozava::startClusterDiscovery() {
    if (config.controller_url.empty()) {
        return;
    }
    auto discovery = std::make_shared<korvax::discovery::ClusterDiscovery>();
    discovery->configure(config.controller_url, config.heartbeat_interval_ms);
    storeService(cluster_discovery, std::move(discovery));
    logInfo("[ZaveVozava] Cluster discovery configured for: " +
            maskUrlCredentials(config.controller_url));
}

void ZaveVozava::syncClusterResources() {
    try {
        auto discovery = loadService(cluster_discovery);
        if (!discovery || !discovery->syncResources(false)) {
            return;
        }
#ifdef KQ_DISCOVERY_UPDATES_VECTOR_STORAGE
        // Not while the configuration route replaces the service or reads these settings.
        std::lock_guard<std::mutex> lock(vector_mutex);
        auto vector = loadService(vector_service);
        if (!vector) {
            return;
        }
        const VectorStorageConfig current = vector->getConfig();
        if (current.embedding.type != 0) {
            return;  // the local embedder was chosen: no server replaces it
        }
        if (!vectorEmbeddingUrlIsReplaceable(current.embedding.url,
                                             VectorStorageConfig{}.embedding.url)) {
            return;  // the operator chose a server
        }
        const std::string best = discovery->getBestEmbeddingUrl();
        if (best.empty() || best == config.embedding_url) {
            return;
        }
        if (!isHttpUrl(best)) {
            logError("[ZaveVozava] Discovered embedding provider ignored: " +
                     std::string(kHttpUrlRequired));
            return;
        }
        const std::string model =
            chooseEmbeddingModel(config.embedding_model, discovery->getEmbeddingModels(best));
        // Only the embedding server and model change: every other setting in force (storage
        // path, backend, threads, chunking) stays, and the kept settings follow.
        VectorStorageConfig updated = current;
        updated.embedding.url = best;
        updated.embedding.model = model;
        if (!vector->updateConfig(updated)) {
            return;
        }
        keepVectorSettings(vectorSettingsRoot(config.vector_path), vector->getConfig());
        // Said once it is in force: whoever reads the line finds the new settings.
        // Both come from the controller's reply, read as sent: the line hides what the
        // controller may have echoed of its own URL's credentials.
        logInfo("[ZaveVozava] Auto-discovered embedding provider: " +
                discovery->maskShown(maskUrlCredentials(best)) +
                " (model: " + discovery->maskShown(model) + ")");
        // Later cycles stop at the comparison with the configured URL above.
        config.embedding_url = best;
        config.embedding_model = model;
#endif
    } catch (const std::exception& error) {
        logError(std::string("[ZaveVozava] Cluster discovery pass failed: ") + error.what());
    }
}

void ZaveVozava::handleClusterResources(int client_fd) {
    auto discovery = loadService(cluster_discovery);
    const nlohmann::json document =
        discovery ? discovery->toJson() : korvax::discovery::unconfiguredClusterDocument();
    sendResponse(client_fd, 200, document.dump(), "application/json");
}

}  // namespace korvax::data
