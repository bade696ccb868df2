/*
 * Turns one DataSourceConfig into what a database client connects with. getConnectionString picks
 * a form by connector type and leaves the text to that form's builder, while postgresConnectParams
 * builds its own keyword/value list without going through the text. The PostgreSQL and DB2 forms
 * all take their port from portText. Nothing here keeps state or opens a connection.
 */
#include "datasources/connection_strings.h"

namespace korvax::data {

namespace {

// Zero and negatives count as not set: with a default of 5432, -1 gives "5432" and 6432 gives
// "6432".
std::string portText(int32_t port, int32_t default_port) {
    return std::to_string(port > 0 ? port : default_port);
}

}  // namespace

std::string postgresConnectionString(const DataSourceConfig& c) {
    return "host=" + c.host + " port=" + portText(c.port, kPostgresDefaultPort) +
           " dbname=" + c.database + " user=" + c.username + " password=" + c.password;
}

std::string db2OdbcConnectionString(const DataSourceConfig& c) {
    // A DSN wins: host, port and database are then left out of the text even when they are set.
    if (!c.dsn.empty()) {
        return "DSN=" + c.dsn + ";UID=" + c.username + ";PWD=" + c.password;
    }
    return "Driver={IBM DB2 ODBC DRIVER};Database=" + c.database + ";Hostname=" + c.host +
           ";Port=" + portText(c.port, kDB2DefaultPort) + ";Protocol=TCPIP;Uid=" + c.username +
           ";Pwd=" + c.password;
}

std::string db2CliBaseConnectionString(const DataSourceConfig& c, int32_t default_port) {
    return "DATABASE=" + c.database + ";HOSTNAME=" + c.host +
           ";PORT=" + portText(c.port, default_port) + ";PROTOCOL=TCPIP;UID=" + c.username +
           ";PWD=" + c.password;
}

std::string DataSourceConfig::getConnectionString() const {
    switch (type) {
        case ConnectorType::sqlite:
            return path;
        case ConnectorType::postgresql:
            return postgresConnectionString(*this);
        case ConnectorType::mysql:
            return "";
        case ConnectorType::db2_odbc:
            return db2OdbcConnectionString(*this);
        case ConnectorType::db2_cli:
        case ConnectorType::db2:
            // Both conditions must hold: with is_zos set but no location, the plain form below is
            // used, and its default port is 50000, not 446. An empty schema falls back to the
            // database name.
            if (is_zos && !location.empty()) {
                return db2CliBaseConnectionString(*this, kDB2ZosDefaultPort) +
                       ";CURRENTSCHEMA=" + (schema.empty() ? database : schema) +
                       ";LOCATION=" + location;
            }
            return db2CliBaseConnectionString(*this, kDB2DefaultPort);
    }
    return "";
}

std::vector<std::pair<std::string, std::string>> postgresConnectParams(const DataSourceConfig& c) {
    std::vector<std::pair<std::string, std::string>> params;
    auto addIfSet = [&params](const char* key, const std::string& value) {
        if (!value.empty()) {
            params.emplace_back(key, value);
        }
    };
    addIfSet("host", c.host);
    params.emplace_back("port", portText(c.port, kPostgresDefaultPort));
    addIfSet("dbname", c.database);
    addIfSet("user", c.username);
    addIfSet("password", c.password);
    params.emplace_back("connect_timeout", std::to_string(kPostgresConnectTimeoutSeconds));
    params.emplace_back("keepalives", "1");
    // With the header's values a silent peer is given up after about 10 + 3 * 5 = 25 seconds, the
    // same span as the 25000 ms of tcp_user_timeout.
    params.emplace_back("keepalives_idle", std::to_string(kPostgresKeepaliveIdleSeconds));
    params.emplace_back("keepalives_interval", std::to_string(kPostgresKeepaliveIntervalSeconds));
    params.emplace_back("keepalives_count", std::to_string(kPostgresKeepaliveCount));
    params.emplace_back("tcp_user_timeout", std::to_string(kPostgresTcpUserTimeoutMs));
    // Tested against read_write, so every other access mode gets the read-only option.
    if (c.access_mode != AccessMode::read_write) {
        params.emplace_back("options", "-c default_transaction_read_only=on");
    }
    return params;
}

}  // namespace korvax::data
