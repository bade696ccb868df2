#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "datasources/data_source_config.h"

namespace korvax::data {

// Outcome of one statement. Failures are reported here, never thrown.
struct QueryResult {
    bool success = false;
    std::string error;
    std::vector<std::string> columns;                      // names in result order, repeats kept
    std::vector<std::map<std::string, std::string>> rows;  // column name -> text, one per row
    int32_t affected_rows = 0;
    int64_t last_insert_id = 0;
    int64_t execution_time_ms = 0;
    // The request ran nothing: the grant it came with cannot hold on the source (`error` says
    // why), which is a refusal of the request, not a failure of the source. Not in toJson.
    bool access_refused = false;
    // The rows handed on to a row sink (setRowSink) came from work that was rolled back, or from
    // a PostgreSQL statement stopped for its time, whose answer is its time-out alone: the answer
    // carries none of them. Not in toJson.
    bool rows_withdrawn = false;

    // "success", "error", "columns", "rows", "row_count", "affected_rows",
    // "last_insert_id", "execution_time_ms". Texts are copied as they are:
    // a caller that serialises them decides how to treat invalid UTF-8.
    nlohmann::json toJson() const;
};

struct ColumnInfo {
    std::string name;
    std::string type;  // the database's own type name
    bool nullable = true;
    bool primary_key = false;
    std::string default_value;
    int32_t ordinal_position = 0;

    nlohmann::json toJson() const;
};

struct TableInfo {
    std::string name;
    std::string schema;
    std::string type;  // "TABLE"
    std::vector<ColumnInfo> columns;

    nlohmann::json toJson() const;
};

struct SchemaInfo {
    std::string source_id;
    std::string catalog;
    std::string schema;
    std::vector<TableInfo> tables;

    nlohmann::json toJson() const;
};

enum class ConnectionStatus : int32_t {
    unknown = 0,
    connecting = 1,
    connected = 2,
    degraded = 3,
    disconnected = 4,
    error = 5,
};

// The text of a status; any value outside the enumeration is "unknown".
std::string connectionStatusName(ConnectionStatus status);

// Status of one source, as the service reports it.
struct DataSourceStatusInfo {
    std::string id;
    std::string name;
    ConnectionStatus status = ConnectionStatus::unknown;
    int32_t pool_size = 0;
    int32_t pool_available = 0;
    int32_t pool_in_use = 0;
    // The most connectors one tenant holds at once (and the requests without a key together
    // while a tenant holds or waits for one), and the requests waiting for a connector now.
    int32_t pool_share_per_tenant = 0;
    int32_t pool_waiting = 0;
    int64_t queries_executed = 0;
    int64_t queries_failed = 0;
    double avg_query_time_ms = 0.0;
    std::chrono::system_clock::time_point last_used{};  // the epoch: never used
    std::string last_error;

    // Thirteen keys, one per field; "last_used" in milliseconds since the epoch.
    nlohmann::json toJson() const;
};

// The error of a statement stopped by cancelStatement.
inline constexpr const char* kClientGoneError = "Query cancelled: the client has gone";

// The error of a statement stopped for its time, `timeout_ms` (setStatementTimeout), whatever its
// library reported after the stop.
inline std::string statementTimedOutError(int32_t timeout_ms) {
    return "Query timed out after " + std::to_string(timeout_ms) + " ms";
}

// The error of a statement that the daemon stopped (its time up, its client gone, its source
// going away, its rows refused) after sending it as one that may change the database: `stop`,
// and that what the statement did may have taken effect, so that no caller reads it as not done.
std::string stoppedAfterSending(const std::string& stop);

// Longest `timeout_ms` a query or statement may ask for: a request beyond it
// is refused, so no client can hold a connector for days.
constexpr int32_t kMaxRequestTimeoutMs = 600000;

// Why a request's `timeout_ms` cannot be accepted (above
// kMaxRequestTimeoutMs), or the empty string when it can.
std::string requestTimeoutProblem(int32_t timeout_ms);

// Asked while a statement runs for a client: true once that client has gone,
// so the statement is stopped instead of running for nobody. May be called
// from another thread than the request's; must not block.
using ClientGoneCheck = std::function<bool()>;

// Body of a query. `timeout_ms` is how long to wait for a pooled
// connection (negative: the pool's own time-out), and then how long the
// query may run before it is stopped. `max_rows` and
// `include_metadata` are read and kept; they limit nothing.
struct QueryRequest {
    std::string source_id;
    std::string sql;
    std::vector<std::string> params;
    int32_t timeout_ms = 30000;
    int32_t max_rows = 10000;
    bool include_metadata = true;

