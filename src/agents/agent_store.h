#pragma once

// The agent store: one SQLite database, agent_store.db, holding the catalogue of agent
// definitions in its one table `agents`. One instance per daemon, closed until the first
// successful open and then open for its lifetime:
//
//   AgentStore store;
//   store.open(AgentStore::databasePath(config.data_dir, std::getenv("HOME")));
//   store.execute("INSERT INTO agents (id, name, system_prompt) VALUES (?, ?, ?)", {"a", "A", ""});
//   std::vector<AgentRow> rows;
//   store.query("SELECT * FROM agents WHERE id = ?", {"a"}, rows);
//
// Every value reaches SQLite as a bound text parameter (up to its first NUL), never as SQL text.
// Any thread may call any operation: each holds the store's one mutex from start to end, so the
// one connection is never used by two threads at once. Failures come back as false (or the
// outcome of a delete); log lines go to standard error, the open's success to standard output.

#include <map>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace korvax::data {

// One result row: column name to the column's value as text (NULL as the empty text, a REAL in
// SQLite's own rendering). A later column of the same name wins.
using AgentRow = std::map<std::string, std::string>;

class AgentStore {
  public:
    AgentStore() = default;
    ~AgentStore();
    AgentStore(const AgentStore&) = delete;
    AgentStore& operator=(const AgentStore&) = delete;

    // The database file: `data_dir` unchanged when not empty, else `home` followed by
    // "/.config/korvax"; then "/agent_store.db". Empty when neither is set: there is no
    // fallback into a shared folder such as /tmp, where another local user could make the folder
    // first and own the database. The directory is never created.
    static std::string databasePath(const std::string& data_dir, const char* home);

    // The operator's --data-dir with every symbolic link in it resolved, once, at start: a link
    // the operator made names the folder it leads to from then on, and a link swapped in later
    // fails unsafeLocation. Unchanged when it cannot be resolved (missing as yet), empty if empty.
    static std::string resolvedDataDir(const std::string& data_dir);

    // Why the store may not live in `directory`, or "" when it may: it must be a real directory
    // (no symbolic link) owned by the daemon's user or by root and writable by no one outside
    // its owner and group (a service group may share it), and an existing database file in it a
    // regular file of the daemon's user. Otherwise another local user could swap in the
    // database the daemon serves.
    static std::string unsafeLocation(const std::string& directory);

    // Opens the database at `path` and creates the schema if missing. True when the store is
    // open on return (at once when it already was); false, with the store still closed and the
    // reason logged, when `path` is empty, its folder fails unsafeLocation, or the file cannot be
    // opened or the schema cannot be made.
    bool open(const std::string& path);
    bool isOpen() const;

    // Runs one statement that returns no rows; true exactly when it ran to completion.
    // `changed_rows`, when given, receives the number of rows it inserted, updated or deleted.
    bool execute(const std::string& sql, const std::vector<std::string>& params,
                 int* changed_rows = nullptr);
    // Runs one SELECT and appends its rows to `rows` (which is not cleared). False when the
    // store is closed, the statement cannot be prepared or a step fails; a failed query appends
    // nothing.
    bool query(const std::string& sql, const std::vector<std::string>& params,
               std::vector<AgentRow>& rows);

    enum class DeleteOutcome { kDeleted, kNotFound, kBuiltin, kFailed };
    // Deletes the definition `id` unless its scope is exactly "builtin"; the check and the delete
    // happen under one hold of the mutex, so no change of the row can come between them.
    DeleteOutcome deleteUnlessBuiltin(const std::string& id);

    enum class SeedOutcome { kSeeded, kKeptUserAgent, kFailed };
    // Runs the seed statement `sql` (an INSERT OR REPLACE) with `params` (id, name and version
    // first) unless a row that is not builtin holds that id, or that name and version: a seed
    // never turns a user's agent into a builtin one nor removes it. The check and the statement
    // happen under one hold of the mutex.
    SeedOutcome seedUnlessUserAgent(const std::string& sql, const std::vector<std::string>& params);

  private:
    bool executeLocked(const std::string& sql, const std::vector<std::string>& params,
                       int* changed_rows);
    bool queryLocked(const std::string& sql, const std::vector<std::string>& params,
                     std::vector<AgentRow>& rows);

    // Guards db_ and every use of the connection. Not re-entrant; no other lock is taken while
    // it is held.
    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

}  // namespace korvax::data
