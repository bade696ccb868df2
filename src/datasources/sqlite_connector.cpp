#include "datasources/sqlite_connector.h"

#include "common/memory_account.h"
#include "common/memory_throw_suspended.h"
#include "common/resource_shortage.h"
#include "common/sqlite_defences.h"
#include "datasources/sql_literal.h"
#include "datasources/sql_text.h"
#include "datasources/sqlite_printf.h"
#include "datasources/sqlite_text_functions.h"
#include "datasources/transaction_control.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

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
// The list is every such pragma of the library; its table-valued forms (pragma_table_list('t'))
// reach the authorizer the same way.
constexpr const char* kDescribingPragmas[] = {
    "foreign_key_list", "index_info", "index_list",  "index_xinfo",     "table_info",
    "table_xinfo",      "table_list", "quick_check", "integrity_check", "foreign_key_check"};
constexpr char kSettingRefused[] = "A read-only request cannot change a PRAGMA setting";
// Settings that reach beyond the connection to every SQLite database of the process: no request
// may change them, as no reset of one connection could take them back.
constexpr const char* kProcessPragmas[] = {"soft_heap_limit", "hard_heap_limit",
                                           "temp_store_directory", "data_store_directory"};
constexpr char kProcessSettingRefused[] =
    "A request cannot change a PRAGMA setting of the whole process";
// A statement's temporary storage (sorts, materialised subqueries, TEMP tables) is kept in memory,
// where it counts against the request's memory budget as the statement's other memory does and
// is gone when the statement (or, for TEMP tables, the borrow) ends: in files it would take disk
// beyond any budget. The temp database gives back the pages of what is dropped from it (an
// in-memory database would keep them for its next objects, beyond the borrower's request). Set
// at connect; no borrower may change either.
constexpr char kTemporaryStorageInMemory[] = "PRAGMA temp_store = MEMORY";
// Reads the main file's schema first: on a file that cannot be read (yet) it fails, and the
// connection is kept all the same, as every statement on it fails too; only the pages of TEMP
// tables dropped are then kept for the connection's next ones.
constexpr char kTemporaryPagesGivenBack[] = "PRAGMA temp.auto_vacuum = FULL";
constexpr char kTempStorePragma[] = "temp_store";
constexpr char kAutoVacuumPragma[] = "auto_vacuum";
constexpr char kTemporarySchema[] = "temp";
constexpr char kTemporaryStorageRefused[] =
    "A request cannot change how SQLite keeps temporary storage (PRAGMA temp_store, "
    "temp.auto_vacuum): it is kept in memory, within the request's memory budget";
// The settings of the connection, not of the file, that a borrower may change and resetSession
// sets back to their values at connect: first those of the whole connection, then those of each
// of its databases (named with each of kSettingSchemas; locking_mode unnamed is the connection's
// default for them, set before theirs). What a pragma changes in the file
// (user_version, application_id, auto_vacuum, page_size) is the borrower's write and stays.
constexpr const char* kConnectionSettings[] = {"analysis_limit",
                                               "automatic_index",
                                               "busy_timeout",
                                               "cell_size_check",
                                               "checkpoint_fullfsync",
                                               "count_changes",
                                               "defer_foreign_keys",
                                               "empty_result_callbacks",
                                               "foreign_keys",
                                               "full_column_names",
                                               "fullfsync",
                                               "ignore_check_constraints",
                                               "legacy_alter_table",
                                               "locking_mode",
                                               "query_only",
                                               "read_uncommitted",
                                               "recursive_triggers",
                                               "reverse_unordered_selects",
                                               "short_column_names",
                                               "temp_store",
                                               "threads",
                                               "trusted_schema",
                                               "wal_autocheckpoint",
                                               "writable_schema"};
constexpr const char* kDatabaseSettings[] = {
    "cache_size", "cache_spill",   "journal_size_limit", "locking_mode", "max_page_count",
    "mmap_size",  "secure_delete", "synchronous",        "journal_mode"};