    // Reads the keys present when `j` is an object; a key of the wrong JSON
    // kind raises the JSON library's type_error.
    static QueryRequest fromJson(const nlohmann::json& j);
    // The keys fromJson reads: a body's other members are passed over unbuilt.
    inline static const std::set<std::string> kMembers = {
        "source_id", "sql", "params", "timeout_ms", "max_rows", "include_metadata"};
};

// Body of a statement. `timeout_ms` as for a query. `auto_commit` is read
// and kept; it changes nothing.
struct ExecuteRequest {
    std::string source_id;
    std::string sql;
    std::vector<std::string> params;
    int32_t timeout_ms = 30000;
    bool auto_commit = true;

    static ExecuteRequest fromJson(const nlohmann::json& j);
    // The keys fromJson reads: a body's other members are passed over unbuilt.
    inline static const std::set<std::string> kMembers = {"source_id", "sql", "params",
                                                          "timeout_ms", "auto_commit"};
};

// Takes one row of a query's result (column name -> text) from the connector that read it, so
// that a result is passed on row by row instead of held whole. False: the receiver can take no
// more, and the statement stops (failing with kRowsRefused).
using RowSink = std::function<bool(std::map<std::string, std::string>&& row)>;

// The error of a statement whose rows a RowSink refused.
inline constexpr const char* kRowsRefused = "Query result refused by its receiver";

// One connection to one database. A connector has no lock: it is used by
// one thread at a time, the borrower that holds it. Every operation
// reports failure by value (false, an empty list or a failed
// QueryResult, with getLastError telling why); none throws on an ordinary
// database failure.
class DataConnector {
  public:
    virtual ~DataConnector() = default;

    virtual ConnectorType getType() const = 0;
    virtual std::string getName() const = 0;  // "SQLite", "PostgreSQL", ...

    // Opens the connection the configuration describes.
    virtual bool connect(const DataSourceConfig& config) = 0;
    // Closes the connection; harmless when not connected.
    virtual void disconnect() = 0;
    virtual bool isConnected() const = 0;
    // Whether the connection answers.
    virtual bool validate() = 0;

    // Parameters are texts bound in order to the statement's placeholders.
    virtual QueryResult query(const std::string& sql, const std::vector<std::string>& params) = 0;
    virtual QueryResult execute(const std::string& sql, const std::vector<std::string>& params) = 0;

    // The catalogue operations answer what they could read: a statement of theirs that fails
    // leaves its part out (getTables is then empty) and counts in failedStatements, with
    // getLastError saying why.
    virtual SchemaInfo getSchema() = 0;
    virtual std::vector<std::string> getTables() = 0;
    virtual std::vector<ColumnInfo> getColumns(const std::string& table) = 0;

    // The value as a quoted literal of this database.
    virtual std::string escape(const std::string& value) = 0;

    virtual bool beginTransaction() = 0;
    virtual bool commit() = 0;
    virtual bool rollback() = 0;

    // Rolls back whatever transaction the session has open, including one a
    // caller began with its own BEGIN through query or execute, so the next
    // borrower does not find its writes inside a transaction that is never
    // committed. True when the session is outside any transaction afterwards;
    // false when that cannot be established (the connector should then be
    // closed, not lent again). Counts in no statistics. The default suits a
    // connector without a session of its own.
    virtual bool endOpenTransaction() { return true; }
    // Whether the session is inside a transaction now, whoever began it (a caller's own BEGIN
    // through query or execute included), a failed one too; sends nothing. The default suits a
    // connector without a session of its own.
    virtual bool inOpenTransaction() const { return false; }

    // Brings the session back to how connect left it, outside a transaction (after
    // endOpenTransaction), so the next borrower, of whatever tenant, finds nothing of the last
    // one: the temporary objects, settings, prepared statements and locks it left are gone, the
    // data it wrote stays. True when the session is clean afterwards; false when that cannot be
    // established (the connector should then be closed, not lent again). Counts in no
    // statistics. The default suits a connector without a session of its own.
    virtual bool resetSession() { return true; }

    // Whether the session holds buffers a large message grew (a client library that never
    // shrinks them keeps what the largest row, notice or error text took, beyond any request):
    // the pool then closes the connector when it comes back instead of keeping it. The default
    // suits a connector whose memory is its requests'.
    virtual bool holdsGrownBuffers() const { return false; }

    virtual std::string getLastError() const = 0;

    // What the role the connector logged in as, or a role it can become, may do beyond the
    // tables granted to it (run programs on the database server, read or write its files, end
    // other sessions, keep replication slots, reach other servers), as the database told it at
    // connect or at the last refreshLoginRights, in words ("the login role is a superuser"); empty
    // when nothing, and for a database without such roles. A read-only mode cannot hold such powers
    // back: they act outside any transaction.
    virtual std::string loginRightsBeyondTables() const { return ""; }
    // Asks the database again what the login role may do beyond its tables, for
    // loginRightsBeyondTables to answer: for a borrower held to reading, whose grant must hold
    // against the rights as they are now, not as they were at connect (an administrator may have
    // changed the role since). The default, for a database without such roles, does nothing.
    virtual void refreshLoginRights() {}
    // What of those rights reaches other sessions of the database server whatever a borrower's
    // grant, writing or not: a connection opened from inside the session to any server, this one
    // included, which runs with the login's rights outside every bound the borrower's own session
    // keeps (a transaction it prepares there, one it ends there, outlives the request). In words
    // ("the login role can use dblink"); empty when nothing. Learnt with loginRightsBeyondTables,
    // and at each refreshLoginReach.
    virtual std::string loginReachBeyondSession() const { return ""; }
    // Asks the database again what loginReachBeyondSession answers, alone: for a borrower that
    // may write, whose grant must hold against the rights as they are now. The default, for a
    // database without such connections, does nothing.
    virtual void refreshLoginReach() {}

