#pragma once

// SQLite's own defences for SQL and database content the daemon does not trust, shared by every
// place that opens a database: the data sources (whose SQL comes from users), the vector
// namespaces and the agent store (whose files and values do). Header-only, so each library that
// already links SQLite takes it without a new dependency.

#include <sqlite3.h>

namespace korvax::data {

// Functions no statement run by the daemon may call, whoever wrote it: each takes or hands out
// a memory address, or loads code. fts3_tokenizer registers a tokenizer by its address and
// answers the address of one (a caller's address there crashes the process at the next MATCH);
// fts5 answers the address of the FTS5 interface; load_extension runs a library's code.
inline constexpr const char* kRefusedSqliteFunctions[] = {"fts3_tokenizer", "fts5",
                                                          "load_extension"};

// The entry of kRefusedSqliteFunctions that `function` names (any case), or null. The entry, not
// the text given: an authorizer may keep it without copying (and so without allocating inside
// the library's call).
inline const char* refusedSqliteFunction(const char* function) {
    if (function == nullptr) {
        return nullptr;
    }
    for (const char* refused : kRefusedSqliteFunctions) {
        if (sqlite3_stricmp(function, refused) == 0) {
            return refused;
        }
    }
    return nullptr;
}

// An authorizer for connections that run only the daemon's own statements: refuses
// kRefusedSqliteFunctions (a view or trigger stored in a file may call them) and allows all else.
inline int refuseUnsafeSqliteFunctions(void*, int action, const char*, const char* function,
                                       const char*, const char*) {
    return action == SQLITE_FUNCTION && refusedSqliteFunction(function) != nullptr ? SQLITE_DENY
                                                                                   : SQLITE_OK;
}

// Whose schema a connection runs: what the views, triggers, defaults, CHECK constraints,
// generated columns and indexes stored in its file may call.
enum class SqliteSchema {
    // A file of the operator's (a data source): its schema runs as the library runs any file's,
    // JSON functions and virtual tables (FTS, R*Tree) in it included. Users' SQL meets the other
    // defences still, and a connection of users' SQL refuses kRefusedSqliteFunctions in its
    // authorizer, which sees the calls of views and triggers as it sees the statement's own.
    kOperators,
    // A file whose content comes from users (a vector namespace, the agent store): functions with
    // side effects and virtual tables not marked harmless may not be used by what is stored in it.
    kUntrusted,
};

// Sets on a connection just opened, before any statement runs: defensive mode (no writes to the
// schema table, shadow tables or pages directly, no schema_version), the FTS3 tokenizer function
// unable to register, extension loading off, and the schema's trust as `schema` says. True when
// the library holds every one of them; a connection it does not hold them for is to be closed,
// not used.
inline bool applySqliteDefences(sqlite3* db, SqliteSchema schema = SqliteSchema::kUntrusted) {
    struct Setting {
        int option;
        int wanted;
    };
    const Setting kSettings[] = {
        {SQLITE_DBCONFIG_DEFENSIVE, 1},
        {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
        {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
        {SQLITE_DBCONFIG_TRUSTED_SCHEMA, schema == SqliteSchema::kOperators ? 1 : 0},
    };
    for (const Setting& setting : kSettings) {
        int now = -1;
        if (sqlite3_db_config(db, setting.option, setting.wanted, &now) != SQLITE_OK ||
            now != setting.wanted) {
            return false;
        }
    }
    return true;
}

}  // namespace korvax::data
