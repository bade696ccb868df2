#pragma once

#include <string>
#include <vector>

#include "datasources/data_connector.h"

namespace korvax::data {

// The values under `column` of a successful result, in row order (rows
// without it are skipped); nothing for a failed result.
inline std::vector<std::string> columnValues(const QueryResult& result, const std::string& column) {
    std::vector<std::string> values;
    if (!result.success) {
        return values;
    }
    for (const auto& row : result.rows) {
        auto it = row.find(column);
        if (it != row.end()) {
            values.push_back(it->second);
        }
    }
    return values;
}

// The catalogue as a connector reports it: every table of its getTables, in
// that order, typed "TABLE", in `schema`, with the columns of its getColumns.
inline SchemaInfo listSchema(DataConnector& connector, const std::string& source_id,
                             const std::string& catalog, const std::string& schema) {
    SchemaInfo info;
    info.source_id = source_id;
    info.catalog = catalog;
    info.schema = schema;
    for (const auto& name : connector.getTables()) {
        TableInfo table;
        table.name = name;
        table.schema = schema;
        table.type = "TABLE";
        table.columns = connector.getColumns(name);
        info.tables.push_back(std::move(table));
    }
    return info;
}

}  // namespace korvax::data
