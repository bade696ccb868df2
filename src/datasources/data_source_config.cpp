#include "datasources/data_source_config.h"

#include <algorithm>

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

AccessMode accessModeFromName(const std::string& name) {
    if (name == "readwrite" || name == "rw" || name == "write") {
        return AccessMode::read_write;
    }
    return AccessMode::read_only;
}

}  // namespace

std::string poolSizeProblem(const PoolConfig& pool) {
    if (pool.min_connections > kMaxPoolConnections || pool.max_connections > kMaxPoolConnections) {
        return "Pool size above the limit of " + std::to_string(kMaxPoolConnections) +
               " connections";
    }
    return "";
}

int64_t poolConnectionShare(const PoolConfig& pool) {
    return std::max<int64_t>({0, pool.min_connections, pool.max_connections});
}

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

PoolConfig PoolConfig::fromJson(const nlohmann::json& j, IntegerSource source) {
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
    readField(j, "validation_query", pool.validation_query);
    return pool;
}

DataSourceConfig DataSourceConfig::fromJson(const nlohmann::json& j, IntegerSource source) {
    // A list of the wrong kind is refused where the key order reads it.
    const auto it = j.is_object() ? j.find(kLabelsMember) : j.end();
    return fromJson(j, source, it != j.end() ? TextListMember::of(*it) : TextListMember{});
}

DataSourceConfig DataSourceConfig::fromJson(const nlohmann::json& j, IntegerSource source,
                                            const TextListMember& labels) {
    DataSourceConfig config;
    if (!j.is_object()) {
        return config;
    }
    readField(j, "id", config.id);
    readField(j, "name", config.name);
    if (j.contains("type")) {
        config.type = connectorTypeFromName(j.at("type").get<std::string>());
    }
    if (j.contains("access_mode")) {
        config.access_mode = accessModeFromName(j.at("access_mode").get<std::string>());
    }
    readField(j, "host", config.host);
    readField(j, "port", config.port, source);
    readField(j, "database", config.database);
    readField(j, "username", config.username);
    readField(j, "password", config.password);
    readField(j, "schema", config.schema);
    readField(j, "path", config.path);
    readField(j, "dsn", config.dsn);
    readField(j, "db2_instance", config.db2_instance);
    readField(j, "use_ssl", config.use_ssl);
    readField(j, "ssl_cert_path", config.ssl_cert_path);
    readField(j, "is_zos", config.is_zos);
    readField(j, "location", config.location);
    if (j.contains("pool_config")) {
        config.pool_config = PoolConfig::fromJson(j.at("pool_config"), source);
    }
    if (labels.present) {
        config.labels = labels.read();
    }
    readField(j, "enabled", config.enabled);
    return config;
}

}  // namespace korvax::data
