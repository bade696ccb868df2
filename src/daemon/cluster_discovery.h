#pragma once

// The daemon's copy of the controller's inventory of the cluster: workers of
// each kind, embedding providers and models.
//
// Ownership: one ClusterDiscovery is owned by the daemon object and exists only
// while a controller URL is configured. Threads: the heartbeat thread syncs; HTTP
// connection threads read (toJson). Every operation except extractUrls takes the
// object's mutex for its whole run and returns copies, never references.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/peer_secrets.h"

namespace korvax::discovery {

using json = nlohmann::json;

// One worker of the cluster as the controller reports it.
struct DiscoveredWorker {
    std::string id;
    std::string url;
    std::string hostname;
    std::string status;
    std::string worker_type;
    std::string backend_type;
    std::vector<std::string> capabilities;
    std::vector<std::string> models;
    bool supports_embeddings = false;

    json toJson() const;
};

// One embedding server of the cluster.
struct EmbeddingProvider {
    std::string worker_id;
    std::string url;
    std::string type;  // server kind as the controller names it ("ollama", "vllm", ...)
    std::vector<std::string> models;

    json toJson() const;
};

// The whole inventory.
struct ClusterResources {
    std::vector<DiscoveredWorker> inference_workers;
    std::vector<DiscoveredWorker> cloud_workers;
    std::vector<DiscoveredWorker> data_workers;
    std::vector<DiscoveredWorker> media_workers;
    std::vector<DiscoveredWorker> agent_workers;
    std::vector<DiscoveredWorker> science_workers;
    std::vector<DiscoveredWorker> training_workers;
    std::vector<EmbeddingProvider> embedding_providers;
    std::map<std::string, std::vector<std::string>> models;
    // Time of the last successful sync; the clock's epoch until then.
    std::chrono::system_clock::time_point last_sync{};

    // The seven worker lists, "embedding_providers", "models" and "last_sync"
    // (whole seconds since the Unix epoch).
    json toJson() const;
};

constexpr int32_t kDefaultSyncIntervalMs = 30000;
constexpr const char* kClusterResourcesPath = "/api/v1/cluster/resources";
constexpr long kFetchTimeoutSeconds = 10;
constexpr long kFetchConnectTimeoutSeconds = 5;
constexpr long kFirstErrorStatus = 400;  // answers from here on are failed fetches

class ClusterDiscovery {
  public:
    ClusterDiscovery() = default;
    ClusterDiscovery(const ClusterDiscovery&) = delete;
    ClusterDiscovery& operator=(const ClusterDiscovery&) = delete;

    void configure(const std::string& controller_url, int32_t sync_interval_ms);
    bool isConfigured() const;
    bool hasSynced() const;

    // Fetches and stores the inventory unless `force` is false and less than one
    // sync interval has passed since the last attempt; then it reports the synced
    // flag without fetching. The mutex is held across the whole fetch. Returns
    // false when not configured or when the fetch failed or the document was
    // malformed; the last good inventory then stays.
    bool syncResources(bool force);

    // One GET of the controller's cluster resources. True when the transfer
    // succeeded with a status below 400 and its non-empty body parsed as JSON.
    // http and https only; a reply over kMaxPeerReplyBytes is cut off as soon as
    // it passes the limit and fails the fetch, with a log line naming the
    // controller. The reply is parsed as sent: the daemon reads the inventory
    // (an embedding server's URL, a host name) as the controller wrote it.
    bool fetchResources(json& out);

    // Replaces the stored inventory with the one in `document`. A document with
    // values of the wrong JSON type where a value is read leaves the stored
    // inventory unchanged.
    void parseResources(const json& document);

    // URL of the preferred embedding provider: the first usable "ollama", then
    // "vllm", then "openai" one; otherwise the first provider's URL; "" without
    // providers.
    std::string getBestEmbeddingUrl() const;
    // Models of the first provider whose URL equals `url` exactly; empty when none.
    std::vector<std::string> getEmbeddingModels(const std::string& url) const;
    std::map<std::string, std::vector<std::string>> getAvailableModels() const;
    std::vector<EmbeddingProvider> getEmbeddingProviders() const;

    std::vector<std::string> getInferenceWorkerUrls() const;
    std::vector<std::string> getCloudWorkerUrls() const;
    std::vector<std::string> getDaveZazoreUrls() const;
    std::vector<std::string> getMediaWorkerUrls() const;
    std::vector<std::string> getAgentWorkerUrls() const;
    std::vector<std::string> getScienceWorkerUrls() const;
    std::vector<std::string> getTrainingWorkerUrls() const;

    // Non-empty URLs of `workers`, in order. Takes no lock.
    static std::vector<std::string> extractUrls(const std::vector<DiscoveredWorker>& workers);

    // The served document: the inventory plus "configured", "synced" and
    // "controller_url". The controller may echo what it was sent: every text of
    // the inventory is shown with the credentials of the controller's URL masked
    // (PeerSecrets), so the route never hands one back.
    json toJson() const;

    // `text` taken from the inventory (a discovered URL, a model name) as a log line or an
    // answer may show it: the credentials of the controller's URL masked as toJson masks them.
    std::string maskShown(const std::string& text) const;

  private:
    bool fetchResourcesLocked(json& out) const;
    std::vector<std::string> urlsOf(std::vector<DiscoveredWorker> ClusterResources::*list) const;

    std::string controller_url_;
    // The credentials the fetch of controller_url_ carries, masked where the inventory is shown.
    korvax::data::PeerSecrets secrets_;
    int32_t sync_interval_ms_ = kDefaultSyncIntervalMs;
    // Guards every field of this object, across whole syncs (network transfer
    // included). Not recursive: public operations never call one another.
    mutable std::mutex mutex_;
    ClusterResources resources_;
    bool synced_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_attempt_;
};

// The served document of a daemon without a controller: "configured" and
// "synced" false, "controller_url" "", empty lists and models, no "last_sync".
json unconfiguredClusterDocument();

// Builds an inventory from a controller document. Returns false, leaving `out`
// unspecified, when a value read has the wrong JSON type (an element of a list
// that is not an object, a text field that is not a string, ...). Members of the
// wrong kind at the top level contribute nothing and are not an error.
bool readClusterDocument(const json& document, ClusterResources& out);

}  // namespace korvax::discovery
