/*
 * Turns JSON settings into data source and pool configurations, maps type names both ways, and
 * words the reasons for which a configuration is refused. The public fromJson overloads all end in
 * two templates, readConfig and readPool, whose parameter's constness decides whether texts are
 * copied or taken. Reading and checking are separate steps: fromJson accepts out-of-range pool
 * sizes and unusable ids, so a caller has to run the check functions on its result. Those checks
 * return a message, and an empty string means no objection. No state is kept between calls.
 */
#include "datasources/data_source_config.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "common/resource_ids.h"
#include "datasources/json_fields.h"

namespace korvax::data {

using detail::readField;

std::string connectorTypeName(ConnectorType type) {
    switch (type) {
        case ConnectorType::sqlite:
            return "sqlite";
        case ConnectorType::postgresql:
            return "postgresql";
        case ConnectorType::mysql:
            return "mysql";
        case ConnectorType::db2_odbc:
            return "db2_odbc";
        case ConnectorType::db2_cli:
            return "db2_cli";
        case ConnectorType::db2:
            return "db2";
    }
    // Reached by a number cast to the enumeration that matches no case. The text does not survive
    // a round trip: connectorTypeFromName("unknown") gives sqlite.
    return "unknown";
}

ConnectorType connectorTypeFromName(const std::string& name) {
    if (name == "postgresql" || name == "postgres") {
        return ConnectorType::postgresql;
    }
    if (name == "mysql" || name == "mariadb") {
        return ConnectorType::mysql;
    }
    if (name == "db2_odbc") {
        return ConnectorType::db2_odbc;
    }
    if (name == "db2_cli") {
        return ConnectorType::db2_cli;
    }
    if (name == "db2" || name == "db2_auto") {
        return ConnectorType::db2;
    }
    return ConnectorType::sqlite;
}

namespace {

// An unrecognised or differently cased name falls back to reading only, so "RW" or a misspelling
// never grants writing.
AccessMode accessModeFromName(const std::string& name) {
    if (name == "readwrite" || name == "rw" || name == "write") {
        return AccessMode::read_write;
    }
    return AccessMode::read_only;
}

// Reads the text `key` of `j`: copied from a document that stays whole (a const one), taken out
// of one read for this alone, so that a long setting is held once, in the configuration.
template <typename Object>
void readText(Object& j, const char* key, std::string& out) {
    // The choice is made at compile time, because the taking branch needs a document it may change
    // and must not be instantiated for a const one.
    if constexpr (std::is_const_v<Object>) {
        readField(j, key, out);
    } else {
        detail::takeTextField(j, key, out);
    }
}

// PoolConfig::fromJson of a document that stays whole (Object const) or is taken from.
template <typename Object>
PoolConfig readPool(Object& j, IntegerSource source) {
    PoolConfig pool;
    if (!j.is_object()) {
        return pool;
    }
    readField(j, "min_connections", pool.min_connections, source);
    readField(j, "max_connections", pool.max_connections, source);
    readField(j, "connection_timeout_ms", pool.connection_timeout_ms, source);
    readField(j, "idle_timeout_ms", pool.idle_timeout_ms, source);
    readField(j, "health_check_interval_ms", pool.health_check_interval_ms, source);
    readField(j, "max_lifetime_ms", pool.max_lifetime_ms, source);
    readField(j, "validate_on_acquire", pool.validate_on_acquire);
    readText(j, "validation_query", pool.validation_query);
    return pool;
}

// DataSourceConfig::fromJson of a document that stays whole (Object const) or is taken from.
template <typename Object>
DataSourceConfig readConfig(Object& j, IntegerSource source, const TextListMember& labels) {
    // Filled locally, so an exception from any key discards it. With a document that is taken
    // from, texts read before the exception have already left `j`, so the caller should not use
    // `j` afterwards.
    DataSourceConfig config;
    if (!j.is_object()) {
        return config;
    }
    readText(j, "id", config.id);
    readText(j, "name", config.name);
    // Absent and null differ: an absent key keeps the default, while null reaches
    // get<std::string>() and throws.
    if (j.contains("type")) {
        config.type = connectorTypeFromName(j.at("type").template get<std::string>());
    }
    if (j.contains("access_mode")) {
        config.access_mode = accessModeFromName(j.at("access_mode").template get<std::string>());
    }
    readText(j, "host", config.host);
    readField(j, "port", config.port, source);
    readText(j, "database", config.database);
    readText(j, "username", config.username);
    readText(j, "password", config.password);
    readText(j, "schema", config.schema);
    readText(j, "path", config.path);
    readText(j, "dsn", config.dsn);
    readText(j, "db2_instance", config.db2_instance);
    readField(j, "use_ssl", config.use_ssl);
    readText(j, "ssl_cert_path", config.ssl_cert_path);
    readField(j, "is_zos", config.is_zos);
    readText(j, "location", config.location);
    if (j.contains("pool_config")) {
        // at() passes on the constness of `j`, so the pool's validation_query is copied or taken
        // just as the texts above are.
        config.pool_config = readPool(j.at("pool_config"), source);
    }
    // Read at this position so that, of several bad keys, the first in this order is the one
    // reported: a bad pool_config comes before bad labels, and those before a bad enabled.
    if (labels.present) {
        config.labels = labels.read();
    }
    readField(j, "enabled", config.enabled);
    return config;
}

}  // namespace

// The upper limit is tested first, for both sizes together; then each size is tested for being at
// least 1, the maximum first. A minimum of 0 with a maximum of 10 passes the first test and is
// refused naming pool_config.min_connections. The two are not compared with each other, so a
// minimum of 20 with a maximum of 5 is accepted.
std::string poolSizeProblem(const PoolConfig& pool) {
    if (pool.min_connections > kMaxPoolConnections || pool.max_connections > kMaxPoolConnections) {
        return "Pool size above the limit of " + std::to_string(kMaxPoolConnections) +
               " connections";
    }
    // A pool opens its minimum at start and never more than its maximum: below one either way
    // it opens no connection, and the source could never be added.
    for (const auto& [field, size] :
         {std::pair<const char*, int32_t>{"pool_config.max_connections", pool.max_connections},
          std::pair<const char*, int32_t>{"pool_config.min_connections", pool.min_connections}}) {
        if (size < 1) {
            return integerRangeText(field, "1", std::to_string(kMaxPoolConnections), size);
        }
    }
    return "";
}

// Takes the larger size because a minimum above the maximum is accepted: 20 and 5 count as 20. The
// 0 keeps negative sizes, which fromJson lets through, from lowering a total.
int64_t poolConnectionShare(const PoolConfig& pool) {
    return std::max<int64_t>({0, pool.min_connections, pool.max_connections});
}

// Reports one problem at a time: a bad id hides a bad pool size until it is corrected.
std::string sourceConfigProblem(const DataSourceConfig& config) {
    if (std::string problem = pathIdProblem("id", config.id); !problem.empty()) {
        return problem;
    }
    return poolSizeProblem(config.pool_config);
}

std::string sourceIdLookalikeProblem(const DataSourceConfig& config) {
    return holdsLookalikeCharacter(config.id) ? kLookalikeSourceId : "";
}

std::string connectionBudgetProblem() {
    return "Connections of all data sources above the total budget of " +
           std::to_string(kMaxTotalSourceConnections);
}

DataSourceConfig DataSourceConfig::fromJson(const nlohmann::json& j, IntegerSource source) {
    // A list of the wrong kind is refused where the key order reads it.
    const auto it = j.is_object() ? j.find(kLabelsMember) : j.end();
    // The labels are wrapped here but read inside readConfig, which ignores the "labels" key of
    // `j` itself.
    return fromJson(j, source, it != j.end() ? TextListMember::of(*it) : TextListMember{});
}

PoolConfig PoolConfig::fromJson(const nlohmann::json& j, IntegerSource source) {
    return readPool(j, source);
}

DataSourceConfig DataSourceConfig::fromJson(const nlohmann::json& j, IntegerSource source,
                                            const TextListMember& labels) {
    return readConfig(j, source, labels);
}

DataSourceConfig DataSourceConfig::fromJson(nlohmann::json&& j, IntegerSource source,
                                            const TextListMember& labels) {
    // A named rvalue reference is an lvalue, so readConfig deduces a non-const document here and
    // takes its texts; the const overload above deduces a const one and copies.
    return readConfig(j, source, labels);
}

}  // namespace korvax::data
