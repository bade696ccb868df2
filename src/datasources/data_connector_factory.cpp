#include "datasources/data_connector_factory.h"

#include "datasources/sqlite_connector.h"

namespace korvax::data {

// ---------------------------------------------------------------------------
// Connectors for database servers: PostgreSQL, MySQL and the DB2 family.
// Everything that depends on those connectors lives in this block, so that
// they plug in here without touching the rest of the factory. Until one is
// built, its type gives no connector and is not available.
// ---------------------------------------------------------------------------
namespace {

std::unique_ptr<DataConnector> createServerConnector(ConnectorType /*type*/) {
    return nullptr;
}

bool isServerConnectorAvailable(ConnectorType /*type*/) {
    return false;
}

// Server types listed as available, in their listing order.
std::vector<ConnectorType> availableServerTypes() {
    return {};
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
