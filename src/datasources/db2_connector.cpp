/*
 * Implements the DB2 connector for a build whose driver entry points just report that support is
 * absent. Connecting copies a few identifying fields, settles the driver mode and hands over to
 * the ODBC or CLI branch, which records its message and fails. That settled mode then steers later
 * calls: statements go to the matching branch, and the type and name follow it. Catalogue reads
 * build their SQL from the stored schema or user name, so they depend on an earlier connect. The
 * connection string builders stand apart and use only the configuration passed in.
 */
#include "datasources/db2_connector.h"

#include <cstdlib>

#include "datasources/connection_strings.h"
#include "datasources/schema_listing.h"
#include "datasources/sql_literal.h"

namespace korvax::data {

namespace {

constexpr char kNoDriver[] = "No DB2 driver available";
constexpr char kNoODBC[] = "ODBC support not compiled in";
constexpr char kNoCLI[] = "DB2 CLI support not compiled in";
constexpr char kValidationQuery[] = "SELECT 1 FROM SYSIBM.SYSDUMMY1";

// Fills in only the message; the success flag keeps the default of a fresh QueryResult.
QueryResult failed(const char* error) {
    QueryResult result;
    result.error = error;
    return result;
}

}  // namespace

DB2DriverMode detectDB2Driver() {
    return DB2DriverMode::none;
}
bool isODBCAvailable() {
    return false;
}
bool isCLIAvailable() {
    return false;
}

DB2Connector::~DB2Connector() {
    connected = false;
}

// Follows the settled mode, not the preferred one, so a plain DB2Connector reports db2 until a
// connect changes the mode.
ConnectorType DB2Connector::getType() const {
    switch (driver_mode) {
        case DB2DriverMode::odbc:
            return ConnectorType::db2_odbc;
        case DB2DriverMode::cli:
            return ConnectorType::db2_cli;
        default:
            return ConnectorType::db2;
    }
}

std::string DB2Connector::getName() const {
    switch (driver_mode) {
        case DB2DriverMode::odbc:
            return "DB2 (ODBC)";
        case DB2DriverMode::cli:
            return "DB2 (CLI)";
        case DB2DriverMode::cli_preferred:
            return "DB2 (CLI preferred)";
        default:
            return "DB2 (unavailable)";
    }
}

bool DB2Connector::connect(const DataSourceConfig& new_config) {
    // Must run before the mode is reassigned below, because disconnect picks the driver to close
    // by the old driver_mode.
    if (connected) {
        disconnect();
    }
    // These are stored before the driver is tried, so they describe the latest attempt even when
    // it fails, and getSchema and schemaInUse read them afterwards.
    source_id = new_config.id;
    schema = new_config.schema;
    username = new_config.username;
    switch (preferred_mode) {
        case DB2DriverMode::odbc:
            driver_mode = DB2DriverMode::odbc;
            return connectODBC(new_config);
        case DB2DriverMode::cli:
        // A mere preference for CLI is settled to plain cli here, so query and usesDriver, which
        // know only odbc and cli, can treat both alike.
        case DB2DriverMode::cli_preferred:
            driver_mode = DB2DriverMode::cli;
            return connectCLI(new_config);
        default:
            driver_mode = preferred_mode;
            last_error = kNoDriver;
            return false;
    }
}

bool DB2Connector::connectODBC(const DataSourceConfig& /*config*/) {
    last_error = kNoODBC;
    return false;
}

bool DB2Connector::connectCLI(const DataSourceConfig& /*config*/) {
    last_error = kNoCLI;
    return false;
}

void DB2Connector::disconnect() {
    // Makes a repeated call harmless and keeps the driver branches for live connections.
    if (!connected) {
        return;
    }
    // The rollback has to come while the connection is still open, so it precedes the driver's own
    // disconnect.
    if (in_transaction) {
        rollback();
    }
    if (driver_mode == DB2DriverMode::odbc) {
        disconnectODBC();
    } else {
        disconnectCLI();
    }
    connected = false;
}

bool DB2Connector::validate() {
    // The short circuit means no statement is sent unless connected; SYSIBM.SYSDUMMY1 is DB2's
    // one-row table, so the probe needs no user table.
    return connected && query(kValidationQuery, {}).success;
}

// Dispatches on the mode alone, without looking at connected: before any connect the mode is none
// and the caller gets the no-driver message, afterwards the message of the chosen driver.
QueryResult DB2Connector::query(const std::string& sql, const std::vector<std::string>& params) {
    switch (driver_mode) {
        case DB2DriverMode::odbc:
            return queryODBC(sql, params);
        case DB2DriverMode::cli:
            return queryCLI(sql, params);
        default:
            return failed(kNoDriver);
    }
}

QueryResult DB2Connector::execute(const std::string& sql, const std::vector<std::string>& params) {
    return query(sql, params);
}

QueryResult DB2Connector::queryODBC(const std::string& /*sql*/,
                                    const std::vector<std::string>& /*params*/) {
    return failed(kNoODBC);
}

QueryResult DB2Connector::queryCLI(const std::string& /*sql*/,
                                   const std::vector<std::string>& /*params*/) {
    return failed(kNoCLI);
}

bool DB2Connector::usesDriver() const {
    return driver_mode == DB2DriverMode::odbc || driver_mode == DB2DriverMode::cli;
}

// DB2 uses the user's name as the default schema, hence the fallback: schema "" with username
// "APP" gives "APP", while schema "HR" gives "HR".
std::string DB2Connector::schemaInUse() const {
    return schema.empty() ? username : schema;
}

std::vector<std::string> DB2Connector::getTables() {
    return usesDriver() ? getTablesODBC() : std::vector<std::string>{};
}

std::vector<ColumnInfo> DB2Connector::getColumns(const std::string& table) {
    return usesDriver() ? getColumnsODBC(table) : std::vector<ColumnInfo>{};
}

std::vector<std::string> DB2Connector::getTablesODBC() {
    // TYPE 'T' keeps ordinary tables and leaves out views and aliases. The schema is placed in the
    // text as an escaped literal, since no parameters are passed.
    return columnValues(queryODBC("SELECT TABNAME FROM SYSCAT.TABLES WHERE TABSCHEMA = " +
                                      escape(schemaInUse()) + " AND TYPE = 'T'",
                                  {}),
                        "TABNAME");
}

std::vector<ColumnInfo> DB2Connector::getColumnsODBC(const std::string& table) {
    std::vector<ColumnInfo> columns;
    const QueryResult result = queryODBC(
        "SELECT COLNAME, TYPENAME, NULLS, DEFAULT, COLNO, KEYSEQ\n"
        "FROM SYSCAT.COLUMNS\n"
        "WHERE TABSCHEMA = " +
            escape(schemaInUse()) + " AND TABNAME = " + escape(table) + "\nORDER BY COLNO",
        {});
    // A failed statement looks the same to the caller as a table without columns: an empty list.
    if (!result.success) {
        return columns;
    }
    for (const auto& row : result.rows) {
        ColumnInfo column;
        for (const auto& [key, value] : row) {
            if (key == "COLNAME") {
                column.name = value;
            } else if (key == "TYPENAME") {
                column.type = value;
            } else if (key == "NULLS") {
                // SYSCAT.COLUMNS marks nullability with "Y" or "N"; other text counts as not
                // nullable.
                column.nullable = value == "Y";
            } else if (key == "DEFAULT") {
                column.default_value = value;
            } else if (key == "COLNO") {
                column.ordinal_position = static_cast<int32_t>(std::atoi(value.c_str()));
            } else if (key == "KEYSEQ") {
                // KEYSEQ is the column's place within the primary key, so "1" or "2" marks a key
                // column and an empty value does not.
                column.primary_key = !value.empty();
            }
        }
        columns.push_back(std::move(column));
    }
    return columns;
}

SchemaInfo DB2Connector::getSchema() {
    // The database argument stays empty, where the MySQL connector passes its own; DB2 tables are
    // found by schema instead.
    return listSchema(*this, source_id, "", schemaInUse());
}

std::string DB2Connector::escape(const std::string& value) {
    return quoteSqlLiteral(value);
}

std::string DB2Connector::buildODBCConnectionString(const DataSourceConfig& c) {
    std::string text = db2OdbcConnectionString(c);
    // The location is added only when no DSN is configured. For z/OS with location "LOC1" the text
    // gains ";Location=LOC1".
    if (c.dsn.empty() && c.is_zos && !c.location.empty()) {
        text += ";Location=" + c.location;
    }
    return text;
}

std::string DB2Connector::buildCLIConnectionString(const DataSourceConfig& c) {
    std::string text =
        db2CliBaseConnectionString(c, c.is_zos ? kDB2ZosDefaultPort : kDB2DefaultPort);
    if (c.is_zos && !c.location.empty()) {
        text += ";LOCATION=" + c.location;
    }
    // Sets the schema in which unqualified names resolve. On z/OS, location "LOC1" and schema "HR"
    // append ";LOCATION=LOC1;CURRENTSCHEMA=HR".
    if (!c.schema.empty()) {
        text += ";CURRENTSCHEMA=" + c.schema;
    }
    return text;
}

}  // namespace korvax::data
