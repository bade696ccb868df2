#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datasources/data_connector.h"
#include "datasources/data_source_config.h"
#include "datasources/sqlite_like.h"

struct sqlite3;
struct sqlite3_context;
struct sqlite3_value;

namespace korvax::data {

// A DataConnector over one SQLite database: the file named by the source's
// `path`, or a private in-memory database when the path is empty (the
// connectors of one pool then share no tables). A read-only source opens
// its file read-only, so writes fail in the library and a missing file is
// not created, and it runs no statement that writes anywhere (VACUUM INTO a
// new file, TEMP tables). Every connection holds SQLite's defences for
// untrusted SQL (applySqliteDefences, limits on a statement's length and
// depth, no function that takes or hands out memory addresses, not even
// from a view or trigger stored in the file), whoever borrows it; the
// file's own schema (constraints, views, triggers, indexes) runs as the
// operator made it. No source may ATTACH or DETACH a database: an
// attachment would reach any file the daemon can read (or create one, on
// a read-write source) and stay on the pooled connection for later
// borrowers. Used by one thread at a time, like every connector; only
// interrupt may come from another thread.
//
// A read-only borrower (setReadOnly) of a read-write source gets the
// guards of a read-only source on the same handle: a statement that would
// write is refused before it runs, and the connection's query_only setting
// stops any write in the library as well. While the mode holds no PRAGMA
// may change a setting (query_only among them), and a text holds one
// statement, so none can lift the mode first.
//
// A borrower through an API key (setBorrowedByKey) may not run PRAGMA
// database_list, in any form: it shows the file's path on the host. No
// borrower, the operator included, fires a trigger that reads it
// (pragma_database_list): what such a one writes reaches keys. The operator
// reads it in views and WITH clauses, except in a statement that writes, where
// a read inside a trigger cannot be told from one inside a view; whether a
// statement writes is its own (INSERT, UPDATE, DELETE), not the library's
// writes of the schema it asks about while preparing it. The
// SQL functions changes() and total_changes() count from the start of the
// borrow (connect or resetSession), not over the connection's life, so no
// borrower learns how many rows the one before changed. EXPLAIN answers an
// instruction's operand that points at a virtual table as "vtab", without the
// address of the table in the daemon's memory the library shows.
//
// LIKE and GLOB are the connector's own (SqliteLikeFunctions), which end a
// comparison once the statement is to stop (interrupt, cancelStatement, its
// time-out, its request's libraries stopped); after a PRAGMA
// case_sensitive_like, which puts SQLite's own back, they are put back
// before anything else runs on the connection.
//
// The statements the connector runs itself (validation, catalogue,
// transaction control) go through its own query/execute and count in the
// statistics like a caller's; only the rollback of endOpenTransaction, run
// when the pool takes the connector back, counts nowhere.
class SQLiteConnector : public DataConnector {
  public:
    SQLiteConnector() = default;
    // Rolls back an open transaction, then closes the database.
    ~SQLiteConnector() override;

    SQLiteConnector(const SQLiteConnector&) = delete;
    SQLiteConnector& operator=(const SQLiteConnector&) = delete;

    ConnectorType getType() const override { return ConnectorType::sqlite; }
    std::string getName() const override { return "SQLite"; }

    bool connect(const DataSourceConfig& config) override;
    void disconnect() override;
    bool isConnected() const override { return db != nullptr; }
    bool validate() override;

    // Runs exactly one statement; a text holding more than one statement, or
    // a text or parameter holding a NUL byte, is refused whole, so nothing is
    // silently left unrun or cut short.
    QueryResult query(const std::string& sql, const std::vector<std::string>& params) override;
    QueryResult execute(const std::string& sql, const std::vector<std::string>& params) override;

    SchemaInfo getSchema() override;
    std::vector<std::string> getTables() override;
    std::vector<ColumnInfo> getColumns(const std::string& table) override;

    std::string escape(const std::string& value) override;

    bool beginTransaction() override;
    bool commit() override;
    bool rollback() override;
    bool endOpenTransaction() override;
    bool inOpenTransaction() const override;
    // Drops the temporary triggers, views and tables (and their indexes) a
    // borrower left (the temp database, in memory, gives back their pages),
    // and, when a borrower changed a setting of the
    // connection (a PRAGMA with a value), sets each back to its value at
    // connect; the database's own tables, an in-memory one's included, keep
    // their rows. The last row id and the change counters start again from
    // nothing. False inside a transaction, or when an object stays or a
    // setting cannot be set back.
    bool resetSession() override;

    std::string getLastError() const override { return last_error; }

    bool setReadOnly(bool read_only) override;

    void interrupt() override { interrupted_ = true; }
    // Stops the statement in progress at its next progress step.
    void cancelStatement() override { cancelled_ = true; }

