/*
 * Converts results, catalogue descriptions and source status to JSON, and JSON bodies to requests.
 * The catalogue types nest: a schema converts its tables, and each table its columns. In the other
 * direction both fromJson functions start from the struct's defaults, read the shared keys through
 * readRequestFields and then add their own. The error texts for stopped statements and over-long
 * time-outs are also composed here.
 */
#include "datasources/data_connector.h"

#include "common/memory_account.h"
#include "datasources/json_fields.h"

namespace korvax::data {

using detail::readField;

nlohmann::json QueryResult::toJson() const {
    nlohmann::json rows_json = nlohmann::json::array();
    for (const auto& row : rows) {
        nlohmann::json row_json = nlohmann::json::object();
        // A row is a map, so its members come in key order and a repeated column name appears
        // once; "columns" is what carries the result's order and its repeats.
        for (const auto& [column, value] : row) {
            row_json[column] = value;
        }
        rows_json.push_back(std::move(row_json));
    }
    // The move empties only the local JSON array, so rows.size() still gives the true count. It
    // counts the rows held here: those keepRow handed to a row sink are not in it.
    return {
        {"success", success},
        {"error", error},
        {"columns", columns},
        {"rows", std::move(rows_json)},
        {"row_count", static_cast<uint64_t>(rows.size())},
        {"affected_rows", affected_rows},
        {"last_insert_id", last_insert_id},
        {"execution_time_ms", execution_time_ms},
    };
}

nlohmann::json ColumnInfo::toJson() const {
    return {
        {"name", name},
        {"type", type},
        {"nullable", nullable},
        {"primary_key", primary_key},
        {"default_value", default_value},
        {"ordinal_position", ordinal_position},
    };
}

nlohmann::json TableInfo::toJson() const {
    nlohmann::json columns_json = nlohmann::json::array();
    for (const auto& column : columns) {
        columns_json.push_back(column.toJson());
    }
    return {
        {"name", name},
        {"schema", schema},
        {"type", type},
        {"columns", std::move(columns_json)},
    };
}

nlohmann::json SchemaInfo::toJson() const {
    nlohmann::json tables_json = nlohmann::json::array();
    for (const auto& table : tables) {
        tables_json.push_back(table.toJson());
    }
    return {
        {"source_id", source_id},
        {"catalog", catalog},
        {"schema", schema},
        {"tables", std::move(tables_json)},
    };
}

std::string connectionStatusName(ConnectionStatus status) {
    switch (status) {
        case ConnectionStatus::unknown:
            return "unknown";
        case ConnectionStatus::connecting:
            return "connecting";
        case ConnectionStatus::connected:
            return "connected";
        case ConnectionStatus::degraded:
            return "degraded";
        case ConnectionStatus::disconnected:
            return "disconnected";
        case ConnectionStatus::error:
            return "error";
    }
    // Reached only by a number cast to the enum, such as 9.
    return "unknown";
}

nlohmann::json DataSourceStatusInfo::toJson() const {
    // A source never used holds the zero time point, which comes out as 0.
    const int64_t last_used_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(last_used.time_since_epoch()).count();
    return {
        {"id", id},
        {"name", name},
        {"status", connectionStatusName(status)},
        {"pool_size", pool_size},
        {"pool_available", pool_available},
        {"pool_in_use", pool_in_use},
        {"pool_share_per_tenant", pool_share_per_tenant},
        {"pool_waiting", pool_waiting},
        {"queries_executed", queries_executed},
        {"queries_failed", queries_failed},
        {"avg_query_time_ms", avg_query_time_ms},
        {"last_used", last_used_ms},
        {"last_error", last_error},
    };
}

namespace {

// The keys that queries and statements share, in their reading order.
template <typename Request>
void readRequestFields(const nlohmann::json& j, Request& request) {
    // The two request types share no base, only members of the same names, hence the template.
    // When several keys have the wrong kind, this order decides which one raises the type_error.
    readField(j, "source_id", request.source_id);
    readField(j, "sql", request.sql);
    readField(j, "params", request.params);
    readField(j, "timeout_ms", request.timeout_ms);
}

}  // namespace

std::string stoppedAfterSending(const std::string& stop) {
    // The reason stays in front, so a time-out still begins "Query timed out after 5000 ms" before
    // the warning follows.
    return stop + "; the statement was sent and " + kMayHaveTakenEffect;
}

std::string requestTimeoutProblem(int32_t timeout_ms) {
    // The limit itself is accepted: 600000 passes and 600001 is refused. Zero and negative values
    // pass too, a negative one asking for the pool's own time-out.
    if (timeout_ms > kMaxRequestTimeoutMs) {
        return "timeout_ms above the limit of " + std::to_string(kMaxRequestTimeoutMs);
    }
    return "";
}

QueryRequest QueryRequest::fromJson(const nlohmann::json& j) {
    QueryRequest request;
    // An array, a string or null raises nothing here: the caller gets the defaults, with empty
    // source_id and sql and a timeout_ms of 30000.
    if (!j.is_object()) {
        return request;
    }
    readRequestFields(j, request);
    readField(j, "max_rows", request.max_rows);
    readField(j, "include_metadata", request.include_metadata);
    return request;
}

ExecuteRequest ExecuteRequest::fromJson(const nlohmann::json& j) {
    ExecuteRequest request;
    if (!j.is_object()) {
        return request;
    }
    // A key read here or in readRequestFields must also stand in the type's kMembers, since
    // members outside that set are passed over before they are built.
    readRequestFields(j, request);
    readField(j, "auto_commit", request.auto_commit);
    return request;
}

nlohmann::json DataConnector::getStats() const {
    // The name and the connection state come from the derived connector, the counters from this
    // base. They are read without a lock, so the call belongs to the thread that holds the
    // connector.
    return {
        {"type", getName()},
        {"connected", isConnected()},
        {"queries_executed", queries_executed},
        {"queries_failed", queries_failed},
    };
}

}  // namespace korvax::data