constexpr const char* kSettingSchemas[] = {"main", "temp"};
// The journal mode kept in the file itself: a change to or from it is the borrower's write.
constexpr char kFileJournalMode[] = "wal";
constexpr char kJournalModeSuffix[] = ".journal_mode";
// Cannot be read back; the connector never sets it, so at connect it was off.
constexpr char kCaseSensitiveLikeOff[] = "PRAGMA case_sensitive_like = 0";
// Given a value, puts SQLite's own like functions on the connection.
constexpr char kCaseSensitiveLikePragma[] = "case_sensitive_like";
// The temporary objects a borrower may leave, each with the statement that drops it: triggers
// first (one may sit on a main table), then views, then tables, virtual ones before the shadow
// tables their drop takes with them (indexes go with their tables).
constexpr char kTemporaryObjects[] =
    "SELECT CASE type WHEN 'trigger' THEN 'TRIGGER' WHEN 'view' THEN 'VIEW' ELSE 'TABLE' END, "
    "name FROM temp.sqlite_master WHERE type IN ('trigger', 'view', 'table') "
    "ORDER BY CASE type WHEN 'trigger' THEN 0 WHEN 'view' THEN 1 ELSE 2 END, "
    "sql LIKE 'CREATE VIRTUAL TABLE%' DESC";
// Whether the temp schema holds anything: the one statement of a reset that finds it empty.
constexpr char kAnyTemporaryObject[] = "SELECT 1 FROM temp.sqlite_master LIMIT 1";
// Passes over the temporary objects before a connector that still holds some is given up.
constexpr int kTemporaryDropPasses = 3;
// Followed by the function's name.
constexpr char kFunctionRefused[] =
    "SQL function not allowed on a data source (it takes or hands out memory addresses, or "
    "loads code): ";
constexpr char kDefencesNotHeld[] = "SQLite did not take its defences for untrusted SQL";
// The pragma that lists the connection's databases with their files: the path of the source's
// file is where the daemon keeps it on its host, the operator's to know, not a key's.
constexpr char kFileListPragma[] = "database_list";
constexpr char kFileListRefused[] =
    "PRAGMA database_list is not allowed with an API key: it shows where the data source's file "
    "is";
// Its table-valued form, which a view or trigger may read: whoever fires the trigger (the
// operator included) hands the path to whoever reads what it writes, a key among them. The
// library names the view or trigger (or a WITH clause's table, which it cannot tell from a
// view) with each column read inside one.
constexpr char kFileListTable[] = "pragma_database_list";
constexpr char kFileListInSchemaRefused[] =
    "pragma_database_list is not allowed in a trigger, nor in a view or WITH clause read by a "
    "statement that writes: it shows where the data source's file is";
// The library's table of each database's schema, under each of its names: no trigger fires on a
// write to it, which the library asks about for writes of its own too (the first time a
// table-valued pragma is used on a connection, as it makes the pragma's table).
constexpr const char* kSchemaTables[] = {"sqlite_master", "sqlite_schema", "sqlite_temp_master",
                                         "sqlite_temp_schema"};

// EXPLAIN's columns: an instruction's name and its fourth operand. The library shows the operand
// of an instruction on a virtual table (VOpen, VBegin, VUpdate, ...) as kVirtualTableOperand and
// the address of the table's object in the daemon's memory, which no answer carries (it would
// tell anyone who then found a memory fault where to aim): the operand is answered as
// kVirtualTableShown. Every other operand the library shows is a name, a number or the
// statement's own text.
constexpr char kExplainOpcodeColumn[] = "opcode";
constexpr char kExplainOperandColumn[] = "p4";
constexpr char kVirtualTableOpcodePrefix = 'V';
constexpr char kVirtualTableOperand[] = "vtab:";
constexpr char kVirtualTableShown[] = "vtab";

