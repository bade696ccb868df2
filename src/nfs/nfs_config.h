#pragma once

// The NFS configuration records the daemon keeps in memory and edits over HTTP: the global
// settings of an NFS-Ganesha server, its exports with their client rules, the NFS mounts of
// other data workers and an optional cluster description. Plain values: copy them freely.
//
// JSON forms: `toJson` writes every field, always (keys in ascending byte order);
// `fromJson` starts from the defaults, replaces only the keys present, ignores unknown keys,
// gives the defaults for a value that is not an object, and throws the JSON library's
// type_error 302 for a present text, flag or list key of the wrong type. A number field takes
// only an integer of its range (export ids from 0, others 32 bits; ports are then held to their
// own by checkConfigurationFields and checkMountFields); anything else throws
// JsonNumberOutOfRange naming the field (after `field_prefix`, "remote_mounts[0]." and the like)
// and the value as sent. Texts are checked apart (checkConfigurationFields).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvax::data {

// An export id is never negative (a body's export_id and the id of a path alike).
inline constexpr int32_t kLowestExportId = 0;

inline constexpr int32_t kGaneshaDefaultNfsPort = 2049;
inline constexpr int32_t kDefaultAnonymousId = 65534;  // "nobody"
inline constexpr int32_t kDefaultTransferSize = 1048576;

// Server-wide settings of NFS-Ganesha.
struct GaneshaGlobalConfig {
    int32_t nfs_port = kGaneshaDefaultNfsPort;
    int32_t rquota_port = 875;
    int32_t mount_port = 0;
    int32_t nlm_port = 0;
    bool clustered = false;
    std::string cluster_name = "korvax-nfs";
    std::vector<std::string> cluster_peers;
    std::string domain_name = "localdomain";
    int32_t lease_lifetime = 90;  // seconds
    int32_t grace_period = 90;    // seconds
    int32_t num_workers = 16;
    int32_t max_requests = 1024;
    int32_t recv_hiwat = 1048576;  // bytes
    int32_t send_hiwat = 1048576;  // bytes
    int32_t entries_lru_size = 100000;
    int32_t chunks_lru_size = 10000;
    bool fh_cache_enable = true;
    int32_t fh_cache_size = 100000;
    std::string log_file = "/var/log/ganesha/ganesha.log";
    std::string log_level = "EVENT";
    bool dbus_enabled = true;
    std::string dbus_name = "org.ganesha.nfsd";

    nlohmann::json toJson() const;
    static GaneshaGlobalConfig fromJson(const nlohmann::json& j,
                                        const std::string& field_prefix = "");
};

// One client rule of an export. It has no reader of its own: GaneshaExportConfig::fromJson
// reads its rules.
struct GaneshaClientConfig {
    std::string clients = "*";
    std::string access_type = "RW";
    bool root_squash = true;
    bool all_squash = false;
    int32_t anonymous_uid = kDefaultAnonymousId;
    int32_t anonymous_gid = kDefaultAnonymousId;
    std::vector<std::string> protocols;

    nlohmann::json toJson() const;
};

// One export.
struct GaneshaExportConfig {
    int32_t export_id = 1;
    std::string path;
    std::string pseudo_path;
    std::string tag;
    std::string tenant_id;
    std::vector<GaneshaClientConfig> clients;  // empty: one default CLIENT block is written
    int32_t fsal_type = 0;                     // carried; the FSAL is chosen by fsal_name
    std::string fsal_name = "VFS";
    bool nfs_v3 = true;
    bool nfs_v4 = true;
    bool nfs_v4_1 = true;
    bool nfs_v4_2 = true;
    int32_t max_read_size = kDefaultTransferSize;
    int32_t max_write_size = kDefaultTransferSize;
    int32_t preferred_read_size = kDefaultTransferSize;
    int32_t preferred_write_size = kDefaultTransferSize;
    std::vector<std::string> security_flavors = {"sys", "krb5", "krb5i", "krb5p"};

    nlohmann::json toJson() const;
    static GaneshaExportConfig fromJson(const nlohmann::json& j,
                                        const std::string& field_prefix = "");
    // The keys fromJson reads (those toJson writes): a request body's other members are passed
    // over unbuilt.
    inline static const std::set<std::string> kMembers = {"export_id",
                                                          "path",
                                                          "pseudo_path",
                                                          "tag",
                                                          "tenant_id",
                                                          "clients",
                                                          "fsal_type",
                                                          "fsal_name",
                                                          "nfs_v3",
                                                          "nfs_v4",
                                                          "nfs_v4_1",
                                                          "nfs_v4_2",
                                                          "max_read_size",
                                                          "max_write_size",
                                                          "preferred_read_size",
                                                          "preferred_write_size",
                                                          "security_flavors"};
};

