#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "datasources/data_connector.h"
#include "datasources/data_source_config.h"
#include "datasources/postgresql_cancel.h"

struct pg_conn;
struct pg_result;

namespace korvax::data {

// Why a statement was not sent on a session whose earlier statement's cancel request may still
// reach the server (SessionStop::awaitNoCancelToLand).
inline constexpr char kLateCancelMayLand[] =
    "The statement was not sent: the database session was closed, as a cancel request for an "
    "earlier statement may still reach it";

// The largest message (a statement's text with its values, a row, a notice or warning, an error
// text) a pooled PostgreSQL session may have carried: libpq's buffers, which grow by doubling,
// then hold about twice it at most.
inline constexpr int64_t kPooledMessageBytes = 1024 * 1024;

// A DataConnector over one PostgreSQL connection opened with libpq. Used by
// one thread at a time, like every connector.
//
// Every value reaches the server as a separate argument: the connection
// settings through libpq's keyword/value form, statement parameters and the
// configured schema as bound parameters.
//
// A read-only source is read-only whatever text a caller sends: its sessions
// start read-only, and each statement runs alone through the extended
// protocol (which refuses a text holding several statements) inside a
// read-only transaction that is always rolled back, so neither a write nor a
// SET outlives the statement. A write fails with PostgreSQL's own error.
// A read-only source, and a read-only borrower, also runs no COPY, which reaches the server's
// files and programs outside any transaction.
// A read-only borrower (setReadOnly) of a read-write source gets the same
// bracket: its statement cannot commit what it began nor begin anew, as it
// is the only one in its text, and whatever it sets (the transaction's
// mode, the session's characteristics, a setting) is rolled back with it.
//
// The statement time-out is the server's own statement_timeout, set on the
// session when it changes; interrupt sends the server a cancel request.
//
// No wait on the server is unbounded while a bound is in force: a statement with a time-out
// waits for its answers and rows until kSilenceGrace past it, the connector's own statements
// until the ready-by time (setReadyBy); everything is sent without blocking (the session is in
// libpq's non-blocking mode) and each answer awaited with poll. A server, or a link to it, that
// has not answered by then loses the session (closed, isConnected false; a statement fails
// with a time-out error), since nothing it still holds can be waited for. A cancel request is
// written by the daemon itself on a connection it polls (postgresql_cancel.h): one sent for
// another thread (interrupt, cancelStatement) never waits, and a statement that still runs
// kStopGrace after it loses its session.
//
// A statement's rows are read one at a time (libpq's single-row mode) and
// handed on as they arrive, so libpq holds one row, not the result. What it
// holds for that row (the row's result and its message in libpq's input
// buffer, memory the request's account does not see being allocated) is
// charged to the request's memory account (currentMemoryAccount) until the
// row has been handed on: a row the account cannot take stops the statement
// (a cancel request, the rest read and dropped) and fails it with the
// account's refusal noted. Rows handed on before a statement fails stay
// with their receiver. A read-write source's text without parameters is
// first sent as one statement through the extended protocol, which refuses
// a text of several before anything runs; only such a text runs again
// through the simple protocol, where each statement's rows are kept (in the
// request's memory) until the next statement's replace them and the last
// statement's are handed on at the end. Within a transaction a caller
// began, such a text runs that way at once: a refusal would end the
// transaction.
//
// What libpq holds for a request is charged to its account before it is held where the process
// charges the C libraries' memory (libraryMemoryCharged): a row, notice, warning or error text
// past the request's share is refused as libpq's input buffer is to grow for it, and the
// session, which libpq then gives up, is closed. libpq never shrinks its buffers: a session
// through which a message of more than kPooledMessageBytes went holds what it grew to, and is
// closed when it is given back (holdsGrownBuffers) instead of staying in the pool.
//
// The statements the connector runs itself (validation, catalogue,
// transaction control) go through its own query/execute and count in the
// statistics like a caller's; only the rollback of endOpenTransaction, run
// when the pool takes the connector back, counts nowhere.
class PostgreSQLConnector : public DataConnector {
  public:
    PostgreSQLConnector() = default;
    // Rolls back an open transaction, then closes the connection.
    ~PostgreSQLConnector() override;

    PostgreSQLConnector(const PostgreSQLConnector&) = delete;
    PostgreSQLConnector& operator=(const PostgreSQLConnector&) = delete;

    ConnectorType getType() const override { return ConnectorType::postgresql; }
    std::string getName() const override { return "PostgreSQL"; }