// Bounds on what one statement of a user may make the library parse, build or hold, each well
// above what an ordinary query needs and far below the library's own defaults.
// The statement's text: as long as the largest request body that can carry it.
constexpr int kMaxStatementBytes = 4 * 1024 * 1024;
// One text or blob value, read or made (zeroblob, replace, group_concat).
constexpr int kMaxValueBytes = 64 * 1024 * 1024;
// Nesting of an expression's tree (operators, parentheses, nested calls).
constexpr int kMaxExpressionDepth = 100;
// SELECTs joined by UNION, INTERSECT or EXCEPT in one statement.
constexpr int kMaxCompoundSelects = 100;
// Instructions of the program one statement compiles to.
constexpr int kMaxProgramInstructions = 4 * 1000 * 1000;
// The pattern of one LIKE or GLOB.
constexpr int kMaxLikePatternBytes = 1000;
// Triggers firing one another in a chain.
constexpr int kMaxTriggerDepth = 100;
struct Limit {
    int id;
    int value;
};
constexpr Limit kUntrustedSqlLimits[] = {
    // Both guards against attachments: the limit alone answers with a confusing "too many
    // attached databases - max 0", the authorizer with a message of ours.
    {SQLITE_LIMIT_ATTACHED, 0},
    {SQLITE_LIMIT_SQL_LENGTH, kMaxStatementBytes},
    {SQLITE_LIMIT_LENGTH, kMaxValueBytes},
    {SQLITE_LIMIT_EXPR_DEPTH, kMaxExpressionDepth},
    {SQLITE_LIMIT_COMPOUND_SELECT, kMaxCompoundSelects},
    {SQLITE_LIMIT_VDBE_OP, kMaxProgramInstructions},
    {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kMaxLikePatternBytes},
    {SQLITE_LIMIT_TRIGGER_DEPTH, kMaxTriggerDepth},
    // A statement runs on the borrower's thread alone.
    {SQLITE_LIMIT_WORKER_THREADS, 0},
};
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

// Whether `name` is one of `names`, in any case.
template <size_t N>
bool namedIn(const char* name, const char* const (&names)[N]) {
    for (const char* candidate : names) {
        if (sqlite3_stricmp(name, candidate) == 0) {
            return true;
        }
    }
    return false;
}

// An EXPLAIN row's fourth operand `operand` of the instruction `opcode`, without the address the
// library shows for a virtual table's.
void hideVirtualTableAddress(const std::string& opcode, std::string& operand) {
    if (!opcode.empty() && opcode.front() == kVirtualTableOpcodePrefix &&
        operand.compare(0, std::strlen(kVirtualTableOperand), kVirtualTableOperand) == 0) {
        operand = kVirtualTableShown;
    }
}

// The rows `sql` answers, each with every column as text, or nothing when it fails.
std::optional<std::vector<std::vector<std::string>>> readRows(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::nullopt;
    }
    StatementCloser closer(stmt);
    std::vector<std::vector<std::string>> rows;
    const int columns = sqlite3_column_count(stmt);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<std::string>& row = rows.emplace_back();
        for (int c = 0; c < columns; ++c) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            row.emplace_back(text != nullptr ? text : "");
        }
    }
    if (rc != SQLITE_DONE) {
        return std::nullopt;
    }
    return rows;
}