  private:
    // The library calls it every few virtual-machine steps; a non-zero
    // answer stops the statement with SQLITE_INTERRUPT.
    static int onProgress(void* self);
    // Whether the statement in progress is to stop: interrupted, cancelled, or past its deadline
    // (noted in timed_out_). Asked by the progress handler and by LIKE and GLOB as they compare.
    static bool statementToStop(void* self);
    // Puts the connector's LIKE and GLOB (like_functions_) back in place after a PRAGMA
    // case_sensitive_like put SQLite's own like there, LIKE case-sensitive as `case_sensitive`
    // says or, without it, as the pragma made SQLite's; true when they are in place.
    bool restoreLikeFunctions(std::optional<bool> case_sensitive = std::nullopt);
    // The library asks it before a statement is prepared; refuses ATTACH
    // and DETACH, the functions no user may call (refusedSqliteFunction),
    // a temp_store or temp.auto_vacuum setting, for a read-only borrower, a PRAGMA that
    // changes a setting, for a key's borrower (setBorrowedByKey), PRAGMA database_list, and for
    // every borrower, pragma_database_list read inside a trigger (inside a view or WITH clause
    // of a statement that writes; of any statement for a key's borrower).
    static int onAuthorize(void* self, int action, const char*, const char*, const char*,
                           const char*);
    // The SQL functions changes() and total_changes() of the connection, in place of the
    // library's: counted from total_changes_at_borrow_.
    static void onChanges(sqlite3_context* context, int, sqlite3_value**);
    static void onTotalChanges(sqlite3_context* context, int, sqlite3_value**);
    // Rows changed on the connection of `context` since total_changes_at_borrow_.
    static long long changesSinceBorrow(sqlite3_context* context);

    // Behind both query and execute; `is_query` tells them apart and
    // changes nothing.
    QueryResult executeInternal(const std::string& sql, const std::vector<std::string>& params,
                                bool is_query);
    // One statement of a caller's, run on the connection as it is.
    QueryResult runStatement(const std::string& sql, const std::vector<std::string>& params);
    void closeDatabase();
    // Drops every object of the temp schema; true when none is left.
    bool dropTemporaryObjects();
    // When a borrower changed a setting, sets each of opened_settings_ back; false when one
    // cannot be.
    bool restoreSettings();

    // Of the last connect, successful or not: only what is read later, never the whole
    // configuration, whose free-form members a client may make megabytes long (a pool holds
    // many connectors).
    std::string source_id;
    AccessMode access_mode = AccessMode::read_only;
    sqlite3* db = nullptr;        // owned; null when not connected
    bool in_transaction = false;  // set by beginTransaction, cleared by commit/rollback

    // Set by interrupt (any thread); read by the progress handler.
    std::atomic<bool> interrupted_{false};
    // Set by cancelStatement (any thread), cleared when a statement starts; read by the progress
    // handler.
    std::atomic<bool> cancelled_{false};
    // When the statement in progress must stop; the epoch when unbounded.
    std::chrono::steady_clock::time_point deadline_{};
    bool timed_out_ = false;           // the progress handler stopped a statement at its deadline
    bool refused_attachment_ = false;  // the authorizer refused ATTACH or DETACH
    bool refused_setting_ = false;     // the authorizer refused a PRAGMA setting
    bool refused_process_setting_ = false;      // ... a PRAGMA setting of the whole process
    bool refused_temporary_storage_ = false;    // ... a temp_store or temp.auto_vacuum setting
    bool refused_file_list_ = false;            // ... PRAGMA database_list to a key's borrower
    bool refused_file_list_in_schema_ = false;  // ... pragma_database_list in a trigger
    // The statement being prepared writes (INSERT, UPDATE, DELETE): triggers may fire in it.
    bool writing_statement_ = false;
    // The library's count of rows changed on the connection when the borrow began.
    long long total_changes_at_borrow_ = 0;
    // A borrower's PRAGMA gave a setting a value since the last resetSession.
    bool settings_changed_ = false;
    // Each setting resetSession restores (kConnectionSettings, kDatabaseSettings), with its value
    // just after connect.
    std::vector<std::pair<std::string, std::string>> opened_settings_;
    // The function the authorizer refused (an entry of kRefusedSqliteFunctions), or null.
    const char* refused_function_ = nullptr;
    // LIKE and GLOB of users' SQL, which end a call once its statement is to stop.
    SqliteLikeFunctions like_functions_{{&SQLiteConnector::statementToStop, this}};
    // The authorizer let a PRAGMA case_sensitive_like through, which put SQLite's own like on the
    // connection in place of like_functions_' (cleared once they are back).
    bool like_displaced_ = false;
};

}  // namespace korvax::data
