#pragma once

// The messages a data worker sends to the cluster controller (registration,
// heartbeat, deregistration), built from plain inputs, and the one-shot JSON POST
// that carries them. The daemon gathers the inputs; nothing here reads daemon
// state or keeps any between calls.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvax::data {

using json = nlohmann::json;

constexpr const char* kRegistrationPath = "/api/v1/data-workers/register";
constexpr const char* kDataWorkersPath = "/api/v1/data-workers/";
constexpr const char* kNodeType = "DaveZazore";
constexpr const char* kWorkerType = "data";
constexpr const char* kWorkerVersion = "4.1.0";
constexpr long kControllerPostTimeoutSeconds = 10;
constexpr long kFirstControllerErrorStatus = 400;
constexpr int kFirstBackoffSeconds = 5;
constexpr int kMaxBackoffSeconds = 30;

// What the worker says about itself in registrations and heartbeats.
struct WorkerDescription {
    std::string daemon_id;
    std::string daemon_name;
    std::string hostname;
    std::string ip_address;  // may be empty: then heartbeats carry no "url"
    std::string machine_id;
    std::vector<std::string> labels;
    int32_t port = 0;
    bool nfs_enabled = false;
    int32_t nfs_port = 0;
    bool storage_enabled = false;
    bool agent_storage_enabled = false;
    std::string storage_backend;
    std::string storage_path;
    int64_t storage_capacity_bytes = 0;
};

// Figures of the storage service, present only while it is up.
struct StorageFigures {
    int64_t used_bytes = 0;    // summed over every tenant
    int32_t tenant_count = 0;  // 0 when the service's metrics lack it
};

// The changing part of a heartbeat.
struct HeartbeatFigures {
    bool online = true;  // the daemon's running flag
    uint64_t sources = 0;
    int64_t total_queries = 0;
    int64_t total_errors = 0;
    std::optional<StorageFigures> storage;
};

// "databases", then "storage", "nfs", "agent-storage" for the flags that are set.
std::vector<std::string> buildCapabilities(bool storage_enabled, bool nfs_enabled,
                                           bool agent_storage_enabled);

json buildRegistrationDocument(const WorkerDescription& worker);
json buildHeartbeatDocument(const WorkerDescription& worker, const HeartbeatFigures& figures);
json buildDeregistrationDocument(const std::string& daemon_id);

// Endpoints: the path appended to the controller URL unchanged (no slash added
// or removed).
std::string registrationUrl(const std::string& controller_url);
std::string heartbeatUrl(const std::string& controller_url, const std::string& daemon_id);
std::string deregistrationUrl(const std::string& controller_url, const std::string& daemon_id);

// Seconds to wait after a failed heartbeat that follows `earlier_failures`
// consecutive failures: 5, 10, 20, then 30 for every further one. The exponent is
// clamped first, so any count (the fortieth failure, a negative count) is safe.
int heartbeatBackoffSeconds(int32_t earlier_failures);

// A heartbeat succeeded when the POST did and the reply holds no "error" that
// says otherwise: an "error" member that is a non-empty text, or not a text at
// all, marks a failure; an empty text does not.
bool heartbeatSucceeded(bool posted, const json& reply);

// One POST of `body` (serialised compactly) with "Content-Type: application/json"
// and a 10 s total time-out, on a fresh connection. True when the transfer
// succeeded, the reply parsed as JSON and the status is below 400. A reply that
// parses is stored in `reply` whatever the status; otherwise `reply` is left as
// it was. A body that cannot be serialised (text that is not UTF-8) is a failure.
// http and https only; a reply over kMaxPeerReplyBytes is cut off as soon as it
// passes the limit and fails the POST. `error`, when given, receives why the POST
// failed when that is known (e.g. the reply over the limit, naming the controller).
// Every credential of `url` is masked in the texts of the reply handed back
// (PeerSecrets::maskTexts), after it was parsed as sent.
bool postJson(const std::string& url, const json& body, json& reply, std::string* error = nullptr);

// Whether cluster discovery may point vector storage at a discovered embedding
// server: only while vector storage uses no server or the default one; any other
// URL is the operator's choice and stays.
bool vectorEmbeddingUrlIsReplaceable(const std::string& current_url,
                                     const std::string& default_url);

// The model to use with a discovered embedding server: the configured one when
// the server lists it or lists no models, else the server's first model.
std::string chooseEmbeddingModel(const std::string& configured_model,
                                 const std::vector<std::string>& provider_models);

}  // namespace korvax::data
