/*
 * Checks how data source connectors behave in a build with no MySQL or DB2 client library, and how
 * the factory and the pool treat such types. The first group makes connectors that cannot connect,
 * by the factory or directly, and pins down names, error texts, empty results, escaping and the
 * schema reported after a failed connect. The second group covers the factory's availability lists
 * and aliases, and a PostgreSQL connector that has never been connected. No test needs a server,
 * but the expected values hold only where PostgreSQL support is built in and the other two are
 * not.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "datasources/connection_pool.h"
#include "datasources/data_connector_factory.h"
#include "datasources/db2_connector.h"
#include "datasources/mysql_connector.h"
#include "datasources/postgresql_connector.h"

namespace korvax::data {
namespace {

using nlohmann::json;

// What a connector without its client library reports, before and after
// its (always failing) connect.
struct UnavailableRow {
    // Used both to ask the factory for the connector and as the type in the configuration given to
    // connect.
    ConnectorType type;
    std::string name_before;
    ConnectorType type_before;
    std::string query_error_before;
    std::string connect_error;
    std::string name_after;
    ConnectorType type_after;
    std::string query_error_after;
};

TEST(UnavailableConnectorTest, ReportTheirExactMessagesAndTouchNoCounters) {
    using T = ConnectorType;
    const std::string noMySQL = "MySQL support not compiled in";
    const std::string noDriver = "No DB2 driver available";
    const std::string noODBC = "ODBC support not compiled in";
    const std::string noCLI = "DB2 CLI support not compiled in";
    // A failed connect can still change what a connector says of itself. For db2_odbc the name
    // goes from "DB2 (unavailable)" to "DB2 (ODBC)" and the query error from noDriver to noODBC,
    // while plain db2 finds no driver to settle on and keeps both. The type stays the requested
    // one throughout.
    const std::vector<UnavailableRow> rows = {
        {T::mysql, "MySQL", T::mysql, noMySQL, noMySQL, "MySQL", T::mysql, noMySQL},
        {T::db2_odbc, "DB2 (unavailable)", T::db2_odbc, noDriver, noODBC, "DB2 (ODBC)", T::db2_odbc,
         noODBC},
        {T::db2_cli, "DB2 (unavailable)", T::db2_cli, noDriver, noCLI, "DB2 (CLI)", T::db2_cli,
         noCLI},
        {T::db2, "DB2 (unavailable)", T::db2, noDriver, noDriver, "DB2 (unavailable)", T::db2,
         noDriver},
    };
    DataSourceConfig config;
    config.id = "src";
    config.username = "ann";
    config.database = "sales";
    for (const auto& row : rows) {
        SCOPED_TRACE(connectorTypeName(row.type));
        config.type = row.type;
        auto connector = DataConnectorFactory::create(row.type);
        // Fatal, because the lines below dereference the pointer; a null here ends the test and
        // leaves the later rows unchecked.
        ASSERT_NE(connector, nullptr);
        EXPECT_EQ(connector->getName(), row.name_before);
        EXPECT_EQ(connector->getType(), row.type_before);

        // The error of a statement sent before connect is found only in its result: the
        // connector's last error is still empty afterwards.
        QueryResult before = connector->query("SELECT 1", {});
        EXPECT_FALSE(before.success);
        EXPECT_EQ(before.error, row.query_error_before);
        EXPECT_EQ(connector->getLastError(), "");

        EXPECT_FALSE(connector->connect(config));
        EXPECT_EQ(connector->getLastError(), row.connect_error);
        EXPECT_FALSE(connector->isConnected());
        EXPECT_FALSE(connector->validate());
        EXPECT_EQ(connector->getName(), row.name_after);
        EXPECT_EQ(connector->getType(), row.type_after);

        // Both statements run, query first, while the braced list is built, so the loop body sees
        // two finished results. The execute call passes a parameter to show that it makes no
        // difference to the error.
        for (const QueryResult& after :
             {connector->query("SELECT 1", {}), connector->execute("DELETE FROM t", {"x"})}) {
            EXPECT_FALSE(after.success);
            EXPECT_EQ(after.error, row.query_error_after);
            EXPECT_TRUE(after.columns.empty());
            EXPECT_TRUE(after.rows.empty());
            EXPECT_EQ(after.affected_rows, 0);
        }
        // Failed statements of these connectors leave the last error and
        // the statistics alone.
        EXPECT_EQ(connector->getLastError(), row.connect_error);
        // Three statements have failed by now, one before connect and two after it, and neither
        // counter has moved.
        EXPECT_EQ(connector->getStats()["queries_executed"], 0);
        EXPECT_EQ(connector->getStats()["queries_failed"], 0);

        EXPECT_TRUE(connector->getTables().empty());
        EXPECT_TRUE(connector->getColumns("t").empty());
        EXPECT_TRUE(connector->getSchema().tables.empty());
        EXPECT_FALSE(connector->beginTransaction());
        EXPECT_FALSE(connector->commit());
        EXPECT_FALSE(connector->rollback());
        // Disconnecting a connector that never connected must be harmless; the test passes by
        // getting through this call.
        connector->disconnect();
    }
}

TEST(UnavailableConnectorTest, PoolsOfUnavailableTypesOpenNoConnection) {
    for (ConnectorType type : {ConnectorType::mysql, ConnectorType::db2_odbc,
                               ConnectorType::db2_cli, ConnectorType::db2}) {
        SCOPED_TRACE(connectorTypeName(type));
        DataSourceConfig config;
        config.id = "none";
        config.type = type;
        // The pool takes a configuration of an unavailable type without complaint; the failure
        // first shows in initialize, which must leave no connection counted in the total.
        ConnectionPool pool(config);
        EXPECT_FALSE(pool.initialize());
        EXPECT_FALSE(pool.isHealthy());
        EXPECT_EQ(pool.getStats().total, 0);
    }
}

TEST(UnavailableConnectorTest, MySQLKeepsNoConfigurationSoItsSchemaIsEmpty) {
    MySQLConnector connector;
    DataSourceConfig config;
    config.id = "m1";
    config.database = "shop";
    // The result is ignored since this connect cannot succeed; what matters is that "m1" and
    // "shop" do not turn up in the schema below.
    connector.connect(config);
    const SchemaInfo schema = connector.getSchema();
    EXPECT_EQ(schema.source_id, "");
    EXPECT_EQ(schema.catalog, "");
    EXPECT_EQ(schema.schema, "");
}

TEST(UnavailableConnectorTest, Db2SchemaInUseIsTheSchemaElseTheUser) {
    DataSourceConfig config;
    config.id = "d1";
    config.username = "ann";
    DB2ODBCConnector connector;
    connector.connect(config);
    EXPECT_EQ(connector.getSchema().schema, "ann");
    EXPECT_EQ(connector.getSchema().source_id, "d1");
    // The username stays set, so the second connect shows that a schema takes precedence over it,
    // and that a repeated connect replaces the configuration kept from the first, even though both
    // fail.
    config.schema = "APP";
    connector.connect(config);
    EXPECT_EQ(connector.getSchema().schema, "APP");
}

TEST(UnavailableConnectorTest, MySQLEscapesBackslashesTooButDB2OnlyQuotes) {
    struct EscapeRow {
        std::string value, mysql, db2;
    };
    // The literals carry C++ escaping as well. The last value is two characters, a backslash and a
    // quote: MySQL doubles both, giving four characters between the outer quotes, while DB2
    // doubles only the quote, giving three. Neither connector is connected, so escaping must work
    // offline.
    const std::vector<EscapeRow> rows = {
        {"O'Brien", "'O''Brien'", "'O''Brien'"},
        {"a\\b", "'a\\\\b'", "'a\\b'"},
        {"", "''", "''"},
        {"\\'", "'\\\\'''", "'\\'''"},
    };
    MySQLConnector mysql;
    DB2Connector db2;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(mysql.escape(row.value), row.mysql);
        EXPECT_EQ(db2.escape(row.value), row.db2);
    }
}

TEST(UnavailableConnectorTest, Db2DriverProbesFindNothingInThisBuild) {
    EXPECT_EQ(detectDB2Driver(), DB2DriverMode::none);
    EXPECT_FALSE(isODBCAvailable());
    EXPECT_FALSE(isCLIAvailable());
}

TEST(ServerConnectorFactoryTest, PostgresqlIsAvailableAndMySQLAndDB2AreNot) {
    using T = ConnectorType;
    EXPECT_TRUE(DataConnectorFactory::isAvailable(T::postgresql));
    for (T type : {T::mysql, T::db2_odbc, T::db2_cli, T::db2}) {
        SCOPED_TRACE(connectorTypeName(type));
        EXPECT_FALSE(DataConnectorFactory::isAvailable(type));
    }
    // Vectors compare element by element, so the order is checked too: sqlite comes before
    // postgresql.
    EXPECT_EQ(DataConnectorFactory::getAvailableTypes(),
              (std::vector<T>{T::sqlite, T::postgresql}));
    EXPECT_EQ(DataConnectorFactory::getAvailableTypeNames(),
              (std::vector<std::string>{"sqlite", "postgresql"}));
}

TEST(ServerConnectorFactoryTest, NamesAndAliasesMakeTheirConnectors) {
    struct NameRow {
        std::string name;
        ConnectorType type;
        std::string connector_name;
    };
    const std::vector<NameRow> rows = {
        {"postgresql", ConnectorType::postgresql, "PostgreSQL"},
        {"postgres", ConnectorType::postgresql, "PostgreSQL"},
        {"mysql", ConnectorType::mysql, "MySQL"},
        {"mariadb", ConnectorType::mysql, "MySQL"},
        {"db2_odbc", ConnectorType::db2_odbc, "DB2 (unavailable)"},
        {"db2_cli", ConnectorType::db2_cli, "DB2 (unavailable)"},
        {"db2", ConnectorType::db2, "DB2 (unavailable)"},
        {"db2_auto", ConnectorType::db2, "DB2 (unavailable)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto connector = DataConnectorFactory::create(row.name);
        ASSERT_NE(connector, nullptr);
        EXPECT_EQ(connector->getType(), row.type);
        EXPECT_EQ(connector->getName(), row.connector_name);
        EXPECT_FALSE(connector->isConnected());
    }
    // Before connect both DB2 variants carry the same name, so only the class tells them apart.
    // The temporary connector lives until the end of the full expression, long enough for the cast
    // and the comparison.
    EXPECT_NE(dynamic_cast<DB2ODBCConnector*>(
                  DataConnectorFactory::create(ConnectorType::db2_odbc).get()),
              nullptr);
    EXPECT_NE(
        dynamic_cast<DB2CLIConnector*>(DataConnectorFactory::create(ConnectorType::db2_cli).get()),
        nullptr);
}

TEST(ServerConnectorFactoryTest, FreshPostgreSQLConnectorReportsNotConnected) {
    PostgreSQLConnector connector;
    // Compares the whole object, so an added or missing member fails as well as a wrong value.
    EXPECT_EQ(connector.getStats(), json({{"type", "PostgreSQL"},
                                          {"connected", false},
                                          {"queries_executed", 0},
                                          {"queries_failed", 0}}));
    const QueryResult result = connector.query("SELECT 1", {});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "Not connected");
    EXPECT_EQ(connector.getLastError(), "");
    EXPECT_FALSE(connector.validate());
    EXPECT_FALSE(connector.beginTransaction());
    EXPECT_FALSE(connector.commit());
    // getSchema on a connector never connected: no tables, one failed query.
    const SchemaInfo schema = connector.getSchema();
    EXPECT_TRUE(schema.tables.empty());
    EXPECT_EQ(schema.schema, "public");
    // One failure is from the query above and one from getSchema; validate, beginTransaction and
    // commit added none. Unlike the unavailable connectors, this one counts statements refused for
    // want of a connection.
    EXPECT_EQ(connector.getStats()["queries_failed"], 2);
    // Offline escaping doubles quotes and leaves backslashes alone.
    EXPECT_EQ(connector.escape("O'B\\x"), "'O''B\\x'");
}

}  // namespace
}  // namespace korvax::data