// An NFS export of another data worker, to be mounted on this host by systemd.
struct RemoteDaveZazoreMount {
    std::string id;
    std::string name;
    std::string remote_host;
    int32_t remote_port = kGaneshaDefaultNfsPort;
    std::string remote_path = "/";
    std::string local_mount_point;
    bool read_only = false;
    bool soft_mount = true;
    int32_t timeout_seconds = 30;
    int32_t retrans = 3;
    int32_t rsize = kDefaultTransferSize;
    int32_t wsize = kDefaultTransferSize;
    bool noatime = true;
    bool async = false;
    bool auto_mount = true;
    int32_t retry_interval_seconds = 30;

    // The same texts as GaneshaConfigGenerator::generateMountOptions / generateMountUnit.
    std::string getMountOptions() const;
    std::string generateMountUnit() const;

    nlohmann::json toJson() const;
    static RemoteDaveZazoreMount fromJson(const nlohmann::json& j,
                                          const std::string& field_prefix = "");
    // As above from a document read for this mount alone: its texts are taken out of it, not
    // copied (a long one is held once).
    static RemoteDaveZazoreMount fromJson(nlohmann::json&& j, const std::string& field_prefix = "");
    // The keys fromJson reads (those toJson writes): a request body's other members are passed
    // over unbuilt.
    inline static const std::set<std::string> kMembers = {"id",
                                                          "name",
                                                          "remote_host",
                                                          "remote_port",
                                                          "remote_path",
                                                          "local_mount_point",
                                                          "read_only",
                                                          "soft_mount",
                                                          "timeout_seconds",
                                                          "retrans",
                                                          "rsize",
                                                          "wsize",
                                                          "noatime",
                                                          "async",
                                                          "auto_mount",
                                                          "retry_interval_seconds"};
};

// A description of a cluster of data workers; carried and returned, read by nothing else.
struct DaveZazoreClusterConfig {
    std::string id;
    std::string name;
    std::vector<std::string> members;
    std::string replication_mode = "none";
    int32_t replication_factor = 1;
    std::string consistency_level = "eventual";

    nlohmann::json toJson() const;
    static DaveZazoreClusterConfig fromJson(const nlohmann::json& j,
                                            const std::string& field_prefix = "");
};

// The whole NFS configuration. `toJson` writes "cluster" only when it is present; a present
// "cluster" key (null included) makes it present when read.
struct NFSConfiguration {
    bool enabled = false;  // carried and returned; applying does not consult it
    GaneshaGlobalConfig global;
    std::vector<GaneshaExportConfig> exports;
    std::vector<RemoteDaveZazoreMount> remote_mounts;
    std::optional<DaveZazoreClusterConfig> cluster;

    nlohmann::json toJson() const;
    static NFSConfiguration fromJson(const nlohmann::json& j);
    // The keys fromJson reads (those toJson writes): a request body's other members are passed
    // over unbuilt.
    inline static const std::set<std::string> kMembers = {"enabled", "global", "exports",
                                                          "remote_mounts", "cluster"};
};

// A JSON array with `toJson` of each record, in order (an empty list gives []).
template <typename Record>
nlohmann::json recordsToJson(const std::vector<Record>& records) {
    nlohmann::json list = nlohmann::json::array();
    for (const Record& record : records) {
        list.push_back(record.toJson());
    }
    return list;
}

// ---- Texts that cannot change the structure of what they are written into ----------------
// Record texts go into the NFS-Ganesha configuration and the systemd units unescaped. These
// checks find the first text that could end its line or its block there; on a find they
// return false and set `error` to a message naming the field, e.g.
// "Invalid character in exports[0].path".

// Configuration texts (global settings, exports and their client rules): refused when they
// hold '"', ';', '{', '}', '#', CR, LF or NUL.
bool isConfigTextSafe(const std::string& text);
bool checkGlobalTexts(const GaneshaGlobalConfig& global, std::string& error);
bool checkExportTexts(const GaneshaExportConfig& export_config, const std::string& field_prefix,
                      std::string& error);
// Unit texts (remote mounts): refused when they hold CR, LF or NUL.
bool isUnitTextSafe(const std::string& text);
bool checkMountTexts(const RemoteDaveZazoreMount& mount, const std::string& field_prefix,
                     std::string& error);
// All of the above for a whole configuration (the cluster description is never written out
// and is not examined).
bool checkConfigurationTexts(const NFSConfiguration& config, std::string& error);
// What a route stores: a mount's texts, its required fields (an id a path can name, a remote
// host and a local mount point, none empty) and its remote port (0-65535, 0 asking the server's
// port mapper); the error names the first field refused, e.g.
// "Invalid port in remote_port: 99999 (allowed 0-65535)".
bool checkMountFields(const RemoteDaveZazoreMount& mount, const std::string& field_prefix,
                      std::string& error);
// The global ports (NFS and rquota 1-65535; mount and lock manager 0-65535, 0 for any free
// port), then checkMountFields for every mount, then checkConfigurationTexts.
bool checkConfigurationFields(const NFSConfiguration& config, std::string& error);

}  // namespace korvax::data
