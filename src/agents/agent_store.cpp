#include "agents/agent_store.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/library_refusal_suspended.h"
#include "common/memory_account.h"
#include "common/sqlite_defences.h"

namespace korvax::data {
namespace {

constexpr const char* kDatabaseFileName = "/agent_store.db";
// The store's page cache, in KiB (SQLite's negative form). The catalogue is a few hundred small
// rows; a definition of megabytes of tools is written through the cache once, and a larger one
// (SQLite's default, about 2 MiB) would hold half of such a definition again while it is stored.
constexpr const char* kPageCacheSize = "PRAGMA cache_size=-256";
// The superuser, who may own the store's folder as well as the daemon's user.
constexpr uid_t kRootUid = 0;
constexpr const char* kConfigSubdirectory = "/.config/korvax";
constexpr const char* kNoLocation =
    "[ZaveVozava] Agent storage needs a folder: start with --data-dir or set HOME";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS agents (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    version TEXT NOT NULL DEFAULT '1.0.0',
    description TEXT,
    system_prompt TEXT NOT NULL,
    allowed_tools TEXT,
    icon TEXT,
    color TEXT,
    temperature REAL DEFAULT -1.0,
    role TEXT DEFAULT 'core',
    category TEXT,
    tags TEXT,
    scope TEXT DEFAULT 'builtin',
    created_by TEXT DEFAULT 'system',
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now')),
    UNIQUE(name, version)
);
CREATE INDEX IF NOT EXISTS idx_agents_scope ON agents(scope);
CREATE INDEX IF NOT EXISTS idx_agents_category ON agents(category);
CREATE INDEX IF NOT EXISTS idx_agents_updated ON agents(updated_at);
)sql";

// The store's connection is used holding its mutex with SQLite's allocations counted against the
// request but never refused: a statement refused halfway would fail on its own while the caller's
// next statement ran (a deletion after a check that failed as though nothing was found); what a
// request's definitions take is refused before, as they are read.
using StoreLock = UnrefusedDatabaseLock;

// Finalizes the statement when it goes out of scope.
class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

