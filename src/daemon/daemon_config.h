#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vector/embedding_defaults.h"

namespace korvax::data {

inline constexpr const char* kDefaultStoragePath = "/var/lib/korvax/storage";
inline constexpr const char* kDefaultVectorPath = "/var/lib/korvax/vectors";
inline constexpr const char* kDefaultGaneshaConfigPath = "/etc/ganesha/ganesha.conf";

// The one configuration record of the daemon process, built from its defaults, the command
// line and an optional JSON configuration file. A plain value: copy it freely.
//
// Fields marked "stored only" are accepted and kept but read by no part of the daemon.
struct ZaveVozavaConfig {
    std::string daemon_id;       // generated at initialisation when empty
    std::string daemon_name;     // display name towards the controller and in /info
    std::string controller_url;  // empty: standalone
    std::string api_key;         // stored only
    std::string bind_address = "0.0.0.0";
    int32_t port = 8892;
    int32_t heartbeat_interval_ms = 30000;
    int32_t metrics_interval_ms = 10000;
    bool auto_register = true;
    std::string data_dir;  // agent store directory; empty selects the fallbacks
    std::string log_file;  // stored only: every log line goes to stdout/stderr
    std::string tls_cert;  // stored only: the HTTP server has no TLS
    std::string tls_key;   // stored only
    std::vector<std::string> labels;
    bool storage_enabled = true;
    std::string storage_backend = "filesystem";  // "s3"/"minio", "memory", else filesystem
    std::string storage_path = kDefaultStoragePath;
    bool nfs_enabled = false;
    int32_t nfs_port = 2049;
    // The NFS-Ganesha configuration file that the NFS apply route replaces.
    std::string ganesha_config_path = kDefaultGaneshaConfigPath;
    bool agent_storage_enabled = false;
    std::string agent_storage_source;  // stored only
    bool vector_enabled = false;
    std::string vector_path = kDefaultVectorPath;
    std::string embedding_url = kDefaultEmbeddingUrl;
    std::string embedding_model = "nomic-embed-text";
    int32_t embedding_dimension = 768;
    // Sandbox commands of a sandbox without a container run on this host only when this is on
    // (an operator's choice at start); off, such an exec is refused and runs nothing.
    bool sandbox_host_exec = false;
    // Host folders a sandbox may mount lie inside this one; empty means the storage path.
    std::string sandbox_volume_root;
    // Host names (besides IP literals, "localhost" and the machine's own names) under which
    // browsers may use the API: a page's request whose Host names none of them is refused.
    std::vector<std::string> allowed_hosts;
    // Request bytes all requests together may hold in memory (the default is
    // kRequestMemoryBudgetBytes); a request that would pass it is answered 503.
    int32_t request_memory_budget_mb = 1024;
    std::string config_id;          // stored only
    uint64_t config_timestamp = 0;  // stored only

    // Builds a record from a parsed configuration file. A value that is not a JSON object
    // gives the defaults; absent keys keep their defaults and unknown keys are ignored.
    // Throws nlohmann::json::type_error (302) for a present key of the wrong JSON type,
    // reporting the first such key in field order. Values are not validated.
    static ZaveVozavaConfig fromJson(const nlohmann::json& j);
};

}  // namespace korvax::data
