/*
 * Pins the exact connection text built from a DataSourceConfig for the connector types, and the
 * ordered name and value pairs handed to PostgreSQL. Cases start from one filled-in config, apply
 * a small change, and are compared by plain equality, so keyword case, separators and order all
 * count. The DB2 strings are checked along two paths, through getConnectionString() and through
 * the DB2Connector builders directly. The two paths follow different z/OS and schema rules, so the
 * same config can have two different expected strings.
 */
#include "datasources/connection_strings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "datasources/db2_connector.h"

namespace korvax::data {
namespace {

// A source with every field a connection string may read filled in; each
// row below changes only what it is about.
DataSourceConfig fullSource(ConnectorType type) {
    // Fields not assigned here keep the defaults of DataSourceConfig, and rows depend on them: the
    // plain DB2 forms need no dsn, schema or z/OS flag, and the first PostgreSQL parameter row
    // needs a source that is read-only by default.
    DataSourceConfig c;
    c.type = type;
    c.host = "db.local";
    // Zero means no port was chosen, so an unchanged row shows the default of its form: 5432 for
    // PostgreSQL, 50000 or 446 for DB2.
    c.port = 0;
    c.database = "sales";
    c.username = "ann";
    c.password = "s3cret";
    c.path = "/data/a.db";
    return c;
}

// One table entry: the label shown on failure, the input, and the whole string expected from it.
struct Row {
    const char* what;
    DataSourceConfig config;
    std::string expected;
};

// Builds a fresh config for each call, so rows can't affect each other. The change must take its
// argument by reference, as the lambdas do with auto&; a by-value parameter would edit a copy and
// the row would test the unchanged source.
template <typename Change>
DataSourceConfig with(ConnectorType type, Change change) {
    DataSourceConfig c = fullSource(type);
    change(c);
    return c;
}

// Has no trailing semicolon, so a row that expects more appends text starting with one, such as
// ";Location=LOC1". The same holds for the two CLI forms below.
constexpr char kOdbcDriverForm[] =
    "Driver={IBM DB2 ODBC DRIVER};Database=sales;Hostname=db.local;Port=50000;"
    "Protocol=TCPIP;Uid=ann;Pwd=s3cret";
constexpr char kCliForm[] =
    "DATABASE=sales;HOSTNAME=db.local;PORT=50000;PROTOCOL=TCPIP;UID=ann;PWD=s3cret";
// Differs from kCliForm only in the port: 446 replaces 50000 as the z/OS default when the
// configured port is 0.
constexpr char kCliZosForm[] =
    "DATABASE=sales;HOSTNAME=db.local;PORT=446;PROTOCOL=TCPIP;UID=ann;PWD=s3cret";

// Sets the flag and the location together. An empty location is a case of its own: it tests what
// the flag does alone.
void zosAt(DataSourceConfig& c, const std::string& location) {
    c.is_zos = true;
    c.location = location;
}

// Checks the string chosen by type in getConnectionString(). On this path a DB2 CLI source gets
// the z/OS treatment only when the flag and a location are both set; the flag alone still yields
// port 50000.
TEST(ConnectionStringTest, EachTypeGetsItsFormWithValuesAsConfigured) {
    using T = ConnectorType;
    const std::vector<Row> rows = {
        {"sqlite is its path", fullSource(T::sqlite), "/data/a.db"},
        {"sqlite without a path is empty", with(T::sqlite, [](auto& c) { c.path = ""; }), ""},
        {"postgresql port 0 becomes 5432", fullSource(T::postgresql),
         "host=db.local port=5432 dbname=sales user=ann password=s3cret"},
        {"postgresql negative port becomes 5432", with(T::postgresql, [](auto& c) { c.port = -1; }),
         "host=db.local port=5432 dbname=sales user=ann password=s3cret"},
        {"postgresql keeps a set port", with(T::postgresql, [](auto& c) { c.port = 6543; }),
         "host=db.local port=6543 dbname=sales user=ann password=s3cret"},
        {"postgresql writes keywords of empty values",
         with(T::postgresql,
              [](auto& c) {
                  // The keywords stay with nothing after the equals sign, unlike
                  // postgresConnectParams(), which drops the whole pair.
                  c.host = "";
                  c.password = "";
              }),
         "host= port=5432 dbname=sales user=ann password="},
        {"postgresql password with blank and semicolon is unchanged",
         with(T::postgresql, [](auto& c) { c.password = "a b;c"; }),
         "host=db.local port=5432 dbname=sales user=ann password=a b;c"},
        {"postgresql ignores schema and TLS",
         with(T::postgresql,
              [](auto& c) {
                  c.schema = "app";
                  c.use_ssl = true;
                  c.ssl_cert_path = "/c.pem";
              }),
         "host=db.local port=5432 dbname=sales user=ann password=s3cret"},
        {"mysql has no form", fullSource(T::mysql), ""},
        {"db2_odbc with a dsn ignores host, port, database, schema, location",
         with(T::db2_odbc,
              [](auto& c) {
                  // Each of the other fields gets a value that would show up in the result if it
                  // were read, so the short DSN form proves they are skipped.
                  c.dsn = "PROD";
                  c.port = 7;
                  c.schema = "app";
                  zosAt(c, "LOC1");
              }),
         "DSN=PROD;UID=ann;PWD=s3cret"},
        {"db2_odbc without a dsn uses the driver form", fullSource(T::db2_odbc), kOdbcDriverForm},
        {"db2_odbc on z/OS with a location adds no location",
         with(T::db2_odbc, [](auto& c) { zosAt(c, "LOC1"); }), kOdbcDriverForm},
        {"db2_cli plain form", fullSource(T::db2_cli), kCliForm},
        {"db2 (automatic) equals db2_cli", fullSource(T::db2), kCliForm},
        {"db2_cli with a schema but not z/OS has no CURRENTSCHEMA",
         with(T::db2_cli, [](auto& c) { c.schema = "APP"; }), kCliForm},
        {"db2_cli on z/OS without a location keeps port 50000",
         with(T::db2_cli, [](auto& c) { zosAt(c, ""); }), kCliForm},
        {"db2_cli on z/OS with a location: database as schema, then location",
         with(T::db2_cli, [](auto& c) { zosAt(c, "LOC1"); }),
         std::string(kCliZosForm) + ";CURRENTSCHEMA=sales;LOCATION=LOC1"},
        {"db2 on z/OS with a location and a schema",
         with(T::db2,
              [](auto& c) {
                  // With a schema set, CURRENTSCHEMA takes it; in the row before the last db2_cli
                  // result it is empty, and the database name "sales" is used instead.
                  zosAt(c, "LOC1");
                  c.schema = "APP";
              }),
         std::string(kCliZosForm) + ";CURRENTSCHEMA=APP;LOCATION=LOC1"},
        {"a type outside the enumeration has no form", fullSource(static_cast<ConnectorType>(9)),
         ""},
    };
    for (const auto& row : rows) {
        // Adds the row's label to a failure message, since all rows share one assertion line.
        // EXPECT_EQ lets the remaining rows run after a mismatch.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.config.getConnectionString(), row.expected);
    }
}

// Calls the builders directly, where the rules differ from getConnectionString(). For location
// LOC1 without a schema, the ODBC builder appends ";Location=LOC1" and the CLI builder writes
// LOCATION without CURRENTSCHEMA, while the other path gives no location for ODBC and adds
// CURRENTSCHEMA=sales for CLI.
TEST(ConnectionStringTest, Db2DriverBuildersKeepTheirOwnZosAndSchemaRules) {
    using T = ConnectorType;
    const std::vector<Row> odbc = {
        {"dsn form", with(T::db2_odbc, [](auto& c) { c.dsn = "PROD"; }),
         "DSN=PROD;UID=ann;PWD=s3cret"},
        {"dsn form ignores a z/OS location",
         with(T::db2_odbc,
              [](auto& c) {
                  c.dsn = "PROD";
                  zosAt(c, "LOC1");
              }),
         "DSN=PROD;UID=ann;PWD=s3cret"},
        {"driver form", fullSource(T::db2_odbc), kOdbcDriverForm},
        {"z/OS with a location appends it, port stays 50000",
         with(T::db2_odbc, [](auto& c) { zosAt(c, "LOC1"); }),
         std::string(kOdbcDriverForm) + ";Location=LOC1"},
        {"z/OS without a location", with(T::db2_odbc, [](auto& c) { zosAt(c, ""); }),
         kOdbcDriverForm},
    };
    for (const auto& row : odbc) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(DB2Connector::buildODBCConnectionString(row.config), row.expected);
    }
    // Here the z/OS flag alone moves the default port to 446, and a schema is written even off
    // z/OS.
    const std::vector<Row> cli = {
        {"plain", fullSource(T::db2_cli), kCliForm},
        {"z/OS without a location defaults to port 446",
         with(T::db2_cli, [](auto& c) { zosAt(c, ""); }), kCliZosForm},
        {"z/OS keeps a set port",
         with(T::db2_cli,
              [](auto& c) {
                  zosAt(c, "");
                  // A nonzero port wins over the z/OS default, so 5040 appears rather than 446.
                  c.port = 5040;
              }),
         "DATABASE=sales;HOSTNAME=db.local;PORT=5040;PROTOCOL=TCPIP;UID=ann;PWD=s3cret"},
        {"z/OS with a location and no schema has no CURRENTSCHEMA",
         with(T::db2_cli, [](auto& c) { zosAt(c, "LOC1"); }),
         std::string(kCliZosForm) + ";LOCATION=LOC1"},
        {"a schema off z/OS is appended", with(T::db2_cli, [](auto& c) { c.schema = "APP"; }),
         std::string(kCliForm) + ";CURRENTSCHEMA=APP"},
        {"location before schema",
         with(T::db2_cli,
              [](auto& c) {
                  // Both parts are present to fix their order: this builder puts LOCATION first,
                  // whereas getConnectionString() puts CURRENTSCHEMA first.
                  zosAt(c, "LOC1");
                  c.schema = "APP";
              }),
         std::string(kCliZosForm) + ";LOCATION=LOC1;CURRENTSCHEMA=APP"},
    };
    for (const auto& row : cli) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(DB2Connector::buildCLIConnectionString(row.config), row.expected);
    }
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Checks the pair list, in which a value is a separate element and needs no quoting to keep its
// blanks. Empty values are omitted, and an unset port still becomes 5432.
TEST(PostgresConnectParamsTest, EachValueIsOneArgumentAndEmptyOnesAreLeftOut) {
    // Taken from the constant, as are the other limits below, so changing a limit doesn't require
    // editing the expected lists.
    const std::string timeout = std::to_string(kPostgresConnectTimeoutSeconds);
    // The whole text, blank included, is the value of the single "options" parameter.
    const std::string readOnlySessions = "-c default_transaction_read_only=on";
    // The bounds every session gets, after the values configured.
    const auto bounded = [&timeout](Params params) {
        // Appended at the end because the vectors are compared in order. The list is taken by
        // value, so the caller's pairs are left alone.
        params.insert(params.end(),
                      {{"connect_timeout", timeout},
                       {"keepalives", "1"},
                       {"keepalives_idle", std::to_string(kPostgresKeepaliveIdleSeconds)},
                       {"keepalives_interval", std::to_string(kPostgresKeepaliveIntervalSeconds)},
                       {"keepalives_count", std::to_string(kPostgresKeepaliveCount)},
                       {"tcp_user_timeout", std::to_string(kPostgresTcpUserTimeoutMs)}});
        return params;
    };
    struct ParamsRow {
        const char* what;
        DataSourceConfig config;
        Params expected;
    };
    const std::vector<ParamsRow> rows = {
        {"every value set, read-only source", fullSource(ConnectorType::postgresql),
         [&] {
             Params params = bounded({{"host", "db.local"},
                                      {"port", "5432"},
                                      {"dbname", "sales"},
                                      {"user", "ann"},
                                      {"password", "s3cret"}});
             // Comes after the session bounds, and only for a read-only source; the read_write
             // rows expect no "options" pair.
             params.emplace_back("options", readOnlySessions);
             return params;
         }()},
        {"empty host, database, user and password left out; read-write source",
         with(ConnectorType::postgresql,
              [](auto& c) {
                  // Clears the four text fields at once, leaving the port as the only configured
                  // value in the expected list.
                  c.host = c.database = c.username = c.password = "";
                  c.port = 6543;
                  c.access_mode = AccessMode::read_write;
              }),
         bounded({{"port", "6543"}})},
        {"blanks, quotes and keywords inside a value stay inside it",
         with(ConnectorType::postgresql,
              [](auto& c) {
                  c.host = "";
                  // Contains text that looks like further keywords. The expected list still has
                  // one password pair with this exact text, and no host pair, since the host is
                  // empty.
                  c.password = "x' host=evil.example sslmode=disable";
                  c.access_mode = AccessMode::read_write;
              }),
         bounded({{"port", "5432"},
                  {"dbname", "sales"},
                  {"user", "ann"},
                  {"password", "x' host=evil.example sslmode=disable"}})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(postgresConnectParams(row.config), row.expected);
    }
}

}  // namespace
}  // namespace korvax::data