    // Parameter i is bound as text to placeholder i + 1, up to its first NUL; surplus parameters
    // are dropped and missing ones stay NULL. Bound where they are, not copied (a definition's
    // text may be megabytes): `params` must outlive the statement.
    void bindTexts(const std::vector<std::string>& params) {
        for (size_t i = 0; i < params.size(); ++i) {
            sqlite3_bind_text(stmt_, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_STATIC);
        }
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

std::string columnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    if (text == nullptr) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace

AgentStore::~AgentStore() {
    const StoreLock lock(mutex_);
    if (db_ != nullptr) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

std::string AgentStore::databasePath(const std::string& data_dir, const char* home) {
    if (!data_dir.empty()) {
        return data_dir + kDatabaseFileName;
    }
    if (home == nullptr || *home == '\0') {
        return "";
    }
    return std::string(home) + kConfigSubdirectory + kDatabaseFileName;
}

std::string AgentStore::resolvedDataDir(const std::string& data_dir) {
    if (data_dir.empty()) {
        return data_dir;
    }
    char resolved[PATH_MAX];
    if (::realpath(data_dir.c_str(), resolved) == nullptr) {
        return data_dir;  // missing as yet: the open says why
    }
    return resolved;
}

std::string AgentStore::unsafeLocation(const std::string& directory) {
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        return std::string("folder cannot be read: ") + std::strerror(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return "not a folder (a symbolic link or a file)";
    }
    if (info.st_uid != ::geteuid() && info.st_uid != kRootUid) {
        return "folder is owned by another user";
    }
    // A service group sharing the folder is the operator's choice; everyone is not, sticky bit
    // or not (anyone could make the database's journal files there first).
    if ((info.st_mode & S_IWOTH) != 0) {
        return "folder is writable by every user";
    }
    const std::string file = directory + kDatabaseFileName;
    if (::lstat(file.c_str(), &info) == 0 &&
        (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())) {
        return "database file is not a regular file of the daemon's user";
    }
    return "";
}

bool AgentStore::open(const std::string& path) {
    const StoreLock lock(mutex_);
    if (db_ != nullptr) {
        return true;
    }
    if (path.empty()) {
        std::cerr << kNoLocation << std::endl;
        return false;
    }
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string unsafe = unsafeLocation(directory.empty() ? "/" : directory);
    if (!unsafe.empty()) {
        std::cerr << "[ZaveVozava] Failed to open agent storage: " << path << ": " << unsafe
                  << std::endl;
        return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        std::cerr << "[ZaveVozava] Failed to open agent storage: " << path << std::endl;
        sqlite3_close(db);
        return false;
    }
    // The file's content comes from users (documents, definitions) and its path from the
    // operator: the library's defences hold before the first statement.
    if (!applySqliteDefences(db)) {
        std::cerr << "[ZaveVozava] Failed to open agent storage: " << path
                  << ": SQLite did not take its defences" << std::endl;
        sqlite3_close(db);
        return false;
    }
    sqlite3_set_authorizer(db, &refuseUnsafeSqliteFunctions, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
    sqlite3_exec(db, kPageCacheSize, nullptr, nullptr, nullptr);
    char* message = nullptr;
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        std::cerr << "[ZaveVozava] Agent storage schema error: "
                  << (message != nullptr ? message : "unknown") << std::endl;
        sqlite3_free(message);
        sqlite3_close(db);
        return false;
    }
    db_ = db;
    std::cout << "[ZaveVozava] Agent storage initialized: " << path << std::endl;
    return true;
}

bool AgentStore::isOpen() const {
    const StoreLock lock(mutex_);
    return db_ != nullptr;
}

bool AgentStore::execute(const std::string& sql, const std::vector<std::string>& params,
                         int* changed_rows) {
    const StoreLock lock(mutex_);
    return executeLocked(sql, params, changed_rows);
}

bool AgentStore::query(const std::string& sql, const std::vector<std::string>& params,
                       std::vector<AgentRow>& rows) {
    const StoreLock lock(mutex_);
    return queryLocked(sql, params, rows);
}

AgentStore::DeleteOutcome AgentStore::deleteUnlessBuiltin(const std::string& id) {
    const StoreLock lock(mutex_);
    std::vector<AgentRow> rows;
    if (!queryLocked("SELECT scope FROM agents WHERE id = ?", {id}, rows)) {
        return DeleteOutcome::kFailed;
    }
    if (rows.empty()) {
        return DeleteOutcome::kNotFound;
    }
    if (rows.front()["scope"] == "builtin") {
        return DeleteOutcome::kBuiltin;
    }
    return executeLocked("DELETE FROM agents WHERE id = ?", {id}, nullptr) ? DeleteOutcome::kDeleted
                                                                           : DeleteOutcome::kFailed;
}

AgentStore::SeedOutcome AgentStore::seedUnlessUserAgent(const std::string& sql,
                                                        const std::vector<std::string>& params) {
    constexpr size_t kIdNameVersion = 3;
    if (params.size() < kIdNameVersion) {
        return SeedOutcome::kFailed;
    }
    const StoreLock lock(mutex_);
    std::vector<AgentRow> rows;
    if (!queryLocked("SELECT scope FROM agents WHERE id = ?1 OR (name = ?2 AND version = ?3)",
                     {params[0], params[1], params[2]}, rows)) {
        return SeedOutcome::kFailed;
    }
    for (AgentRow& row : rows) {
        if (row["scope"] != "builtin") {
            return SeedOutcome::kKeptUserAgent;
        }
    }
    return executeLocked(sql, params, nullptr) ? SeedOutcome::kSeeded : SeedOutcome::kFailed;
}

bool AgentStore::executeLocked(const std::string& sql, const std::vector<std::string>& params,
                               int* changed_rows) {
    if (db_ == nullptr) {
        return false;
    }
    Statement statement(db_, sql);
    if (!statement.prepared()) {
        std::cerr << "[ZaveVozava] Agent SQL prepare error: " << sqlite3_errmsg(db_) << std::endl;
        return false;
    }
    statement.bindTexts(params);
    const sqlite3_int64 changes_before = sqlite3_total_changes64(db_);
    const bool done = sqlite3_step(statement.get()) == SQLITE_DONE;
    // A row inserted, updated or removed is lasting from the step on (each statement commits
    // on its own, and nothing of it is refused under the store's lock): its request is answered
    // for it, never run again to meet the row it made or miss the one it removed.
    if (sqlite3_total_changes64(db_) != changes_before) {
        noteChangeStored();
    }
    if (done && changed_rows != nullptr) {
        *changed_rows = sqlite3_changes(db_);
    }
    return done;
}

bool AgentStore::queryLocked(const std::string& sql, const std::vector<std::string>& params,
                             std::vector<AgentRow>& rows) {
    if (db_ == nullptr) {
        return false;
    }
    Statement statement(db_, sql);
    if (!statement.prepared()) {
        return false;
    }
    statement.bindTexts(params);
    sqlite3_stmt* stmt = statement.get();
    const int column_count = sqlite3_column_count(stmt);
    std::vector<AgentRow> read;
    int step;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        AgentRow row;
        for (int column = 0; column < column_count; ++column) {
            const char* name = sqlite3_column_name(stmt, column);
            row[name != nullptr ? name : ""] = columnText(stmt, column);
        }
        read.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) {
        return false;  // a step error: no partial result is passed on
    }
    rows.insert(rows.end(), std::make_move_iterator(read.begin()),
                std::make_move_iterator(read.end()));
    return true;
}

}  // namespace korvax::data
