#pragma once

// How many statements of one text run on a private PostgreSQL server, asked as its test login
// through psql. Header-only.

#include <string>

#include "postgres_server.h"

namespace kq_test {

// How many statements of text `sql` run now on `server` (a count and a newline). Statements of
// an earlier test's daemon may still run: each test counts a text of its own.
inline std::string statementsRunning(korvax::test::PostgresServer& server, const std::string& sql) {
    std::string output;
    server.runClientTool({"psql", "-Atc",
                          "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                          "AND query = '" +
                              sql + "'"},
                         &output);
    return output;
}

}  // namespace kq_test
