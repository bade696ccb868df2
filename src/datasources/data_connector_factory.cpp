#include "datasources/data_connector_factory.h"

#include "datasources/db2_connector.h"
#include "datasources/mysql_connector.h"
#include "datasources/postgresql_connector.h"
#include "datasources/sqlite_connector.h"

namespace korvax::data {

// ---------------------------------------------------------------------------
// Connectors for database servers: PostgreSQL, MySQL and the DB2 family.
// Everything that depends on those connectors lives in this block, so that
// they plug in here without touching the rest of the factory.
// ---------------------------------------------------------------------------
namespace {

std::unique_ptr<DataConnector> createServerConnector(ConnectorType type) {
    switch (type) {
        case ConnectorType::postgresql:
            return std::make_unique<PostgreSQLConnector>();
        case ConnectorType::mysql:
            return std::make_unique<MySQLConnector>();
        case ConnectorType::db2_odbc:
            return std::make_unique<DB2ODBCConnector>();
        case ConnectorType::db2_cli:
            return std::make_unique<DB2CLIConnector>();
        case ConnectorType::db2:
            return std::make_unique<DB2Connector>();
        case ConnectorType::sqlite:
            break;
    }
    return nullptr;
}

// mysql never is: this build has no MySQL client library.
bool isServerConnectorAvailable(ConnectorType type) {
    switch (type) {
        case ConnectorType::postgresql:
            return true;
        case ConnectorType::db2_odbc:
            return isODBCAvailable();
        case ConnectorType::db2_cli:
            return isCLIAvailable();
        case ConnectorType::db2:
            return isODBCAvailable() || isCLIAvailable();
        case ConnectorType::mysql:
        case ConnectorType::sqlite:
            break;
    }
    return false;
}

// Server types listed as available, in their listing order; mysql and the
// automatic DB2 choice are never listed.
std::vector<ConnectorType> availableServerTypes() {
    std::vector<ConnectorType> types{ConnectorType::postgresql};
    if (isODBCAvailable()) {
        types.push_back(ConnectorType::db2_odbc);
    }
    if (isCLIAvailable()) {
        types.push_back(ConnectorType::db2_cli);
    }
    return types;
}

}  // namespace
// --------------------------- end of server connectors ----------------------

std::unique_ptr<DataConnector> DataConnectorFactory::create(ConnectorType type) {
    if (type == ConnectorType::sqlite) {
        return std::make_unique<SQLiteConnector>();
    }
    return createServerConnector(type);
}

std::unique_ptr<DataConnector> DataConnectorFactory::create(const std::string& type_name) {
    return create(connectorTypeFromName(type_name));
}

bool DataConnectorFactory::isAvailable(ConnectorType type) {
    return type == ConnectorType::sqlite || isServerConnectorAvailable(type);
}

std::vector<ConnectorType> DataConnectorFactory::getAvailableTypes() {
    std::vector<ConnectorType> types{ConnectorType::sqlite};
    for (const ConnectorType type : availableServerTypes()) {
        types.push_back(type);
    }
    return types;
}

std::vector<std::string> DataConnectorFactory::getAvailableTypeNames() {
    std::vector<std::string> names;
    for (const ConnectorType type : getAvailableTypes()) {
        names.push_back(connectorTypeName(type));
    }
    return names;
}

}  // namespace korvax::data