    // Opens the connection; on failure getLastError holds libpq's message.
    bool connect(const DataSourceConfig& config) override;
    void disconnect() override;
    // The last known state of the connection; nothing is sent.
    bool isConnected() const override;
    // On a broken connection, reconnects once (PQreset) and re-applies the
    // schema; otherwise runs "SELECT 1".
    bool validate() override;

    // Without parameters a read-write source accepts a text holding several
    // statements (the result is the last one's); with parameters, on a
    // read-only source or for a read-only borrower, a text must hold exactly
    // one statement. A text or
    // parameter holding a NUL byte is refused whole.
    QueryResult query(const std::string& sql, const std::vector<std::string>& params) override;
    QueryResult execute(const std::string& sql, const std::vector<std::string>& params) override;

    // Catalogue of the schema in use: the configured schema, else "public".
    SchemaInfo getSchema() override;
    std::vector<std::string> getTables() override;
    std::vector<ColumnInfo> getColumns(const std::string& table) override;

    // libpq's quoted literal while a connection exists; else the value in
    // single quotes with quotes doubled.
    std::string escape(const std::string& value) override;

    bool beginTransaction() override;
    bool commit() override;
    bool rollback() override;
    bool endOpenTransaction() override;
    bool inOpenTransaction() const override;

    std::string getLastError() const override { return last_error; }

    // Superuser, REPLICATION, membership of the roles that reach the server's programs, files
    // or other sessions, EXECUTE on the functions that reach the server's files (by what they
    // run, whatever their name), or a usable
    // dblink or postgres_fdw, of the login or of any role it can become; learnt at each connect
    // and at each refreshLoginRights.
    std::string loginRightsBeyondTables() const override { return login_rights_; }
    // Asks the server again: one round trip, two on a database with dblink or postgres_fdw. A
    // session that cannot answer (in time: setReadyBy) is taken to have rights beyond its tables.
    void refreshLoginRights() override { learnLoginRights(); }
    // dblink, where the login or a role it can become may run one of its functions (or use a
    // server of its wrapper), as learnt with loginRightsBeyondTables and at each
    // refreshLoginReach.
    std::string loginReachBeyondSession() const override { return login_reach_; }
    // One round trip (kUsableRemoteExtensionsQuery); unknown, as too much, when the session
    // cannot answer (in time: setReadyBy).
    void refreshLoginReach() override;

    // Holds for the next statements; never fails.
    bool setReadOnly(bool read_only) override;

    // DISCARD ALL, then the configured schema again, and the session's random seed (setseed,
    // which DISCARD ALL keeps) set anew from an unpredictable value. On a database with
    // dblink or postgres_fdw, whose connections to other servers outlive
    // DISCARD ALL, the session is opened anew instead (PQreset). A replication origin a borrower
    // may have set up for the session (DISCARD ALL keeps it too) is reset where the login may
    // ask and reset it, and the session opened anew where it may not. One round trip in the
    // common case (a login that can set up no origin, or one the last hand-over found may reset
    // it). False when a transaction is still open or the server refuses either.
    bool resetSession() override;

    // Both send the server a cancel request for the statement in progress without waiting for
    // it; a statement that still runs kStopGrace later has its session's socket shut down, and
    // ends with the stop's error.
    void interrupt() override;
    void cancelStatement() override;

    // Whether a message of more than kPooledMessageBytes went through the session, or libpq
    // was refused memory while it read one (see the class comment).
    bool holdsGrownBuffers() const override { return grown_buffers_; }

