// The daemon's data-source routes: the source collection, one source with its
// catalogue and connection test, queries and statements. They keep no state of
// their own; the data-source service does the work and the locking.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/data_daemon.h"

namespace korvax::data {

namespace {

using nlohmann::json;

constexpr const char* kJsonContentType = "application/json";

// Reads a key given as a JSON number or boolean as a 32-bit integer, a fraction
// cut off. A value outside the 32-bit range is refused rather than wrapped.
int32_t readInt32(const json& body, const char* key) {
    const json& value = body.at(key);
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!(number > static_cast<double>(std::numeric_limits<int32_t>::min()) - 1.0 &&
              number < static_cast<double>(std::numeric_limits<int32_t>::max()) + 1.0)) {
            throw std::out_of_range(std::string("\"") + key + "\" is out of range");
        }
        return static_cast<int32_t>(number);
    }
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            throw std::out_of_range(std::string("\"") + key + "\" is out of range");
        }
        return static_cast<int32_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        if (number < std::numeric_limits<int32_t>::min() ||
            number > std::numeric_limits<int32_t>::max()) {
            throw std::out_of_range(std::string("\"") + key + "\" is out of range");
        }
        return static_cast<int32_t>(number);
    }
    // Booleans count as 0 and 1; every other kind raises the library's type error.
    return value.get<int32_t>();
}

// The keys both request kinds share, read in body order.
template <typename Request>
void readCommonRequestKeys(const json& body, Request& request) {
    if (body.contains("source_id")) {
        request.source_id = body.at("source_id").get<std::string>();
    }
    if (body.contains("sql")) {
        request.sql = body.at("sql").get<std::string>();
    }
    if (body.contains("params")) {
        request.params = body.at("params").get<std::vector<std::string>>();
    }
    if (body.contains("timeout_ms")) {
        request.timeout_ms = readInt32(body, "timeout_ms");
    }
}

QueryRequest parseQueryRequest(const json& body) {
    QueryRequest request;
    if (!body.is_object()) {
        return request;
    }
    readCommonRequestKeys(body, request);
    if (body.contains("max_rows")) {
        request.max_rows = readInt32(body, "max_rows");
    }
    if (body.contains("include_metadata")) {
        request.include_metadata = body.at("include_metadata").get<bool>();
    }
    return request;
}

ExecuteRequest parseExecuteRequest(const json& body) {
    ExecuteRequest request;
    if (!body.is_object()) {
        return request;
    }
    readCommonRequestKeys(body, request);
    if (body.contains("auto_commit")) {
        request.auto_commit = body.at("auto_commit").get<bool>();
    }
    return request;
}

// A result may hold bytes that are not UTF-8 (a BLOB column, say). The
// statement has run by now, so its answer replaces such bytes instead of
// reporting a committed change as a failure.
std::string dumpQueryResult(const QueryResult& result) {
    return result.toJson().dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void ZaveVozava::handleSources(int client_fd, const std::string& method,
                               const std::string& body) {
    if (method == "GET") {
        json list = json::array();
        for (const DataSourceStatusInfo& info : listDataSources()) {
            list.push_back(info.toJson());
        }
        sendResponse(client_fd, 200, list.dump(), kJsonContentType);
        return;
    }
    if (method != "POST") {
        sendError(client_fd, 405, "Method not allowed");
        return;
    }

    std::string answer;
    try {
        const DataSourceConfig config = DataSourceConfig::fromJson(json::parse(body));
        if (!addDataSource(config)) {
            sendError(client_fd, 400, "Failed to add data source");
            return;
        }
        answer = json{{"id", config.id}, {"status", "created"}}.dump();
    } catch (const std::exception& e) {
        sendError(client_fd, 400, e.what());
        return;
    }
    sendResponse(client_fd, 201, answer, kJsonContentType);
}

void ZaveVozava::handleSourceById(int client_fd, const std::string& method,
                                  const std::string& source_id, const std::string& sub_path,
                                  const std::string& /*body*/) {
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
    int status = 0;
    std::string answer;
    try {
        const QueryResult result = executeQuery(parseQueryRequest(json::parse(body)));
        answer = dumpQueryResult(result);
        status = result.success ? 200 : 500;
    } catch (const std::exception& e) {
        sendError(client_fd, 400, e.what());
        return;
    }
    sendResponse(client_fd, status, answer, kJsonContentType);
}

void ZaveVozava::handleExecute(int client_fd, const std::string& body) {
    int status = 0;
    std::string answer;
    try {
        const QueryResult result = executeStatement(parseExecuteRequest(json::parse(body)));
        answer = dumpQueryResult(result);
        status = result.success ? 200 : 500;
    } catch (const std::exception& e) {
        sendError(client_fd, 400, e.what());
        return;
    }
    sendResponse(client_fd, status, answer, kJsonContentType);
}

}  // namespace korvax::data
