#pragma once

// The private PostgreSQL server a benchmark starts, and the read-write source on it that the
// benchmark gives its daemon (`--add-source`).

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "postgres_server.h"

// Starts the server; null, having said why on stderr, when it cannot.
inline std::unique_ptr<korvax::test::PostgresServer> startPrivatePostgresql() {
    std::string error;
    auto server = korvax::test::PostgresServer::create(&error);
    if (!server) {
        std::fprintf(stderr, "cannot start PostgreSQL: %s\n", error.c_str());
    }
    return server;
}

// Source `id` on `database` of `server`, logging in as the server's user, its pool of exactly
// `connections` connections.
inline nlohmann::json postgresqlSourceJson(const std::string& id,
                                           const korvax::test::PostgresServer& server,
                                           const std::string& database, int connections) {
    return {{"id", id},
            {"type", "postgresql"},
            {"access_mode", "rw"},
            {"host", server.host()},
            {"port", server.port()},
            {"database", database},
            {"username", server.user()},
            {"password", server.password()},
            {"pool_config", {{"min_connections", connections}, {"max_connections", connections}}}};
}