// The value a setting pragma (`name`, maybe schema-qualified) reads, or nothing when it reads
// none.
std::optional<std::string> readSetting(sqlite3* db, const std::string& name) {
    const auto rows = readRows(db, "PRAGMA " + name);
    if (!rows || rows->empty() || rows->front().empty()) {
        return std::nullopt;
    }
    return rows->front().front();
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
    source_id = new_config.id;
    access_mode = new_config.access_mode;
    const std::string file = new_config.path.empty() ? kInMemoryDatabase : new_config.path;
    const int flags = access_mode == AccessMode::read_write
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
    // Every user's SQL is untrusted, keyless requests' included: the defences hold for the
    // connection's whole life, before its first statement. The file is the operator's, and its
    // schema runs as in any other program (JSON functions in constraints and views, triggers
    // that keep full-text indexes); what a user's view or trigger calls meets the authorizer.
    if (!applySqliteDefences(handle, SqliteSchema::kOperators)) {
        last_error = kDefencesNotHeld;
        sqlite3_close_v2(handle);
        return false;
    }
    // Before the authorizer, which refuses them to every statement after.
    if (sqlite3_exec(handle, kTemporaryStorageInMemory, nullptr, nullptr, nullptr) != SQLITE_OK) {
        last_error = sqlite3_errmsg(handle);
        sqlite3_close_v2(handle);
        return false;
    }
    sqlite3_exec(handle, kTemporaryPagesGivenBack, nullptr, nullptr, nullptr);
    db = handle;
    interrupted_ = false;
    for (const Limit& limit : kUntrustedSqlLimits) {
        sqlite3_limit(db, limit.id, limit.value);
    }
    sqlite3_set_authorizer(db, &SQLiteConnector::onAuthorize, this);
    sqlite3_progress_handler(db, kProgressSteps, &SQLiteConnector::onProgress, this);
    // The library's own change counters run over the connection's whole life, so they would show
    // a borrower how many rows the last one changed: these take their place on this connection.
    using Counter = void (*)(sqlite3_context*, int, sqlite3_value**);
    const std::pair<const char*, Counter> counters[] = {
        {"changes", &SQLiteConnector::onChanges},
        {"total_changes", &SQLiteConnector::onTotalChanges},
    };
    for (const auto& [name, counter] : counters) {
        if (sqlite3_create_function_v2(db, name, 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, this, counter,
                                       nullptr, nullptr, nullptr) != SQLITE_OK) {
            last_error = kDefencesNotHeld;
            closeDatabase();
            return false;
        }
    }
    if (!replaceSqlitePrintf(db) || !replaceSlowSqliteTextFunctions(db) ||
        !like_functions_.replaceOn(db)) {
        last_error = kDefencesNotHeld;
        closeDatabase();
        return false;
    }
    like_displaced_ = false;
    total_changes_at_borrow_ = sqlite3_total_changes64(db);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    // What every borrower's session starts from.
    opened_settings_.clear();
    std::vector<std::string> names(std::begin(kConnectionSettings), std::end(kConnectionSettings));
    for (const char* schema : kSettingSchemas) {
        for (const char* setting : kDatabaseSettings) {
            names.push_back(std::string(schema) + "." + setting);
        }
    }
    for (const std::string& name : names) {
        if (const std::optional<std::string> value = readSetting(db, name)) {
            opened_settings_.emplace_back(name, *value);
        }
    }
    settings_changed_ = false;
    return true;
}

bool SQLiteConnector::resetSession() {
    if (db == nullptr) {
        return true;
    }
    // SQLite's allocations are charged to the request that runs them, and the pool resets a
    // connector at the end of its borrower's request, whose share a refused statement may have
    // used up: what a reset allocates is counted but never refused, as it only lets go (refused,
    // it would close a connector that is sound).
    const MemoryThrowSuspended letting_go;
    // Settings first: one of them (query_only) may forbid the drops.
    if (sqlite3_get_autocommit(db) == 0 || !restoreSettings() || !restoreLikeFunctions() ||
        !dropTemporaryObjects()) {
        return false;
    }
    sqlite3_set_last_insert_rowid(db, 0);
    total_changes_at_borrow_ = sqlite3_total_changes64(db);
    return true;
}

long long SQLiteConnector::changesSinceBorrow(sqlite3_context* context) {
    const auto* connector = static_cast<const SQLiteConnector*>(sqlite3_user_data(context));
    return sqlite3_total_changes64(sqlite3_context_db_handle(context)) -
           connector->total_changes_at_borrow_;
}

void SQLiteConnector::onChanges(sqlite3_context* context, int, sqlite3_value**) {
    // The library's count is of the last statement that changed rows, whoever ran it: it is
    // this borrower's once the borrower has changed any.
    sqlite3_result_int64(context, changesSinceBorrow(context) != 0
                                      ? sqlite3_changes64(sqlite3_context_db_handle(context))
                                      : 0);
}

void SQLiteConnector::onTotalChanges(sqlite3_context* context, int, sqlite3_value**) {
    sqlite3_result_int64(context, changesSinceBorrow(context));
}

