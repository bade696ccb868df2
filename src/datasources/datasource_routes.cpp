// The daemon's data-source routes: the source collection, one source with its
// catalogue and connection test, queries and statements. They keep no state of
// their own; the data-source service does the work and the locking.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/memory_account.h"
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
std::string grantRefusal(const ZaveVozava& daemon, const std::string& source_id,
                         DbAccessMode mode) {
    const std::optional<std::vector<std::string>> granted = daemon.requestDbAccess();
    if (requestMayUse(granted, source_id, mode)) {
        return "";
    }
    return mode == DbAccessMode::kWrite && dbAccessAllows(*granted, source_id, DbAccessMode::kRead)
               ? kSourceNotWritable
               : kSourceNotGranted;
}

// As grantRefusal; besides, a grant that only reads does not reach a source whose login role can
// do more than read, as the source's pool last learnt it (loginRightsRefusal): every route of the
// source answers why. Queries and statements are decided on the connector they borrow instead,
// with the rights as they are then.
std::string sourceAccessRefusal(const ZaveVozava& daemon, const std::string& source_id,
                                DbAccessMode mode) {
    if (std::string refusal = grantRefusal(daemon, source_id, mode); !refusal.empty()) {
        return refusal;
    }
    return daemon.loginRightsRefusal(source_id);
}

// Parses the body into a request, runs it and answers 200 with the result, or
// 500 when it failed; a `timeout_ms` above the limit is refused with 400, a
// source the key's tenant may not use as `mode` asks with 403, and so is a read
// grant that the run found cannot hold (QueryResult::access_refused). The run is
// told how to see that the client has gone, so it stops what it runs for nobody.
template <typename Request, typename Run, typename Answer>
void runAndAnswer(const ZaveVozava& daemon, int client_fd, const std::string& body,
                  DbAccessMode mode, Run run, Answer answer) {
    int status = 0;
    QueryResult result;
    try {
        const Request request = Request::fromJson(
            requestMembers(body, Request::kMembers, UnreadMembers::kDropped).read);
        if (const std::string refusal = grantRefusal(daemon, request.source_id, mode);
            !refusal.empty()) {
            ZaveVozava::sendError(client_fd, 403, refusal);
            return;
        }
        if (const std::string problem = requestTimeoutProblem(request.timeout_ms);
            !problem.empty()) {
            ZaveVozava::sendError(client_fd, 400, problem);
            return;
        }
        result = run(request, [client_fd] { return peerHasGone(client_fd); });
        if (result.access_refused) {
            ZaveVozava::sendError(client_fd, 403, result.error);
            return;
        }
        status = result.success ? 200 : 500;
    } catch (const std::exception& e) {
        // Once a statement that may write was sent, no failure is answered as a bad request,
        // which its client would read as not done.
        if (requestActedOutside()) {
            ZaveVozava::sendError(client_fd, 500, stoppedAfterSending(sanitize_utf8(e.what())));
            return;
        }
        answerBadRequest(client_fd, e);
        return;
    }
    answer(status, result);
}

// A query's answer is built in memory up to this size; past it the answer goes to a file of the
// temporary upload space as its rows arrive and is sent from there, so that the memory a query
// holds follows its largest row, not its result.
constexpr size_t kQueryAnswerMemoryBytes = 1024 * 1024;
// Bytes moved at a time when the answer is put together in its file.
constexpr size_t kQueryAnswerCopyBytes = 256 * 1024;
// A query whose answer is larger than one client's share of the temporary upload space; the
// figures follow.
constexpr const char* kQueryResultBeyondSpool =
    "Query result too large for the temporary upload space";
constexpr const char* kQueryResultNotWritten =
    "Query result cannot be written to the temporary upload space: ";

// Writes all of `size` bytes at `data` to `fd`; false with errno set when it cannot.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The answer of one query, as QueryResult::toJson writes it, put together row by row: the rows'
// text in memory while it is small, then in a spool file. The other members follow the last
// row ("row_count", "execution_time_ms"), so a large answer is written again at the end, its
// members before and after the rows around the rows' file, into the file that is sent.
class QueryAnswer {
  public:
    explicit QueryAnswer(ZaveVozava& daemon)
        : daemon_(daemon), spool_(daemon.requestAnswerSpool(&refused_bytes_)) {}
    QueryAnswer(const QueryAnswer&) = delete;  // the spool writes to refused_bytes_
    QueryAnswer& operator=(const QueryAnswer&) = delete;