  private:
    // Sets the session's statement_timeout to the bound in force when it
    // differs from the one set last; only outside a transaction, where the
    // setting cannot be rolled back with it. False when that statement failed: the statement
    // it is for is not to run without its time-out.
    bool applyStatementTimeout();
    // Why the caller's statement is not to be sent (its request was stopped or refused memory
    // before it), or empty when it may be.
    std::string stoppedBeforeSending(std::chrono::steady_clock::time_point started) const;
    // Asks the server to stop the statement in progress (the borrower's thread), once per
    // statement, waiting no later than `deadline` for the server to take the request; whether
    // it did.
    bool sendCancelRequest(std::chrono::steady_clock::time_point deadline);
    // Whether no cancel request sent for an earlier statement may still stop the next one (see
    // SessionStop::awaitNoCancelToLand); the session is closed where one may.
    bool clearOfLateCancels();
    // The time past which no wait on the server lasts (the epoch: none): the statement's
    // (give_up_at_) while one runs, else the ready-by time.
    std::chrono::steady_clock::time_point serverDeadline() const;
    // Runs a statement of the connector's own as PQexec does (its last result, the caller's to
    // free; null when none came), with `values` bound when given, waiting no later than
    // `deadline` (the epoch: no bound); past it, null with *timed_out set, the session left busy.
    pg_result* runOwn(const char* sql, const std::vector<const char*>* values,
                      std::chrono::steady_clock::time_point deadline, bool* timed_out);
    // Runs a control statement of the connector's own (a transaction's bracket, a setting)
    // within serverDeadline; whether it succeeded. A server silent past it loses its session
    // (giveUpOnServer).
    bool control(const char* sql);
    // Closes the session of a server, or a link to it, that stopped answering in time: nothing
    // it still holds can be waited for.
    void giveUpOnServer();
    // The error of a statement whose server giveUpOnServer gave up on.
    std::string silentServerError() const;
    // Hands the current session's cancel handle and socket to stop_ (none when closed).
    void refreshCancelHandle();
    // Opens the session anew with the same settings (PQreset) and sets it
    // up as connect does; false when the server cannot be reached.
    bool reopenSession();
    // Behind both query and execute, and the connector's own catalogue reads. `users_text`: a
    // statement a caller wrote, which may change the database for good (its request is marked
    // so, see noteActedOutside, unless the session is read-only); the connector's own reads
    // change nothing.
    QueryResult executeInternal(const std::string& sql, const std::vector<std::string>& params,
                                bool users_text);
    // The results of the statement sent last, still to be read (defined with executeInternal).
    class PendingResults;
    // How reading them ended (defined with executeInternal).
    struct ResultsRead;
    // Reads `pending` to its end, row by row, into `result` (all but `success`); see
    // executeInternal.
    ResultsRead readResults(PendingResults& pending, bool last_statement_only, QueryResult& result);
    bool readOnly() const;
    // Sets the session's search path to the configured schema (bound, not
    // pasted). Not counted in the statistics; its outcome is not reported.
    void applySchema();
    std::string schemaInUse() const;
    void closeConnection();
    // Asks the server what the session's login may do beyond its tables (login_rights_).
    void learnLoginRights();
    // Notes a message of `bytes` sent or received on the session (see holdsGrownBuffers).
    void noteMessage(int64_t bytes);
    // libpq's notice receiver: a notice or warning is noted as a message, and otherwise dropped.
    static void noticeReceived(void* self, const pg_result* notice);
    // Runs one statement of the connector's own as PQexec does (its last result, the caller's
    // to free; null when none came), waiting no later than ready_by_ when that is set: past it
    // the statement is stopped (a cancel request; the session is closed when it does not end
    // within kCancelGrace), ready_timed_out_ is set and null returned.
    pg_result* askBeforeReady(const char* sql);

    // Of the last connect, successful or not: only what is read later, never the whole
    // configuration, whose free-form members a client may make megabytes long (a pool holds
    // many connectors).
    std::string source_id;
    AccessMode access_mode = AccessMode::read_only;
    std::string schema;
    pg_conn* conn = nullptr;          // owned; null when not connected
    bool in_transaction = false;      // set by beginTransaction, cleared by commit/rollback
    int32_t applied_timeout_ms_ = 0;  // the session's statement_timeout as last set (0: none)
    std::string login_rights_;        // see loginRightsBeyondTables
    std::string login_reach_;         // see loginReachBeyondSession
    bool grown_buffers_ = false;      // see holdsGrownBuffers; of this PGconn, until closed
    // The login may ask and reset the session's replication origin, as the last hand-over found
    // (resetSession): later hand-overs reset it in their one round trip.
    bool origin_resettable_ = false;
    // The last text of a caller ended inside a transaction that the read-only bracket has rolled
    // back since (see inOpenTransaction); cleared by endOpenTransaction and the next statement.
    bool text_left_open_ = false;
    // Past it the statement running now waits no more on the server (the epoch: none).
    std::chrono::steady_clock::time_point give_up_at_{};
    // The session was closed as its server did not answer in time (giveUpOnServer); cleared when
    // a statement starts.
    bool server_silent_ = false;
    // The session was closed as a cancel request for an earlier statement may still reach it
    // (clearOfLateCancels); cleared when one is opened.
    bool closed_for_late_cancel_ = false;

    // Set by interrupt (any thread).
    std::atomic<bool> interrupted_{false};
    // Set by cancelStatement (any thread), cleared when a statement starts.
    std::atomic<bool> cancelled_{false};
    // The session's cancel handle and socket, and which statement runs, for interrupt and
    // cancelStatement on other threads and for the cancel requests in flight, which may
    // outlive the connector.
    const std::shared_ptr<SessionStop> stop_ = std::make_shared<SessionStop>();
};

}  // namespace korvax::data
