#include "datasources/sqlite_connector.h"

#include "common/resource_shortage.h"
#include "datasources/sql_literal.h"
#include "datasources/sql_text.h"
#include "datasources/transaction_control.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>

namespace korvax::data {

namespace {

constexpr char kNotConnected[] = "Not connected";
constexpr char kMultipleStatements[] = "Multiple statements are not supported";
constexpr char kNoStatement[] = "No SQL statement given";
constexpr char kInMemoryDatabase[] = ":memory:";
constexpr char kValidationQuery[] = "SELECT 1";
constexpr char kAttachRefused[] = "ATTACH and DETACH are not allowed on a data source";
// Virtual-machine steps between two calls of the progress handler: often
// enough to stop within milliseconds, rare enough to cost nothing.
constexpr int kProgressSteps = 1000;
// Set on the connection while a read-only borrower holds it: no database file is written.
constexpr char kQueryOnlyOn[] = "PRAGMA query_only = 1";
constexpr char kQueryOnlyOff[] = "PRAGMA query_only = 0";
// The pragmas that take an argument only to name what they describe. Any other pragma given
// a value changes a setting: of the file (user_version, journal_mode), which the library may
// write without a write transaction, or of the connection (query_only, foreign_keys), which
// the next borrower would inherit. A read-only borrower may give a value to these alone.
constexpr const char* kDescribingPragmas[] = {
    "foreign_key_list", "index_info",  "index_list",      "index_xinfo",      "table_info",
    "table_xinfo",      "quick_check", "integrity_check", "foreign_key_check"};
constexpr char kSettingRefused[] = "A read-only request cannot change a PRAGMA setting";
constexpr char kTablesQuery[] =
    "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'";

// Finalizes a prepared statement when the scope ends, whatever the path.
class StatementCloser {
  public:
    explicit StatementCloser(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~StatementCloser() { sqlite3_finalize(stmt_); }
    StatementCloser(const StatementCloser&) = delete;
    StatementCloser& operator=(const StatementCloser&) = delete;

  private:
    sqlite3_stmt* stmt_;
};

// Whether `tail` (what follows the first statement of a text) holds
// another statement. White space and comments do not count; text that does
// not even prepare does, since it is more than the caller's one statement.
bool holdsAnotherStatement(sqlite3* db, const char* tail) {
    if (tail == nullptr || *tail == '\0') {
        return false;
    }
    sqlite3_stmt* next = nullptr;
    const int rc = sqlite3_prepare_v2(db, tail, -1, &next, nullptr);
    StatementCloser closer(next);
    return rc != SQLITE_OK || next != nullptr;
}

}  // namespace

SQLiteConnector::~SQLiteConnector() {
    if (db != nullptr && in_transaction) {
        executeInternal("ROLLBACK", {}, false);
        in_transaction = false;
    }
    closeDatabase();
}

void SQLiteConnector::closeDatabase() {
    if (db != nullptr) {
        sqlite3_close_v2(db);
        db = nullptr;
    }
}

bool SQLiteConnector::connect(const DataSourceConfig& new_config) {
    if (db != nullptr) {
        disconnect();
    }
    config = new_config;
    const std::string file = config.path.empty() ? kInMemoryDatabase : config.path;
    const int flags = config.access_mode == AccessMode::read_write
                          ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                          : SQLITE_OPEN_READONLY;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(file.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
        // The library may hand back a handle even on failure; it carries
        // the message and must still be closed.
        last_error = handle != nullptr ? sqlite3_errmsg(handle) : "out of memory";
        // Out of descriptors or memory: the request that asked is answered as such.
        if (handle == nullptr) {
            noteResourceShortage();
        } else {
            noteIfResourceShortage(sqlite3_system_errno(handle));
        }
        sqlite3_close_v2(handle);
        return false;
    }
    db = handle;
    interrupted_ = false;
    // Both guards: the limit alone answers with a confusing "too many
    // attached databases - max 0", the authorizer with a message of ours.
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_set_authorizer(db, &SQLiteConnector::onAuthorize, this);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_progress_handler(db, kProgressSteps, &SQLiteConnector::onProgress, this);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    return true;
}

int SQLiteConnector::onProgress(void* self) {
    auto* connector = static_cast<SQLiteConnector*>(self);
    if (connector->interrupted_ || connector->cancelled_) {
        return 1;
    }
    if (connector->deadline_ != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() >= connector->deadline_) {
        connector->timed_out_ = true;
        return 1;
    }
    return 0;
}

int SQLiteConnector::onAuthorize(void* self, int action, const char* first, const char* argument,
                                 const char*, const char*) {
    auto* connector = static_cast<SQLiteConnector*>(self);
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH) {
        connector->refused_attachment_ = true;
        return SQLITE_DENY;
    }
    // A pragma comes with its name as the caller spelled it and its argument, if any.
    if (action == SQLITE_PRAGMA && connector->read_only_borrower && first != nullptr &&
        argument != nullptr) {
        for (const char* describing : kDescribingPragmas) {
            if (sqlite3_stricmp(first, describing) == 0) {
                return SQLITE_OK;
            }
        }
        connector->refused_setting_ = true;
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

bool SQLiteConnector::setReadOnly(bool read_only) {
    if (db == nullptr) {
        read_only_borrower = read_only;
        return true;
    }
    // The connector's own pragma runs while the authorizer lets it: before the mode is set,
    // after it is lifted.
    if (read_only) {
        const bool set = sqlite3_exec(db, kQueryOnlyOn, nullptr, nullptr, nullptr) == SQLITE_OK;
        read_only_borrower = true;
        return set;
    }
    read_only_borrower = false;
    return sqlite3_exec(db, kQueryOnlyOff, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void SQLiteConnector::disconnect() {
    if (db == nullptr) {
        return;
    }
    if (in_transaction) {
        rollback();
    }
    closeDatabase();
}

bool SQLiteConnector::validate() {
    if (db == nullptr) {
        return false;
    }
    return query(kValidationQuery, {}).success;
}

QueryResult SQLiteConnector::query(const std::string& sql, const std::vector<std::string>& params) {
    return executeInternal(sql, params, true);
}

QueryResult SQLiteConnector::execute(const std::string& sql,
                                     const std::vector<std::string>& params) {
    return executeInternal(sql, params, false);
}

QueryResult SQLiteConnector::executeInternal(const std::string& sql,
                                             const std::vector<std::string>& params,
                                             bool /*is_query*/) {
    QueryResult result;
    const auto started = std::chrono::steady_clock::now();
    const auto fail = [&](const std::string& message) {
        result.error = message;
        last_error = message;
        ++queries_failed;
        return result;
    };

    if (db == nullptr) {
        result.error = kNotConnected;
        ++queries_failed;
        return result;
    }

    if (holdsNulByte(sql, params)) {
        return fail(kNulInSqlText);
    }

    if (interrupted_) {
        return fail(kInterruptedStatement);
    }
    timed_out_ = false;
    refused_attachment_ = false;
    refused_setting_ = false;
    cancelled_ = false;
    deadline_ = statement_timeout_ms > 0 ? started + std::chrono::milliseconds(statement_timeout_ms)
                                         : std::chrono::steady_clock::time_point{};
    // Why the library stopped a statement, in words a caller can act on.
    const auto library_error = [&]() -> std::string {
        if (refused_attachment_) {
            return kAttachRefused;
        }
        if (refused_setting_) {
            return kSettingRefused;
        }
        if (sqlite3_errcode(db) == SQLITE_INTERRUPT) {
            if (interrupted_) {
                return kInterruptedStatement;
            }
            if (cancelled_) {
                return kClientGoneError;
            }
            if (timed_out_) {
                return "Query timed out after " + std::to_string(statement_timeout_ms) + " ms";
            }
        }
        return sqlite3_errmsg(db);
    };

    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, &tail) != SQLITE_OK) {
        StatementCloser closer(stmt);
        return fail(library_error());
    }
    StatementCloser closer(stmt);
    if (stmt == nullptr) {
        return fail(kNoStatement);
    }
    if (holdsAnotherStatement(db, tail)) {
        return fail(kMultipleStatements);
    }
    // A file opened read-only still lets a few writing statements through:
    // VACUUM INTO writes a new file wherever the daemon may write, and TEMP
    // tables change the connection. A read-only source, and a read-only
    // borrower of any source, runs only statements that change nothing,
    // refused with the library's own read-only message.
    if ((config.access_mode != AccessMode::read_write || read_only_borrower) &&
        !sqlite3_stmt_readonly(stmt)) {
        return fail(sqlite3_errstr(SQLITE_READONLY));
    }

    for (size_t i = 0; i < params.size(); ++i) {
        if (sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(), -1,
                              SQLITE_TRANSIENT) != SQLITE_OK) {
            return fail(sqlite3_errmsg(db));
        }
    }

    const int column_count = sqlite3_column_count(stmt);
    for (int c = 0; c < column_count; ++c) {
        const char* name = sqlite3_column_name(stmt, c);
        result.columns.emplace_back(name != nullptr ? name : "");
    }

    // Rows changed by this statement alone: sqlite3_changes keeps the count
    // of the last statement that changed any, so one that changes none
    // (a SELECT, a DELETE that matches nothing) would report an older count.
    const int changes_before = sqlite3_total_changes(db);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::map<std::string, std::string> row;
        for (int c = 0; c < column_count; ++c) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            // A later column of the same name replaces an earlier one.
            row[result.columns[c]] = text != nullptr ? text : "";
        }
        if (!keepRow(result, std::move(row))) {
            return fail(kRowsRefused);
        }
    }
    if (rc != SQLITE_DONE) {
        return fail(library_error());
    }

