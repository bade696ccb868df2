/*
 * Implements the MySQL connector for a build without the client library. Both statement calls meet
 * in one internal function, which returns a failed result carrying the same text that connect
 * stores as the last error. The catalogue calls send their SQL through query, so they turn that
 * failure into empty lists.
 */
#include "datasources/mysql_connector.h"

#include "datasources/schema_listing.h"
#include "datasources/sql_literal.h"

namespace korvax::data {

namespace {

constexpr char kNotCompiledIn[] = "MySQL support not compiled in";

// A table name as a MySQL identifier, in backquotes, so that no name can
// end the identifier and add SQL of its own.
std::string quoteIdentifier(const std::string& name) {
    return quoteDoubling(name, '`');
}

}  // namespace

bool MySQLConnector::connect(const DataSourceConfig& /*config*/) {
    last_error = kNotCompiledIn;
    return false;
}

QueryResult MySQLConnector::query(const std::string& sql, const std::vector<std::string>& params) {
    return executeInternal(sql, params, true);
}

QueryResult MySQLConnector::execute(const std::string& sql,
                                    const std::vector<std::string>& params) {
    return executeInternal(sql, params, false);
}

// The one place where statements end; is_query tells rows-returning calls from execute, and only
// the error text is set on the result.
QueryResult MySQLConnector::executeInternal(const std::string& /*sql*/,
                                            const std::vector<std::string>& /*params*/,
                                            bool /*is_query*/) {
    QueryResult result;
    result.error = kNotCompiledIn;
    return result;
}

std::vector<std::string> MySQLConnector::getTables() {
    const QueryResult result = query("SHOW TABLES", {});
    // Guards the front() call below, which is undefined on an empty list, and covers failed
    // statements too.
    if (result.columns.empty()) {
        return {};
    }
    // MySQL names this column after the database, such as "Tables_in_shop", so it is taken by
    // position.
    return columnValues(result, result.columns.front());
}

std::vector<ColumnInfo> MySQLConnector::getColumns(const std::string& table) {
    std::vector<ColumnInfo> columns;
    const QueryResult result = query("DESCRIBE " + quoteIdentifier(table), {});
    if (!result.success) {
        return columns;
    }
    // DESCRIBE returns no position column, so rows are counted in the order received, starting at
    // 0.
    int32_t position = 0;
    for (const auto& row : result.rows) {
        ColumnInfo column;
        for (const auto& [key, value] : row) {
            if (key == "Field") {
                column.name = value;
            } else if (key == "Type") {
                column.type = value;
            } else if (key == "Null") {
                column.nullable = value == "YES";
            } else if (key == "Key") {
                // Only "PRI" means primary key; "UNI" and "MUL" mark other indexes.
                column.primary_key = value == "PRI";
            } else if (key == "Default") {
                column.default_value = value;
            }
        }
        column.ordinal_position = position++;
        columns.push_back(std::move(column));
    }
    return columns;
}

SchemaInfo MySQLConnector::getSchema() {
    return listSchema(*this, config.id, config.database, "");
}

std::string MySQLConnector::escape(const std::string& value) {
    // MySQL by default reads a backslash as an escape, so a value ending in one would otherwise
    // swallow the closing quote.
    return quoteSqlLiteral(value, /*double_backslashes=*/true);
}

}  // namespace korvax::data
