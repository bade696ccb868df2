#pragma once

#include <string>
#include <vector>

#include "datasources/data_connector.h"
#include "datasources/data_source_config.h"

namespace korvax::data {

// The DataConnector for MySQL and MariaDB sources. This build has no MySQL
// client library: the connector can be created, pooled and reported, but
// `connect` always fails with "MySQL support not compiled in", statements
// return a failed result with that text (without touching the statistics or
// the last error), and the catalogue is empty. It keeps the catalogue
// statements and the escaping rules of a working connector.
class MySQLConnector : public DataConnector {
  public:
    MySQLConnector() = default;
    ~MySQLConnector() override = default;

    ConnectorType getType() const override { return ConnectorType::mysql; }
    std::string getName() const override { return "MySQL"; }

    // Always false; the configuration is not kept.
    bool connect(const DataSourceConfig& config) override;
    void disconnect() override {}
    bool isConnected() const override { return false; }
    bool validate() override { return false; }

    QueryResult query(const std::string& sql, const std::vector<std::string>& params) override;
    QueryResult execute(const std::string& sql, const std::vector<std::string>& params) override;

    SchemaInfo getSchema() override;
    std::vector<std::string> getTables() override;
    std::vector<ColumnInfo> getColumns(const std::string& table) override;

    // Single quotes and backslashes doubled, in single quotes.
    std::string escape(const std::string& value) override;

    bool beginTransaction() override { return false; }
    bool commit() override { return false; }
    bool rollback() override { return false; }

    std::string getLastError() const override { return last_error; }

  private:
    QueryResult executeInternal(const std::string& sql, const std::vector<std::string>& params,
                                bool is_query);

    DataSourceConfig config;  // never filled: connect does not keep it
};

}  // namespace korvax::data
