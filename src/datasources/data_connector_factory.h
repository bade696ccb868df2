#pragma once

#include <memory>
#include <string>
#include <vector>

#include "datasources/data_connector.h"
#include "datasources/data_source_config.h"

namespace korvax::data {

// Makes unconnected connectors and tells which types can work in this
// build. Stateless; every operation may be called from any thread.
class DataConnectorFactory {
  public:
    // A new, unconnected connector; null for a value outside the enumeration.
    static std::unique_ptr<DataConnector> create(ConnectorType type);
    // As above for the type a name stands for (connectorTypeFromName): an
    // unknown or empty name gives a SQLite connector.
    static std::unique_ptr<DataConnector> create(const std::string& type_name);

    static bool isAvailable(ConnectorType type);
    // sqlite, postgresql, then the DB2 forms whose driver is present.
    static std::vector<ConnectorType> getAvailableTypes();
    // connectorTypeName of each of getAvailableTypes, in the same order.
    static std::vector<std::string> getAvailableTypeNames();
};

}  // namespace korvax::data