    // Bounds how long the connector may wait on its database to get ready for a borrower:
    // opening its session (connect, and the reconnect of validate) and asking what the login may
    // do (connect, refreshLoginRights). Past `ready_by` it stops waiting and asks the database to
    // stop too: the connect or reconnect fails, the rights read as unknown (which refuses a read
    // grant), and readyTimedOut says why. The epoch: no bound but the client library's own.
    // The pool sets it to the borrower's time limit before it lends or opens the connector, to a
    // short bound of its own while it resets a connector given back or checks an idle one, and
    // clears it otherwise. A connector whose database did not answer in time may close its
    // session (isConnected false), which the pool then closes for good.
    void setReadyBy(std::chrono::steady_clock::time_point ready_by) { ready_by_ = ready_by; }
    // Whether the last connect or refreshLoginRights stopped at the time setReadyBy set.
    bool readyTimedOut() const { return ready_timed_out_; }

    // Bounds the statements that follow: one still running `timeout_ms`
    // after it began is stopped and fails with an error that says so. Zero
    // or less: no bound. The borrower sets it before each request; the pool
    // clears it when the connector comes back.
    virtual void setStatementTimeout(int32_t timeout_ms) { statement_timeout_ms = timeout_ms; }

    // Makes the statements that follow read-only (true) or lets them write as the source
    // allows (false): for a borrower whose grant only reads the source. Read-only holds for
    // whatever a statement does to lift it. The borrower sets it before each request; the
    // pool clears it when the connector comes back. False when the connector cannot hold to
    // it (it is then not to run the borrower's statements) or could not lift it (it is then
    // not to be lent again). The default suits a connector that runs no statement at all.
    virtual bool setReadOnly(bool read_only) {
        read_only_borrower = read_only;
        return !read_only;
    }

    // Tells the connector that the borrower came through an API key (true), a tenant's, which
    // reads and writes the data its grant allows but learns nothing of where the daemon keeps
    // it (a SQLite file's path), or not (false). The borrower sets it before each request; the
    // pool clears it when the connector comes back.
    virtual void setBorrowedByKey(bool by_key) { borrowed_by_key = by_key; }

    // The one operation another thread may call while the borrower uses the
    // connector: stops the statement running now, and makes every later one
    // fail, until the connector is closed. For a source that goes away (its
    // removal, the daemon's stop). The default, for a connector without a
    // session of its own, does nothing.
    virtual void interrupt() {}

    // Also callable from another thread while the borrower uses the
    // connector: stops the statement running now, which fails with
    // kClientGoneError; later statements run as usual. For a statement whose
    // client has gone. The default, for a connector that cannot stop a
    // statement, does nothing.
    virtual void cancelStatement() {}

    // {"type": getName(), "connected", "queries_executed", "queries_failed"}.
    virtual nlohmann::json getStats() const;
    // Statements that failed since the connector was made ("queries_failed").
    int64_t failedStatements() const { return queries_failed; }

    // Rows of the queries that follow go to `sink` as they are read, not into the result's
    // `rows` (an empty sink: into `rows` again). The borrower sets it before a query and clears
    // it before the connector goes back to the pool.
    void setRowSink(RowSink sink) { row_sink_ = std::move(sink); }

  protected:
    // Hands one row on: to the row sink when the borrower set one, else into `result.rows`.
    // False when the sink refused it; the statement is then to stop with kRowsRefused.
    bool keepRow(QueryResult& result, std::map<std::string, std::string>&& row) {
        if (row_sink_) {
            return row_sink_(std::move(row));
        }
        result.rows.push_back(std::move(row));
        return true;
    }
    // Whether keepRow puts rows into the result (no row sink set).
    bool keepsRowsInResult() const { return !row_sink_; }

    int32_t statement_timeout_ms = 0;                   // see setStatementTimeout
    std::chrono::steady_clock::time_point ready_by_{};  // see setReadyBy; the epoch: unbounded
    bool ready_timed_out_ = false;                      // see readyTimedOut
    bool read_only_borrower = false;                    // see setReadOnly
    bool borrowed_by_key = false;                       // see setBorrowedByKey
    int64_t queries_executed = 0;                       // statements that succeeded
    int64_t queries_failed = 0;                         // statements that failed
    std::string last_error;

  private:
    RowSink row_sink_;  // see setRowSink
};

}  // namespace korvax::data
