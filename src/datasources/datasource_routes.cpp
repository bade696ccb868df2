// The daemon's data-source routes: the source collection, one source with its
// catalogue and connection test, queries and statements. They keep no state of
// their own; the data-source service does the work and the locking.

#include <string>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/peer_gone.h"
#include "daemon/data_daemon.h"
#include "daemon/request_document.h"
#include "datasources/db_access.h"

namespace korvax::data {

namespace {

using nlohmann::json;

constexpr const char* kJsonContentType = "application/json";

// A result may hold bytes that are not UTF-8 (a BLOB column, say). The
// statement has run by now, so its answer replaces such bytes instead of
// reporting a committed change as a failure.
std::string dumpQueryResult(const QueryResult& result) {
    return result.toJson().dump(-1, ' ', false, json::error_handler_t::replace);
}

// A body that is not JSON, or holds a key of the wrong kind: 400 with the
// library's message. The parser quotes the bytes it stopped at, which need not
// be UTF-8; those are replaced so that a bad request is never answered as a
// server error.
void answerBadRequest(int client_fd, const std::exception& e) {
    ZaveVozava::sendError(client_fd, 400, sanitize_utf8(e.what()));
}

constexpr const char* kSourceNotGranted = "Data source not in the tenant's db_access";
constexpr const char* kSourceNotWritable =
    "Data source not writable by the tenant (its db_access entry lacks \":rw\")";

// Why the request may not use `source_id` as `mode` asks, or nothing when it may. Sources are
// shared by every tenant: a request whose tenant an API key named reaches only the ones its
// tenant's db_access names; requests without a key reach all of them, as before.
// The service holds the connector of a key that may only read to reading, whatever it runs;
// this answers such a key's statement before it borrows one.
// A grant that only reads does not reach a source whose login role can do more than read
// (loginRightsRefusal): every route of the source answers why.
std::string sourceAccessRefusal(const ZaveVozava& daemon, const std::string& source_id,
                                DbAccessMode mode) {
    const std::optional<std::vector<std::string>> granted = daemon.requestDbAccess();
    if (requestMayUse(granted, source_id, mode)) {
        return daemon.loginRightsRefusal(source_id);
    }
    return mode == DbAccessMode::kWrite && dbAccessAllows(*granted, source_id, DbAccessMode::kRead)
               ? kSourceNotWritable
               : kSourceNotGranted;
}

// Parses the body into a request, runs it and answers 200 with the result, or
// 500 when it failed; a `timeout_ms` above the limit is refused with 400, a
// source the key's tenant may not use as `mode` asks with 403. The run is told
// how to see that the client has gone, so it stops what it runs for nobody.
template <typename Request, typename Run>
void runAndAnswer(const ZaveVozava& daemon, int client_fd, const std::string& body,
                  DbAccessMode mode, Run run) {
    int status = 0;
    std::string answer;
    try {
        const Request request = Request::fromJson(requestJson(body));
        if (const std::string refusal = sourceAccessRefusal(daemon, request.source_id, mode);
            !refusal.empty()) {
            ZaveVozava::sendError(client_fd, 403, refusal);
            return;
        }
        if (const std::string problem = requestTimeoutProblem(request.timeout_ms);
            !problem.empty()) {
            ZaveVozava::sendError(client_fd, 400, problem);
            return;
        }
        const QueryResult result = run(request, [client_fd] { return peerHasGone(client_fd); });
        answer = dumpQueryResult(result);
        status = result.success ? 200 : 500;
    } catch (const std::exception& e) {
        answerBadRequest(client_fd, e);
        return;
    }
    ZaveVozava::sendResponse(client_fd, status, answer, kJsonContentType);
}

}  // namespace

void ZaveVozava::handleSources(int client_fd, const std::string& method, const std::string& body) {
    if (method == "GET") {
        // A key's tenant sees the sources its db_access names, no others.
        sendResponse(client_fd, 200, listDataSourcesJson().dump(), kJsonContentType);
        return;
    }
    if (method != "POST") {
        sendError(client_fd, 405, "Method not allowed");
        return;
    }

    std::string answer;
    try {
        const DataSourceConfig config = DataSourceConfig::fromJson(requestJson(body));
        std::string refusal;
        if (!addDataSource(config, &refusal)) {
            sendError(client_fd, 400, refusal);
            return;
        }
        answer = json{{"id", config.id}, {"status", "created"}}.dump();
    } catch (const std::exception& e) {
        answerBadRequest(client_fd, e);
        return;
    }
    sendResponse(client_fd, 201, answer, kJsonContentType);
}

void ZaveVozava::handleSourceById(int client_fd, const std::string& method,
                                  const std::string& source_id, const std::string& sub_path,
                                  const std::string& /*body*/) {
    if (const std::string refusal = sourceAccessRefusal(*this, source_id, DbAccessMode::kRead);
        !refusal.empty()) {
        sendError(client_fd, 403, refusal);
        return;
    }
    if (method == "GET") {
        if (sub_path.empty()) {
            const DataSourceStatusInfo info = getDataSourceStatus(source_id);
            if (info.status == ConnectionStatus::unknown) {
                sendError(client_fd, 404, "Data source not found");
                return;
            }
            sendResponse(client_fd, 200, info.toJson().dump(), kJsonContentType);
        } else if (sub_path == "/schema") {
            sendResponse(client_fd, 200, getSchema(source_id).toJson().dump(), kJsonContentType);
        } else if (sub_path == "/tables") {
            sendResponse(client_fd, 200, json(getTables(source_id)).dump(), kJsonContentType);
        } else {
            sendError(client_fd, 404, "Not found");
        }
        return;
    }
    if (method == "DELETE") {
        if (!removeDataSource(source_id)) {
            sendError(client_fd, 404, "Data source not found");
            return;
        }
        sendResponse(client_fd, 200, json{{"status", "deleted"}}.dump(), kJsonContentType);
        return;
    }
    if (method == "POST" && sub_path == "/test") {
        const char* status = testDataSource(source_id) ? "ok" : "failed";
        sendResponse(client_fd, 200, json{{"status", status}}.dump(), kJsonContentType);
        return;
    }
    sendError(client_fd, 405, "Method not allowed");
}

void ZaveVozava::handleQuery(int client_fd, const std::string& body) {
    runAndAnswer<QueryRequest>(*this, client_fd, body, DbAccessMode::kRead,
                               [this](const QueryRequest& request, const ClientGoneCheck& gone) {
                                   return executeQuery(request, gone);
                               });
}

void ZaveVozava::handleExecute(int client_fd, const std::string& body) {
    runAndAnswer<ExecuteRequest>(
        *this, client_fd, body, DbAccessMode::kWrite,
        [this](const ExecuteRequest& request, const ClientGoneCheck& gone) {
            return executeStatement(request, gone);
        });
}

}  // namespace korvax::data
