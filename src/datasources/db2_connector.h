#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datasources/data_connector.h"
#include "datasources/data_source_config.h"

namespace korvax::data {

// Which DB2 driver a connector uses.
enum class DB2DriverMode : int32_t {
    none = 0,
    odbc = 1,
    cli = 2,
    cli_preferred = 3,
};

// Driver probes. This build carries neither the ODBC nor the CLI driver.
DB2DriverMode detectDB2Driver();
bool isODBCAvailable();
bool isCLIAvailable();

// The DataConnector for DB2 sources. Without a driver in this build, the
// first `connect` settles the driver mode the connector was made for and
// fails with that driver's message ("No DB2 driver available", "ODBC support
// not compiled in" or "DB2 CLI support not compiled in"); statements fail
// with the same text, without touching the statistics or the last error, and
// the catalogue is empty. The catalogue statements, the escaping and the
// driver connection strings are those of a working connector.
class DB2Connector : public DataConnector {
  public:
    // Chooses its driver itself (type db2).
    DB2Connector() = default;
    ~DB2Connector() override;

    DB2Connector(const DB2Connector&) = delete;
    DB2Connector& operator=(const DB2Connector&) = delete;

    // db2_odbc or db2_cli once connect has chosen that driver, else db2.
    ConnectorType getType() const override;
    // "DB2 (ODBC)", "DB2 (CLI)", "DB2 (CLI preferred)" or "DB2 (unavailable)".
    std::string getName() const override;

    bool connect(const DataSourceConfig& config) override;
    void disconnect() override;
    bool isConnected() const override { return connected; }
    bool validate() override;

    QueryResult query(const std::string& sql, const std::vector<std::string>& params) override;
    QueryResult execute(const std::string& sql, const std::vector<std::string>& params) override;

    // Catalogue of the schema in use: the configured schema, else the user.
    SchemaInfo getSchema() override;
    std::vector<std::string> getTables() override;
    std::vector<ColumnInfo> getColumns(const std::string& table) override;

    // Single quotes doubled, in single quotes; backslashes unchanged.
    std::string escape(const std::string& value) override;

    bool beginTransaction() override { return false; }
    bool commit() override { return false; }
    bool rollback() override { return false; }

    std::string getLastError() const override { return last_error; }

    // Connection strings for the two drivers; they read nothing of a
    // connector. They differ from DataSourceConfig::getConnectionString on
    // z/OS (default port 446, LOCATION) and in the CURRENTSCHEMA keyword.
    static std::string buildODBCConnectionString(const DataSourceConfig& config);
    static std::string buildCLIConnectionString(const DataSourceConfig& config);

  protected:
    explicit DB2Connector(DB2DriverMode preferred) : preferred_mode(preferred) {}

  private:
    bool connectODBC(const DataSourceConfig& config);
    bool connectCLI(const DataSourceConfig& config);
    void disconnectODBC() {}
    void disconnectCLI() {}
    QueryResult queryODBC(const std::string& sql, const std::vector<std::string>& params);
    QueryResult queryCLI(const std::string& sql, const std::vector<std::string>& params);
    std::string getODBCError() const { return "Unknown ODBC error"; }
    std::string getCLIError() const { return "Unknown CLI error"; }
    std::vector<std::string> getTablesODBC();
    std::vector<std::string> getTablesCLI() { return getTablesODBC(); }
    std::vector<ColumnInfo> getColumnsODBC(const std::string& table);
    std::vector<ColumnInfo> getColumnsCLI(const std::string& table) {
        return getColumnsODBC(table);
    }
    std::string schemaInUse() const;
    bool usesDriver() const;

    // Of the last connect: only what is read later, never the whole configuration, whose
    // free-form members a client may make megabytes long (a pool holds many connectors).
    std::string source_id;
    std::string schema;
    std::string username;
    DB2DriverMode driver_mode = DB2DriverMode::none;     // set by connect
    DB2DriverMode preferred_mode = DB2DriverMode::none;  // fixed at creation
    bool connected = false;       // nothing sets it while no driver is present
    bool in_transaction = false;  // likewise
};

// A DB2 connector bound to the ODBC driver; always typed db2_odbc.
class DB2ODBCConnector : public DB2Connector {
  public:
    DB2ODBCConnector() : DB2Connector(DB2DriverMode::odbc) {}
    ConnectorType getType() const override { return ConnectorType::db2_odbc; }
};

// A DB2 connector bound to the CLI driver; always typed db2_cli.
class DB2CLIConnector : public DB2Connector {
  public:
    DB2CLIConnector() : DB2Connector(DB2DriverMode::cli) {}
    ConnectorType getType() const override { return ConnectorType::db2_cli; }
};

}  // namespace korvax::data