    // Adds one row; false when it cannot be kept (no room in the spool, no file).
    bool addRow(const std::map<std::string, std::string>& row) {
        json row_json = json::object();
        for (const auto& [column, value] : row) {
            row_json[column] = value;
        }
        if (row_count_ > 0) {
            rows_text_ += ',';
        }
        rows_text_ += row_json.dump(-1, ' ', false, json::error_handler_t::replace);
        ++row_count_;
        failed_ = rows_text_.size() >= kQueryAnswerMemoryBytes && !spill();
        return !failed_;
    }

    // Answers `result` (whose own rows come after those added) with `status`.
    void send(int client_fd, int status, const QueryResult& result) {
        if (failed_) {  // the statement stopped at the row that could not be kept
            answerFailure(client_fd);
            return;
        }
        if (result.rows_withdrawn) {
            rows_text_.clear();
            row_count_ = 0;
            rows_file_ = UniqueFd();
            rows_bytes_ = 0;
        }
        for (const auto& row : result.rows) {
            if (!addRow(row)) {
                answerFailure(client_fd);
                return;
            }
        }
        json document = result.toJson();
        document["rows"] = json::array();  // they are in rows_text_ or the file by now
        document["row_count"] = row_count_;
        const std::string whole = document.dump(-1, ' ', false, json::error_handler_t::replace);
        // '"rows":[]' can only be that member: a quote inside a string value is escaped.
        const std::string marker = "\"rows\":[]";
        const size_t at = whole.rfind(marker);
        const size_t rows_start = at + marker.size() - 1;
        if (!rows_file_.valid()) {
            std::string answer;
            answer.reserve(whole.size() + rows_text_.size());
            answer.append(whole, 0, rows_start).append(rows_text_).append(whole, rows_start);
            ZaveVozava::sendResponse(client_fd, status, answer, kJsonContentType);
            return;
        }
        if (!spill()) {
            answerFailure(client_fd);
            return;
        }
        const std::string head = whole.substr(0, rows_start);
        const std::string tail = whole.substr(rows_start);
        const uint64_t total = head.size() + rows_bytes_ + tail.size();
        UniqueFd answer(spool_.open_file());
        if (!answer.valid() || !spool_.reserve(rows_bytes_ + total)) {
            noteWriteError(answer.valid());
            answerFailure(client_fd);
            return;
        }
        if (!writeAll(answer.get(), head.data(), head.size()) || !copyRowsTo(answer.get()) ||
            !writeAll(answer.get(), tail.data(), tail.size())) {
            noteWriteError(false);
            answerFailure(client_fd);
            return;
        }
        rows_file_ = UniqueFd();
        ZaveVozava::sendFileResponse(client_fd, status, answer.get(), static_cast<int64_t>(total),
                                     kJsonContentType);
    }

  private:
    // Answers a query whose rows could not be kept: 413 or 503 for no room in the spool
    // (sendAnswerSpoolRefusal), else 500 naming why the file could not be written. A statement
    // that may have written (INSERT ... RETURNING, any text of a PostgreSQL source outside its
    // read-only transactions) is answered 500 for that instead: its change may have been
    // committed, and 413 or 503 would tell its client it was not done.
    void answerFailure(int client_fd) const {
        if (requestActedOutside()) {
            ZaveVozava::sendError(
                client_fd, 500,
                stoppedAfterSending(refused_bytes_ > 0 ? std::string(kQueryResultBeyondSpool)
                                                       : kQueryResultNotWritten + write_error_));
            return;
        }
        if (refused_bytes_ > 0) {
            daemon_.sendAnswerSpoolRefusal(client_fd, kQueryResultBeyondSpool, refused_bytes_);
        } else {
            ZaveVozava::sendError(client_fd, 500, kQueryResultNotWritten + write_error_);
        }
    }

    // Moves the rows' text from memory to the rows' file (made at the first call); false when
    // the spool has no room for it or the file cannot be written. Without spool files
    // (in-process use) the text stays in memory.
    bool spill() {
        if (!spool_.open_file) {
            return true;
        }
        if (!rows_file_.valid()) {
            rows_file_ = UniqueFd(spool_.open_file());
            if (!rows_file_.valid()) {
                noteWriteError(false);
                return false;
            }
        }
        if (!spool_.reserve(rows_bytes_ + rows_text_.size())) {
            return false;
        }
        if (!writeAll(rows_file_.get(), rows_text_.data(), rows_text_.size())) {
            noteWriteError(false);
            return false;
        }
        rows_bytes_ += rows_text_.size();
        rows_text_.clear();
        return true;
    }