bool SQLiteConnector::restoreSettings() {
    if (!settings_changed_) {
        return true;
    }
    for (const auto& [name, opened] : opened_settings_) {
        const std::optional<std::string> now = readSetting(db, name);
        if (now == opened) {
            continue;
        }
        const bool journal = name.size() > std::strlen(kJournalModeSuffix) &&
                             name.compare(name.size() - std::strlen(kJournalModeSuffix),
                                          std::string::npos, kJournalModeSuffix) == 0;
        if (journal && (now == kFileJournalMode || opened == kFileJournalMode)) {
            continue;
        }
        const std::string set = "PRAGMA " + name + " = " + quoteSqlLiteral(opened);
        if (sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return false;
        }
    }
    if (sqlite3_exec(db, kCaseSensitiveLikeOff, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return false;
    }
    settings_changed_ = false;
    return true;
}

bool SQLiteConnector::dropTemporaryObjects() {
    const auto any = readRows(db, kAnyTemporaryObject);
    if (any && any->empty()) {
        return true;
    }
    for (int pass = 0; pass < kTemporaryDropPasses; ++pass) {
        const auto objects = readRows(db, kTemporaryObjects);
        if (!objects) {
            return false;
        }
        if (objects->empty()) {
            return true;
        }
        // A drop that fails (a shadow table its virtual table took along) is listed again.
        for (const std::vector<std::string>& object : *objects) {
            const std::string drop =
                "DROP " + object.at(0) + " IF EXISTS temp." + quoteDoubling(object.at(1), '"');
            sqlite3_exec(db, drop.c_str(), nullptr, nullptr, nullptr);
        }
    }
    const auto left = readRows(db, kTemporaryObjects);
    return left && left->empty();
}

bool SQLiteConnector::statementToStop(void* self) {
    auto* connector = static_cast<SQLiteConnector*>(self);
    if (connector->interrupted_ || connector->cancelled_) {
        return true;
    }
    if (connector->deadline_ != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() >= connector->deadline_) {
        connector->timed_out_ = true;
        return true;
    }
    return false;
}

int SQLiteConnector::onProgress(void* self) {
    return statementToStop(self) ? 1 : 0;
}

bool SQLiteConnector::restoreLikeFunctions(std::optional<bool> case_sensitive) {
    if (!like_displaced_) {
        return true;
    }
    // The connector's own work, never refused for the borrower (as setReadOnly's setting); the
    // one statement it may run is not the borrower's to count.
    const MemoryThrowSuspended own_functions;
    if (!(case_sensitive ? like_functions_.replaceOn(db, *case_sensitive)
                         : like_functions_.replaceOn(db))) {
        return false;
    }
    like_displaced_ = false;
    return true;
}

int SQLiteConnector::onAuthorize(void* self, int action, const char* first, const char* argument,
                                 const char* database, const char* inner) {
    auto* connector = static_cast<SQLiteConnector*>(self);
    // A function comes with its name second.
    if (action == SQLITE_FUNCTION) {
        const char* refused = refusedSqliteFunction(argument);
        if (refused == nullptr) {
            return SQLITE_OK;
        }
        connector->refused_function_ = refused;
        return SQLITE_DENY;
    }
    // A statement that writes may fire triggers, which the library prepares within it, after
    // the statement's own write.
    if (action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE) {
        if (first == nullptr || !namedIn(first, kSchemaTables)) {
            connector->writing_statement_ = true;
        }
        return SQLITE_OK;
    }
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH) {
        connector->refused_attachment_ = true;
        return SQLITE_DENY;
    }
    if (action == SQLITE_PRAGMA && first != nullptr && connector->borrowed_by_key &&
        sqlite3_stricmp(first, kFileListPragma) == 0) {
        connector->refused_file_list_ = true;
        return SQLITE_DENY;
    }
    // A table read comes with the table's name first and the view, WITH clause or trigger
    // reading it last. A key's borrower hears what it hears for the pragma itself. The operator
    // reads it through views and WITH clauses, but not in a statement that writes, where a read
    // inside a trigger cannot be told from one inside a view.
    if (action == SQLITE_READ && inner != nullptr && first != nullptr &&
        sqlite3_stricmp(first, kFileListTable) == 0 &&
        (connector->borrowed_by_key || connector->writing_statement_)) {
        (connector->borrowed_by_key ? connector->refused_file_list_
                                    : connector->refused_file_list_in_schema_) = true;
        return SQLITE_DENY;
    }
    // A pragma comes with its name as the caller spelled it and its argument, if any.
    if (action == SQLITE_PRAGMA && first != nullptr && argument != nullptr) {
        for (const char* describing : kDescribingPragmas) {
            if (sqlite3_stricmp(first, describing) == 0) {
                return SQLITE_OK;
            }
        }
        if (namedIn(first, kProcessPragmas)) {
            connector->refused_process_setting_ = true;
            return SQLITE_DENY;
        }
        if (sqlite3_stricmp(first, kTempStorePragma) == 0 ||
            (sqlite3_stricmp(first, kAutoVacuumPragma) == 0 && database != nullptr &&
             sqlite3_stricmp(database, kTemporarySchema) == 0)) {
            connector->refused_temporary_storage_ = true;
            return SQLITE_DENY;
        }
        if (connector->read_only_borrower) {
            connector->refused_setting_ = true;
            return SQLITE_DENY;
        }
        connector->settings_changed_ = true;
        if (sqlite3_stricmp(first, kCaseSensitiveLikePragma) == 0) {
            connector->like_displaced_ = true;
        }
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
    // Nor is it a borrower's change for resetSession to take back.
    const bool settings_changed = settings_changed_;
    const MemoryThrowSuspended own_setting;  // as resetSession: never refused for the borrower
    if (read_only) {
        const bool set = sqlite3_exec(db, kQueryOnlyOn, nullptr, nullptr, nullptr) == SQLITE_OK;
        settings_changed_ = settings_changed;
        read_only_borrower = true;
        return set;
    }
    read_only_borrower = false;
    const bool lifted = sqlite3_exec(db, kQueryOnlyOff, nullptr, nullptr, nullptr) == SQLITE_OK;
    settings_changed_ = settings_changed;
    return lifted;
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
    // No statement runs with SQLite's own like in place: one that cannot be stopped.
    if (db != nullptr && !restoreLikeFunctions()) {
        QueryResult refused;
        refused.error = kDefencesNotHeld;
        last_error = kDefencesNotHeld;
        ++queries_failed;
        return refused;
    }
    const bool case_sensitive = like_functions_.caseSensitive();
    QueryResult result = runStatement(sql, params);
    // A PRAGMA case_sensitive_like put SQLite's own like in place as it was prepared: the
    // connector's goes back now (or before the next statement, or the connector is not lent
    // again), as case-sensitive as the pragma made LIKE, or as before for a text that failed (a
    // text refused whole for holding more than one statement, say, whose pragma was prepared but
    // is answered as never run).
    if (db != nullptr) {
        restoreLikeFunctions(result.success ? std::nullopt : std::optional<bool>(case_sensitive));
    }
    return result;
}

QueryResult SQLiteConnector::runStatement(const std::string& sql,
                                          const std::vector<std::string>& params) {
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
    refused_process_setting_ = false;
    refused_file_list_ = false;
    refused_file_list_in_schema_ = false;
    writing_statement_ = false;
    refused_temporary_storage_ = false;
    refused_function_ = nullptr;
    cancelled_ = false;
    deadline_ = statement_timeout_ms > 0 ? started + std::chrono::milliseconds(statement_timeout_ms)
                                         : std::chrono::steady_clock::time_point{};
    // The statement has begun to run as one that may change the database (noteActedOutside):
    // from here, a stop of the daemon's says that what it did may have taken effect.
    bool may_have_changed = false;
    const auto stopped = [&may_have_changed](const std::string& stop) {
        return may_have_changed ? stoppedAfterSending(stop) : stop;
    };
    // Why the library stopped a statement, in words a caller can act on.
    const auto library_error = [&]() -> std::string {
        if (refused_attachment_) {
            return kAttachRefused;
        }
        if (refused_process_setting_) {
            return kProcessSettingRefused;
        }
        if (refused_temporary_storage_) {
            return kTemporaryStorageRefused;
        }
        if (refused_setting_) {
            return kSettingRefused;
        }
        if (refused_file_list_) {
            return kFileListRefused;
        }
        if (refused_file_list_in_schema_) {
            return kFileListInSchemaRefused;
        }
        if (refused_function_ != nullptr) {
            return kFunctionRefused + std::string(refused_function_);
        }
        // A statement stopped in a step of its own fails for want of memory instead: its
        // request's allocations are refused once its client has gone or its time is up.
        // The rows read before the stop stay in the result, as with any failure.
        const int stopped_by = sqlite3_errcode(db);
        if (stopped_by == SQLITE_INTERRUPT || stopped_by == SQLITE_NOMEM) {
            if (interrupted_) {
                return stopped(kInterruptedStatement);
            }
            if (cancelled_) {
                return stopped(kClientGoneError);
            }
            if (timed_out_ || (deadline_ != std::chrono::steady_clock::time_point{} &&
                               std::chrono::steady_clock::now() >= deadline_)) {
                return stopped(statementTimedOutError(statement_timeout_ms));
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
    if ((access_mode != AccessMode::read_write || read_only_borrower) &&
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
    // EXPLAIN's listing (not its query plan, which shows no operand).
    int opcode_column = -1;
    int operand_column = -1;
    if (sqlite3_stmt_isexplain(stmt) == 1) {
        for (int c = 0; c < column_count; ++c) {
            if (result.columns[c] == kExplainOpcodeColumn) {
                opcode_column = c;
            } else if (result.columns[c] == kExplainOperandColumn) {
                operand_column = c;
            }
        }
    }

    // Rows changed by this statement alone: sqlite3_changes keeps the count
    // of the last statement that changed any, so one that changes none
    // (a SELECT, a DELETE that matches nothing) would report an older count.
    const int changes_before = sqlite3_total_changes(db);
    // A statement that writes changes the user's database for good: its request must not run a
    // second time. Transaction control reads as read-only, but opening or ending a transaction
    // changes what the next statement does, so it counts once it has done so.
    // A request refused memory or stopped before its statement writes never runs it: nothing is
    // written, and the answer is the refusal's or the stop's.
    if (!sqlite3_stmt_readonly(stmt)) {
        if (const MemoryAccount* account = currentMemoryAccount();
            account != nullptr && account->librariesStopped()) {
            if (account->refusal() != MemoryRefusal::kNone) {
                return fail(MemoryLimitExceeded(account->refusal()).what());
            }
            if (deadline_ != std::chrono::steady_clock::time_point{} &&
                std::chrono::steady_clock::now() >= deadline_) {
                return fail(statementTimedOutError(statement_timeout_ms));
            }
            return fail(interrupted_ ? kInterruptedStatement : kClientGoneError);
        }
        noteActedOutside();
        may_have_changed = true;
    }
    const int autocommit_before = sqlite3_get_autocommit(db);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::map<std::string, std::string> row;
        for (int c = 0; c < column_count; ++c) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            // A later column of the same name replaces an earlier one.
            row[result.columns[c]] = text != nullptr ? text : "";
        }
        if (operand_column >= 0 && opcode_column >= 0) {
            hideVirtualTableAddress(row[result.columns[opcode_column]],
                                    row[result.columns[operand_column]]);
        }
        if (!keepRow(result, std::move(row))) {
            // A statement that writes has made its changes by its first row (RETURNING), which
            // the finalizing commits.
            return fail(stopped(kRowsRefused));
        }
    }
    if (sqlite3_get_autocommit(db) != autocommit_before) {
        noteActedOutside();
        may_have_changed = true;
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
    schema.source_id = source_id;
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
    const MemoryThrowSuspended letting_go;  // as resetSession
    // The library knows whether a transaction is open, whoever began it.
    if (sqlite3_get_autocommit(db) == 0) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    in_transaction = false;
    return sqlite3_get_autocommit(db) != 0;
}

bool SQLiteConnector::inOpenTransaction() const {
    return db != nullptr && sqlite3_get_autocommit(db) == 0;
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