    result.affected_rows = sqlite3_total_changes(db) != changes_before ? sqlite3_changes(db) : 0;
    result.last_insert_id = sqlite3_last_insert_rowid(db);
    result.success = true;
    result.execution_time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count();
    ++queries_executed;
    return result;
}

std::vector<std::string> SQLiteConnector::getTables() {
    std::vector<std::string> tables;
    const QueryResult result = query(kTablesQuery, {});
    if (!result.success) {
        return tables;
    }
    for (const auto& row : result.rows) {
        const auto it = row.find("name");
        if (it != row.end()) {
            tables.push_back(it->second);
        }
    }
    return tables;
}

std::vector<ColumnInfo> SQLiteConnector::getColumns(const std::string& table) {
    std::vector<ColumnInfo> columns;
    const QueryResult result = query("PRAGMA table_info(" + escape(table) + ")", {});
    if (!result.success) {
        return columns;
    }
    for (const auto& row : result.rows) {
        ColumnInfo column;
        for (const auto& [key, value] : row) {
            if (key == "name") {
                column.name = value;
            } else if (key == "type") {
                column.type = value;
            } else if (key == "notnull") {
                column.nullable = value == "0";
            } else if (key == "pk") {
                column.primary_key = value != "0";
            } else if (key == "dflt_value") {
                column.default_value = value;
            } else if (key == "cid") {
                column.ordinal_position =
                    static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
            }
        }
        columns.push_back(std::move(column));
    }
    return columns;
}

SchemaInfo SQLiteConnector::getSchema() {
    SchemaInfo schema;
    schema.source_id = config.id;
    for (const std::string& name : getTables()) {
        TableInfo table;
        table.name = name;
        table.type = "TABLE";
        table.columns = getColumns(name);
        schema.tables.push_back(std::move(table));
    }
    return schema;
}

std::string SQLiteConnector::escape(const std::string& value) {
    return quoteSqlLiteral(value);
}

bool SQLiteConnector::endOpenTransaction() {
    if (db == nullptr) {
        return true;
    }
    // The library knows whether a transaction is open, whoever began it.
    if (sqlite3_get_autocommit(db) == 0) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    in_transaction = false;
    return sqlite3_get_autocommit(db) != 0;
}

bool SQLiteConnector::beginTransaction() {
    return beginTransactionWith(*this, db != nullptr, in_transaction, "BEGIN TRANSACTION");
}

bool SQLiteConnector::commit() {
    return commitTransaction(*this, db != nullptr, in_transaction);
}

bool SQLiteConnector::rollback() {
    return rollbackTransaction(*this, db != nullptr, in_transaction);
}

}  // namespace korvax::data
