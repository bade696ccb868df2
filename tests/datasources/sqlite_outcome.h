#pragma once

// What a statement of one row and one column gives on a raw SQLite connection: for tests that
// compare a replaced built-in function of users' connections with SQLite's own.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace korvax::data {

// What one statement of one row and one column gave: its step's code, its value's type and
// bytes, or its error message.
struct Outcome {
    int rc = SQLITE_OK;
    int type = SQLITE_NULL;
    std::string bytes;

    bool operator==(const Outcome& other) const {
        return rc == other.rc && type == other.type && bytes == other.bytes;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    return out << "rc " << outcome.rc << " type " << outcome.type << " \"" << outcome.bytes << "\"";
}

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// A connection to a new database in memory whose values may be `length_limit` bytes at most.
inline Connection openMemoryOfLengthLimit(int length_limit) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, length_limit);
    return Connection(db);
}

// Where `outcome` is a row (its step's code), its first column's type and bytes, from
// `statement`.
inline void readValue(sqlite3_stmt* statement, Outcome& outcome) {
    if (outcome.rc == SQLITE_ROW) {
        outcome.type = sqlite3_column_type(statement, 0);
        const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, 0));
        outcome.bytes.assign(data != nullptr ? data : "",
                             static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
    }
}

// The first column of the first row of `sql`, with `texts` bound in turn as texts of their bytes
// (any bytes, valid UTF-8 or not).
inline Outcome runOne(sqlite3* db, const std::string& sql,
                      const std::vector<std::string>& texts = {}) {
    Outcome outcome;
    sqlite3_stmt* statement = nullptr;
    outcome.rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    if (outcome.rc == SQLITE_OK) {
        for (std::size_t n = 0; n < texts.size(); ++n) {
            sqlite3_bind_text(statement, static_cast<int>(n + 1), texts[n].data(),
                              static_cast<int>(texts[n].size()), SQLITE_STATIC);
        }
        outcome.rc = sqlite3_step(statement);
        readValue(statement, outcome);
    }
    if (outcome.rc != SQLITE_ROW) {
        outcome.bytes = sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    return outcome;
}

// Each of `expressions` (SQL expressions), selected on the connection `replaced`, gives what it
// gives on `built_in`.
template <typename Expressions>
void expectSameValues(sqlite3* replaced, sqlite3* built_in, const Expressions& expressions) {
    for (const std::string& expression : expressions) {
        SCOPED_TRACE(expression);
        const std::string sql = "SELECT " + expression;
        EXPECT_EQ(runOne(replaced, sql), runOne(built_in, sql));
    }
}

// Runs `sql` (statements that make and fill tables) on each of `connections`.
inline void makeTables(std::initializer_list<sqlite3*> connections, const char* sql) {
    for (sqlite3* db : connections) {
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
    }
}

}  // namespace korvax::data
