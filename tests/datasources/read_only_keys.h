#pragma once

// Requests of tenant API keys against the data-source routes, shared by the end-to-end tests of
// each engine: tenants made with one key each, and the walk that sends a table of writing
// statements with read-only keys.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/http_client.h"

namespace kq_test {

// The one API key addTenantsWithKeys gives tenant `id`.
inline std::string tenantKey(const std::string& id) {
    return id + ".secret";
}

// Adds each tenant (id, db_access list) with the one key tenantKey(id), as the operator.
inline void addTenantsWithKeys(int port,
                               const std::vector<std::pair<std::string, nlohmann::json>>& tenants) {
    for (const auto& [id, db_access] : tenants) {
        const nlohmann::json record = {
            {"id", id}, {"db_access", db_access}, {"api_keys", {tenantKey(id)}}};
        const HttpResponse reply = httpRequest(port, "POST", "/api/v1/tenants", record.dump());
        ASSERT_EQ(reply.status, 201) << reply.body;
    }
}

// A request with the key of `tenant`, or without a key when it is empty.
inline HttpResponse requestAs(int port, const std::string& tenant, const std::string& method,
                              const std::string& path, const std::string& body = "") {
    HeaderList headers;
    if (!tenant.empty()) {
        headers.push_back({"X-API-Key", tenantKey(tenant)});
    }
    return httpRequest(port, method, path, body, headers);
}

// The body of a query or statement on `source_id`.
inline std::string sqlBody(const std::string& source_id, const std::string& sql) {
    return nlohmann::json{{"source_id", source_id}, {"sql", sql}}.dump();
}

// Sends each of `writes` with the key of each of `tenants` (who may only read `source_id`)
// through /api/v1/data/query and /api/v1/data/execute, then `probe` (a plain write) as a query,
// which a statement that lifted the read-only mode would let through. Expects 403 for the
// statements, no 200 for the probe, and `state` (what a separate connection sees) unchanged.
inline void expectReadOnlyKeysWriteNothing(int port, const std::string& source_id,
                                           const std::vector<std::string>& tenants,
                                           const std::vector<std::string>& writes,
                                           const std::string& probe,
                                           const std::function<std::string()>& state) {
    const std::string before = state();
    for (const std::string& tenant : tenants) {
        for (const std::string& text : writes) {
            SCOPED_TRACE(tenant + ": " + text);
            const HttpResponse queried =
                requestAs(port, tenant, "POST", "/api/v1/data/query", sqlBody(source_id, text));
            const HttpResponse executed =
                requestAs(port, tenant, "POST", "/api/v1/data/execute", sqlBody(source_id, text));
            EXPECT_EQ(executed.status, 403) << executed.body;
            const HttpResponse after =
                requestAs(port, tenant, "POST", "/api/v1/data/query", sqlBody(source_id, probe));
            EXPECT_NE(after.status, 200) << after.body;
            EXPECT_EQ(state(), before) << queried.body;
        }
    }
}

// With the key of each of `tenants`: `count_sql` (a query naming one column "n") answers
// `count`, the source's status, tables and schema answer 200 listing `table`, and its test
// answers "ok"; `state` stays as it was.
inline void expectReadOnlyKeysRead(int port, const std::string& source_id,
                                   const std::vector<std::string>& tenants,
                                   const std::string& count_sql, const std::string& count,
                                   const std::string& table,
                                   const std::function<std::string()>& state) {
    const std::string before = state();
    const std::string source_path = "/api/v1/data/sources/" + source_id;
    for (const std::string& tenant : tenants) {
        SCOPED_TRACE(tenant);
        const nlohmann::json read = nlohmann::json::parse(
            requestAs(port, tenant, "POST", "/api/v1/data/query", sqlBody(source_id, count_sql))
                .body);
        EXPECT_EQ(read.value(nlohmann::json::json_pointer("/rows/0/n"), nlohmann::json()), count)
            << read.dump();
        EXPECT_EQ(requestAs(port, tenant, "GET", source_path).status, 200);
        const HttpResponse tables = requestAs(port, tenant, "GET", source_path + "/tables");
        EXPECT_EQ(tables.status, 200);
        EXPECT_NE(tables.body.find("\"" + table + "\""), std::string::npos) << tables.body;
        const HttpResponse schema = requestAs(port, tenant, "GET", source_path + "/schema");
        EXPECT_EQ(schema.status, 200);
        EXPECT_NE(schema.body.find("\"" + table + "\""), std::string::npos) << schema.body;
        EXPECT_EQ(requestAs(port, tenant, "POST", source_path + "/test").body,
                  R"({"status":"ok"})");
        EXPECT_EQ(state(), before);
    }
}

// With the key of each of `tenants` ("" sends none), `write` answers 200 through both
// /api/v1/data/query and /api/v1/data/execute.
inline void expectWritersWrite(int port, const std::string& source_id,
                               const std::vector<std::string>& tenants, const std::string& write) {
    for (const std::string& tenant : tenants) {
        for (const char* route : {"/api/v1/data/query", "/api/v1/data/execute"}) {
            SCOPED_TRACE(tenant + " " + route);
            const HttpResponse reply =
                requestAs(port, tenant, "POST", route, sqlBody(source_id, write));
            EXPECT_EQ(reply.status, 200) << reply.body;
        }
    }
}

// One state a user may leave in a pooled session: the statement that sets it, and a query whose
// rows show whether it is still in force.
struct SessionState {
    std::string set;
    std::string probe;
    nlohmann::json clean_rows;  // what the probe answers in a session as the connector opened it
};

// With the key of `setter`, runs each state's statement through /api/v1/data/execute (200); after
// each, every one of `observers` ("" sends no key) runs its probe through /api/v1/data/query and
// finds the session clean. With one pooled connector, each observer borrows the session the
// setter used.
inline void expectSessionStatesReachNoOneElse(int port, const std::string& source_id,
                                              const std::string& setter,
                                              const std::vector<SessionState>& states,
                                              const std::vector<std::string>& observers) {
    for (const SessionState& state : states) {
        const HttpResponse set =
            requestAs(port, setter, "POST", "/api/v1/data/execute", sqlBody(source_id, state.set));
        EXPECT_EQ(set.status, 200) << state.set << ": " << set.body;
        for (const std::string& observer : observers) {
            SCOPED_TRACE("\"" + observer + "\" after: " + state.set);
            const HttpResponse seen = requestAs(port, observer, "POST", "/api/v1/data/query",
                                                sqlBody(source_id, state.probe));
            ASSERT_EQ(seen.status, 200) << seen.body;
            EXPECT_EQ(nlohmann::json::parse(seen.body)["rows"], state.clean_rows) << state.probe;
        }
    }
}

}  // namespace kq_test