    // Appends the rows' file to `fd`.
    bool copyRowsTo(int fd) const {
        std::string piece(kQueryAnswerCopyBytes, '\0');
        for (uint64_t offset = 0; offset < rows_bytes_;) {
            const ssize_t n =
                ::pread(rows_file_.get(), piece.data(), piece.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0 || !writeAll(fd, piece.data(), static_cast<size_t>(n))) {
                return false;
            }
            offset += static_cast<uint64_t>(n);
        }
        return true;
    }

    // Keeps errno's text as the write error, unless the failure was the spool's refusal
    // (`refused`), which refusedBytes tells.
    void noteWriteError(bool refused) {
        if (!refused && refused_bytes_ == 0) {
            write_error_ = std::strerror(errno);
        }
    }

    ZaveVozava& daemon_;
    uint64_t refused_bytes_ = 0;  // set by the spool's reservation when it fails
    DownloadSpool spool_;
    std::string write_error_;
    std::string rows_text_;  // rows not yet in the file, each after a ',' but the first
    uint64_t row_count_ = 0;
    bool failed_ = false;      // a row could not be kept
    UniqueFd rows_file_;       // the rows written so far, once they passed kQueryAnswerMemoryBytes
    uint64_t rows_bytes_ = 0;  // bytes in rows_file_
};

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
        // The labels are read apart, packed as they are kept: a long list is never a document.
        // The other members are read first (which checks the body as JSON); their texts are
        // taken into the configuration, not copied. The configuration is made once and kept as
        // it is by the service and the pool.
        JsonMembers members =
            requestMembers(body, DataSourceConfig::kMembersButLabels, UnreadMembers::kDropped);
        const TextListMember labels = requestTextList(body, DataSourceConfig::kLabelsMember);
        const auto config = std::make_shared<const DataSourceConfig>(
            DataSourceConfig::fromJson(std::move(members.read), IntegerSource::kRequest, labels));
        std::string refusal;
        if (!addDataSource(config, &refusal)) {
            sendError(client_fd, 400, refusal);
            return;
        }
        answer = json{{"id", config->id}, {"status", "created"}}.dump();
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
        } else if (sub_path == "/schema" || sub_path == "/tables") {
            // A catalogue that could not be read is no empty one: 500 with the cause, or 403
            // when the connector lent found that the read grant cannot hold.
            std::string unread;
            bool refused = false;
            const json catalogue = sub_path == "/schema"
                                       ? getSchema(source_id, &unread, &refused).toJson()
                                       : json(getTables(source_id, &unread, &refused));
            if (!unread.empty()) {
                sendError(client_fd, refused ? 403 : 500, unread);
                return;
            }
            sendResponse(client_fd, 200, catalogue.dump(), kJsonContentType);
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
        std::string busy;
        const bool passed = testDataSource(source_id, &busy);
        if (!busy.empty()) {
            // The request could not wait for a connection: the source was not tested.
            sendError(client_fd, 503, busy);
            return;
        }
        const char* status = passed ? "ok" : "failed";
        sendResponse(client_fd, 200, json{{"status", status}}.dump(), kJsonContentType);
        return;
    }
    sendError(client_fd, 405, "Method not allowed");
}

void ZaveVozava::handleQuery(int client_fd, const std::string& body) {
    // The rows go into the answer as they are read, never all into the result.
    QueryAnswer answer(*this);
    const RowSink rows_to = [&answer](std::map<std::string, std::string>&& row) {
        return answer.addRow(row);
    };
    runAndAnswer<QueryRequest>(
        *this, client_fd, body, DbAccessMode::kRead,
        [this, &rows_to](const QueryRequest& request, const ClientGoneCheck& gone) {
            return executeQuery(request, gone, rows_to);
        },
        [&answer, client_fd](int status, const QueryResult& result) {
            answer.send(client_fd, status, result);
        });
}

void ZaveVozava::handleExecute(int client_fd, const std::string& body) {
    runAndAnswer<ExecuteRequest>(
        *this, client_fd, body, DbAccessMode::kWrite,
        [this](const ExecuteRequest& request, const ClientGoneCheck& gone) {
            return executeStatement(request, gone);
        },
        [client_fd](int status, const QueryResult& result) {
            ZaveVozava::sendResponse(client_fd, status, dumpQueryResult(result), kJsonContentType);
        });
}

}  // namespace korvax::data
