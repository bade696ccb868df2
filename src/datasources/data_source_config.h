#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_numbers.h"
#include "common/text_list.h"

namespace korvax::data {

// The kind of database a source lives in. The values are stable: they are
// compared and logged as numbers elsewhere.
enum class ConnectorType : int32_t {
    sqlite = 0,
    postgresql = 1,
    mysql = 2,
    db2_odbc = 3,
    db2_cli = 4,
    db2 = 5,  // DB2 with automatic driver choice
};

// The text of a connector type ("sqlite", "postgresql", ...), or "unknown"
// for a value outside the enumeration.
std::string connectorTypeName(ConnectorType type);

// Maps a type name exactly (case matters) to its type. "postgres",
// "mariadb" and "db2_auto" are accepted as aliases; every other name,
// the empty one included, means sqlite.
ConnectorType connectorTypeFromName(const std::string& name);

// Whether statements that change data are allowed on a source.
enum class AccessMode : int32_t {
    read_only = 0,
    read_write = 1,
};

// Settings of one source's connection pool. Values are taken as given:
// no range or consistency check is made here, the pool decides what
// they mean.
struct PoolConfig {
    int32_t min_connections = 1;
    int32_t max_connections = 10;
    int32_t connection_timeout_ms = 5000;  // acquire wait when the caller passes a negative one
    int32_t idle_timeout_ms = 300000;      // idle connectors above the minimum are closed after it
    int32_t health_check_interval_ms =
        30000;                          // pause between two health passes; <= 0 disables them
    int32_t max_lifetime_ms = 3600000;  // older idle connectors are closed, not handed out
    bool validate_on_acquire = true;
    std::string validation_query = "SELECT 1";  // kept; each connector validates its own way

    // Reads the keys present in `j`; a non-object gives the defaults. A key
    // of the wrong JSON kind raises the JSON library's type_error (302); an
    // integer is read by the rule of `source` (readInteger).
    static PoolConfig fromJson(const nlohmann::json& j,
                               IntegerSource source = IntegerSource::kStored);
};

// Most connectors one pool may hold or keep open: every connector holds a
// descriptor (a SQLite file, a server socket), and the daemon shares its
// descriptors with uploads and accepted connections.
constexpr int32_t kMaxPoolConnections = 100;

struct DataSourceConfig;

// Most connectors all sources together may hold: 200 sources with pools of 100
// would take every descriptor of the process, and storage, uploads and
// accepted connections would then fail. A source whose pool would pass it is
// refused.
constexpr int64_t kMaxTotalSourceConnections = 400;

// Why a source's pool sizes cannot be accepted (a minimum or maximum above
// kMaxPoolConnections), or the empty string when they can.
std::string poolSizeProblem(const PoolConfig& pool);

// Connectors a source's pool may hold at most (the larger of its minimum and
// maximum, never below zero), as counted against kMaxTotalSourceConnections.
int64_t poolConnectionShare(const PoolConfig& pool);

// Why a source cannot be added as configured, whatever the sources already
// present: an id no path could name (empty, "." or "..", holding "/" or
// control bytes) or pool sizes poolSizeProblem refuses. Empty when it can.
std::string sourceConfigProblem(const DataSourceConfig& config);

// 400 message of a source whose id holds a character that would make it look like another id in
// a listing (holdsLookalikeCharacter, the rule tenant ids follow too).
inline constexpr const char* kLookalikeSourceId =
    "id must not hold invisible characters, blanks other than the space, or control characters";

// kLookalikeSourceId when the source's id holds such a character, else empty. Apart from
// sourceConfigProblem: sources that earlier builds took on the command line keep their ids.
std::string sourceIdLookalikeProblem(const DataSourceConfig& config);

// 400 message of a source whose pool would pass kMaxTotalSourceConnections.
std::string connectionBudgetProblem();

// One SQL data source. A plain value, copied by the service, by each pool
// and by each connector; its labels are shared by every copy (TextList). The password is kept in
// clear in memory only: never log or answer it.
struct DataSourceConfig {
    std::string id;
    std::string name;
    ConnectorType type = ConnectorType::sqlite;
    AccessMode access_mode = AccessMode::read_only;
    std::string host;
    int32_t port = 0;  // <= 0: the default port of the connection form
    std::string database;
    std::string username;
    std::string password;
    std::string schema;
    std::string path;  // SQLite file; empty means a private in-memory database
    std::string dsn;
    std::string db2_instance;
    bool use_ssl = false;
    std::string ssl_cert_path;
    bool is_zos = false;
    std::string location;
    PoolConfig pool_config;
    TextList labels;  // kept for the operator; nothing reads them one by one
    bool enabled = true;

    // Reads the keys present in `j` in field order; a non-object gives the
    // defaults. The first key of the wrong JSON kind (null included) raises
    // the JSON library's type_error (302); nothing partly filled escapes.
    // Integers are read by the rule of `source`: a route passes kRequest.
    static DataSourceConfig fromJson(const nlohmann::json& j,
                                     IntegerSource source = IntegerSource::kStored);
    // As fromJson, the labels taken from `labels` (read apart from the same text by
    // readTextListMember) where the key order reads them, and never from `j`.
    static DataSourceConfig fromJson(const nlohmann::json& j, IntegerSource source,
                                     const TextListMember& labels);
    // As above, the texts taken out of `j` (read for this alone) instead of copied: a long
    // setting is held once, in the configuration.
    static DataSourceConfig fromJson(nlohmann::json&& j, IntegerSource source,
                                     const TextListMember& labels);
    // The keys fromJson reads: a request body's other members are passed over unbuilt.
    inline static const std::set<std::string> kMembers = {
        "id",     "name",     "type",         "access_mode", "host",
        "port",   "database", "username",     "password",    "schema",
        "path",   "dsn",      "db2_instance", "use_ssl",     "ssl_cert_path",
        "is_zos", "location", "pool_config",  "labels",      "enabled"};
    // The key of the labels, and the keys fromJson reads but it: a route reads those as a
    // document and the labels apart, so that a long list of them is never built as one.
    inline static const std::string kLabelsMember = "labels";
    inline static const std::set<std::string> kMembersButLabels = [] {
        std::set<std::string> members = kMembers;
        members.erase(kLabelsMember);
        return members;
    }();

    // The one text a client library takes to open this source, in the form
    // of its type; the empty string for a type without one (mysql). Values
    // go in exactly as configured, the password in clear: never log it.
    std::string getConnectionString() const;
};

}  // namespace korvax::data
