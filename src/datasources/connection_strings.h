#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "datasources/data_source_config.h"

namespace korvax::data {

// Ports written when a source's port is 0 or below.
constexpr int32_t kPostgresDefaultPort = 5432;
constexpr int32_t kDB2DefaultPort = 50000;
constexpr int32_t kDB2ZosDefaultPort = 446;

// libpq gives up on a server that does not answer within this many seconds,
// so a dead host cannot hold a pool's borrower indefinitely.
constexpr int kPostgresConnectTimeoutSeconds = 10;
// TCP keepalives on every PostgreSQL session: a session idle in a pool whose server host went
// away (a crash, a dropped route) fails after kPostgresKeepaliveIdleSeconds plus
// kPostgresKeepaliveCount probes kPostgresKeepaliveIntervalSeconds apart, before a borrower
// waits on it; and data the server has not acknowledged within kPostgresTcpUserTimeoutMs ends
// the session (TCP_USER_TIMEOUT, which libpq also sets on its cancel requests' connections).
constexpr int kPostgresKeepaliveIdleSeconds = 10;
constexpr int kPostgresKeepaliveIntervalSeconds = 5;
constexpr int kPostgresKeepaliveCount = 3;
constexpr int kPostgresTcpUserTimeoutMs = 25000;

// The connection-string forms. Every value is inserted exactly as configured
// (nothing quoted, escaped or trimmed; a keyword is written even when its
// value is empty) and the password in clear: these texts are for showing a
// form, never for logging. A port of 0 or below becomes the form's default.

// "host=... port=... dbname=... user=... password=..."
std::string postgresConnectionString(const DataSourceConfig& config);

// The DB2 ODBC form: "DSN=...;UID=...;PWD=..." when a DSN is set, else the
// driver form with database, host, port (default 50000), user and password.
std::string db2OdbcConnectionString(const DataSourceConfig& config);

// "DATABASE=...;HOSTNAME=...;PORT=...;PROTOCOL=TCPIP;UID=...;PWD=..." with
// `default_port` written for a port of 0 or below.
std::string db2CliBaseConnectionString(const DataSourceConfig& config, int32_t default_port);

// Keyword/value pairs for PQconnectdbParams. Each value travels as its own
// argument, so blanks, quotes or '=' in one cannot change another setting;
// empty host, user, password and database are left out (libpq's defaults
// apply, as an empty value would give). The port is always given (default
// 5432), so is the connect time-out; a read-only source also asks for
// sessions that start read-only.
std::vector<std::pair<std::string, std::string>> postgresConnectParams(
    const DataSourceConfig& config);

}  // namespace korvax::data
