#include "datasources/postgresql_connector.h"

#include <libpq-fe.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "common/library_refusal_suspended.h"
#include "common/memory_account.h"
#include "datasources/connection_strings.h"
#include "datasources/schema_listing.h"
#include "datasources/sql_literal.h"
#include "datasources/sql_text.h"
#include "datasources/transaction_control.h"

namespace korvax::data {

namespace {

constexpr char kNotConnected[] = "Not connected";
// Why a session bounded by its ready-by time (setReadyBy) could not be opened.
constexpr char kNotReadyInTime[] = "The session could not be opened within the time allowed";
constexpr char kDefaultSchema[] = "public";
constexpr char kValidationQuery[] = "SELECT 1";
constexpr char kSetSearchPath[] = "SELECT set_config('search_path', $1, false)";
// Brackets every statement on a read-only source; see the class comment.
constexpr char kBeginReadOnly[] = "BEGIN READ ONLY";
constexpr char kRollback[] = "ROLLBACK";
// Ends all a borrower may leave on its session, read-only or not: settings (search_path,
// session characteristics, role) back to the session's start, temporary tables, prepared
// statements, cursors, advisory locks, LISTEN and cached plans dropped. Runs alone, outside a
// transaction.
constexpr char kDiscardSession[] = "DISCARD ALL";
// Seeds the session's random() afresh from $1 (in [-1, 1]): a seed a borrower set (setseed)
// outlives DISCARD ALL and would fix the values the next borrower's random() draws. In the same
// round trip, whether the database has an extension whose connections to other servers live in
// the session beyond DISCARD ALL (dblink's named connections, postgres_fdw's cached ones); the
// session is then opened anew instead.
constexpr char kReseedAndRemoteSessionsPossible[] =
    "SELECT pg_catalog.setseed($1::pg_catalog.float8) AS seeded,\n"
    "       EXISTS (SELECT FROM pg_catalog.pg_extension\n"
    "               WHERE extname IN ('dblink', 'postgres_fdw')) AS remote";
// The server's prepared transactions, whatever session, database or role made them (the view
// shows them all to every role), with what it takes to end one from this session: its database
// must be this one, and the role running ROLLBACK PREPARED the one that prepared it. No operator
// is used: a text may have put a schema of its own before pg_catalog in the search path.
constexpr char kPreparedTransactionsQuery[] =
    "SELECT p.transaction::pg_catalog.text AS xid, p.gid, p.owner::pg_catalog.text AS owner,\n"
    "       p.database::pg_catalog.text AS database,\n"
    "       pg_catalog.current_database()::pg_catalog.text AS here\n"
    "FROM pg_catalog.pg_prepared_xacts p";
constexpr char kSetRole[] = "SELECT pg_catalog.set_config('role', $1, false)";
// Answers of a key's statement around which prepared transactions were looked for.
constexpr char kPreparedUnread[] =
    "The SQL text was not run: the database server's prepared transactions, which are looked for "
    "around every text sent with an API key, could not be read";
constexpr char kPreparedRolledBack[] =
    "The SQL text prepared a transaction, which was rolled back: with an API key no prepared "
    "transaction outlives its request (what the text committed outside it stays)";
constexpr char kPreparedLeftStart[] =
    "The SQL text prepared a transaction that this source's login could not roll back (prepared "
    "by a role it cannot become, or in a database it cannot reach): ";
constexpr char kPreparedLeftEnd[] = "; an administrator must end it with ROLLBACK PREPARED";
// What the session's login may do beyond its tables. A borrower can SET ROLE to every role the
// login is a member of, NOINHERIT or not (and back to the login from whatever role the session
// runs as now), so each right counts for the login and for every role it can become. One row per
// such role that is a superuser, has REPLICATION (whose slots live outside any transaction: a
// slot made by a rolled-back statement stays, and the server keeps its write-ahead log for it)
// or is one of the server's roles below (`server_role`); `login` tells the login itself from
// the roles it can become. Then one row per installed extension that connects to other servers,
// this one included, outside the session's read-only transaction, with whether the database has
// any foreign server (`servers`: postgres_fdw reaches nothing without one); whether the login can
// use one is asked apart (kUsableRemoteExtensionsQuery), only then: the question costs more than
// the rest, most on a session just opened, whose catalogue caches are still cold. Names are
// qualified, so that nothing a user created in the schemas searched can stand in.
//
// The server's roles: the predefined roles whose rights reach beyond the tables of the database and
// beyond the session, which no read-only transaction holds back: programs and files of the
// server's own user (pg_execute_server_program, pg_write_server_files, pg_read_server_files),
// other sessions (pg_signal_backend ends them; pg_read_all_stats and pg_monitor read every
// session's statement in pg_stat_activity, literals and passwords included), the server's
// settings and paths (pg_read_all_settings: data_directory, config_file, hba_file), every table
// of every schema through the statistics and scanning functions (pg_stat_scan_tables), and
// server-wide commands (pg_checkpoint: CHECKPOINT; pg_maintain: VACUUM, ANALYZE, CLUSTER and
// REINDEX of every table, where the server has it).
//
// The server's file functions: the functions of the server's catalogue that read, list, write or
// remove files of the server's own user, or show their contents or the server's paths, which the
// roles above or a superuser hold and which may also be granted one by one (EXECUTE, to a role or
// to PUBLIC, which has_function_privilege counts): large objects from and to files (lo_import,
// lo_export), files and folders read (pg_read_file, pg_read_binary_file, pg_ls_dir,
// pg_stat_file, the pg_ls_*dir family), the settings of the configuration files with their values
// (pg_show_all_file_settings), the client authentication rules and user name maps
// (pg_hba_file_rules, pg_ident_file_mappings), the log's path (pg_current_logfile), the
// installation's paths (pg_config), and the file functions of the adminpack extension, which it
// puts there. One row per such function that PUBLIC, the login or a role it can become may
// execute by a grant of its own (kind 'function'): the server's roles above, which hold some of
// them (pg_monitor the pg_ls_*dir family), are named as roles; a superuser in reach may execute
// them all and is named as such. A function reaches the files itself only in code of the server
// (internal or C, as every one of these is by default), in a language not trusted, or as SECURITY
// DEFINER; one in a trusted language run with the caller's rights (adminpack's pg_file_rename of
// two arguments, a wrapper in SQL around the C function of three) reaches them only through the
// functions it calls, which count by their own grants.
constexpr char kLoginRightsQuery[] =
    "WITH server_roles (name) AS (\n"
    "  VALUES ('pg_execute_server_program'::pg_catalog.name), ('pg_write_server_files'),\n"
    "         ('pg_read_server_files'), ('pg_signal_backend'), ('pg_monitor'),\n"
    "         ('pg_read_all_stats'), ('pg_read_all_settings'), ('pg_stat_scan_tables'),\n"
    "         ('pg_checkpoint'), ('pg_maintain'))\n"
    "SELECT 'role' AS kind, name, login, superuser, replication, server_role, false AS servers\n"
    "FROM (SELECT r.oid, r.rolname AS name, r.rolname = session_user AS login,\n"
    "             r.rolsuper AS superuser, r.rolreplication AS replication,\n"
    "             r.rolname IN (SELECT name FROM server_roles) AS server_role\n"
    "      FROM pg_catalog.pg_roles r) roles\n"
    "WHERE (superuser OR replication OR server_role)\n"
    "  AND pg_catalog.pg_has_role(session_user, oid, 'MEMBER')\n"
    "UNION ALL\n"
    "SELECT DISTINCT 'function', p.proname, false, false, false, false, false\n"
    "FROM pg_catalog.pg_proc p, pg_catalog.aclexplode(\n"
    "  COALESCE(p.proacl, pg_catalog.acldefault('f', p.proowner))) a\n"
    "WHERE p.pronamespace = 'pg_catalog'::pg_catalog.regnamespace\n"
    "  AND (p.proname IN ('lo_import', 'lo_export', 'pg_read_file', 'pg_read_binary_file',\n"
    "                     'pg_ls_dir', 'pg_stat_file', 'pg_show_all_file_settings',\n"
    "                     'pg_hba_file_rules', 'pg_ident_file_mappings', 'pg_current_logfile',\n"
    "                     'pg_config', 'pg_file_write', 'pg_file_sync', 'pg_file_rename',\n"
    "                     'pg_file_unlink', 'pg_file_read', 'pg_file_length', 'pg_logdir_ls')\n"
    "       OR p.proname LIKE 'pg\\_ls\\_%dir')\n"
    "  AND (p.prosecdef OR p.prolang NOT IN (SELECT l.oid FROM pg_catalog.pg_language l\n"
    "                                         WHERE l.lanpltrusted))\n"
    "  AND a.privilege_type = 'EXECUTE'\n"
    "  AND (a.grantee = 0\n"
    "       OR (pg_catalog.pg_has_role(session_user, a.grantee, 'MEMBER')\n"
    "           AND NOT EXISTS (SELECT FROM pg_catalog.pg_roles s\n"
    "                           WHERE s.oid = a.grantee\n"
    "                             AND s.rolname IN (SELECT name FROM server_roles))))\n"
    "UNION ALL\n"
    "SELECT 'extension', e.extname, false, false, false, false,\n"
    "       EXISTS (SELECT FROM pg_catalog.pg_foreign_server)\n"
    "FROM pg_catalog.pg_extension e WHERE e.extname IN ('dblink', 'postgres_fdw')";
// Which of dblink and postgres_fdw the login, or a role it can become, can use. dblink connects
// by a connection string: EXECUTE on one of its functions is enough, or USAGE on a foreign
// server of its wrapper. postgres_fdw connects only through a foreign server: USAGE on a server
// of its wrapper with a user mapping that applies to the role (its own, or PUBLIC's); its
// functions alone, which PUBLIC may run once it is installed, reach nothing.
constexpr char kUsableRemoteExtensionsQuery[] =
    "WITH reach AS (\n"
    "  SELECT r.oid FROM pg_catalog.pg_roles r\n"
    "  WHERE pg_catalog.pg_has_role(session_user, r.oid, 'MEMBER')),\n"
    "members AS (\n"
    "  SELECT e.extname, d.classid, d.objid FROM pg_catalog.pg_extension e\n"
    "  JOIN pg_catalog.pg_depend d\n"
    "    ON d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass\n"
    "   AND d.refobjid = e.oid AND d.deptype = 'e'\n"
    "  WHERE e.extname IN ('dblink', 'postgres_fdw'))\n"
    "SELECT DISTINCT m.extname FROM members m, reach\n"
    "WHERE (m.extname = 'dblink'\n"
    "       AND m.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass\n"
    "       AND pg_catalog.has_function_privilege(reach.oid, m.objid, 'EXECUTE'))\n"
    "   OR (m.classid = 'pg_catalog.pg_foreign_data_wrapper'::pg_catalog.regclass\n"
    "       AND EXISTS (\n"
    "         SELECT FROM pg_catalog.pg_foreign_server s\n"
    "         WHERE s.srvfdw = m.objid\n"
    "           AND pg_catalog.has_server_privilege(reach.oid, s.oid, 'USAGE')\n"
    "           AND (m.extname = 'dblink'\n"
    "                OR EXISTS (SELECT FROM pg_catalog.pg_user_mappings u\n"
    "                           WHERE u.srvid = s.oid AND u.umuser IN (reach.oid, 0)))))";
// Room for a random seed's text: sign, 17 significant digits, point and exponent.
constexpr size_t kSeedTextBytes = 32;
// Room for libpq's reason when a cancel request cannot be sent.
constexpr size_t kCancelErrorBytes = 256;
// How long a statement of the connector's own, stopped at its ready-by time (setReadyBy), may
// take to end after the cancel request, the sending of the request included; a session that has
// not answered by then is closed.
constexpr std::chrono::milliseconds kCancelGrace{1000};
// How long a cancel request sent for another thread (interrupt, cancelStatement) may take to
// reach the server: a server or link that does not take it by then is not waited for.
constexpr std::chrono::milliseconds kCancelSendBound{1000};
// How often the end of a cancel request's child process is asked for where the kernel gives no
// descriptor to wait on.
constexpr std::chrono::milliseconds kCancelChildPoll{10};
// How long past a statement's time-out the connector waits on a server that has not answered
// before it takes the server, or the link to it, for silent and closes the session: the server's
// own statement_timeout has stopped the statement by then.
constexpr std::chrono::milliseconds kSilenceGrace{1000};
// The answer to a statement whose server did not answer within its time-out and kSilenceGrace;
// its time-out in milliseconds follows, then kSilentServerEnd. Without a time-out of its own (a
// validation, bound by its ready-by time), kSilentServerUnbounded.
constexpr char kSilentServerStart[] = "Query timed out after ";
constexpr char kSilentServerEnd[] = " ms: the database server did not answer";
constexpr char kSilentServerUnbounded[] = "The database server did not answer in time";

constexpr char kTablesQuery[] =
    "SELECT table_name FROM information_schema.tables "
    "WHERE table_schema = $1 AND table_type = 'BASE TABLE'";
constexpr char kColumnsQuery[] =
    "SELECT column_name, data_type, is_nullable, column_default, ordinal_position\n"
    "FROM information_schema.columns\n"
    "WHERE table_schema = $1 AND table_name = $2\n"
    "ORDER BY ordinal_position";
// Key columns are matched to their constraint by schema and table as well as
// by name: constraint names are unique only within a schema, and two tables
// of the same name in different schemas both get "<table>_pkey".
constexpr char kPrimaryKeyQuery[] =
    "SELECT kcu.column_name\n"
    "FROM information_schema.table_constraints tc\n"
    "JOIN information_schema.key_column_usage kcu\n"
    "  ON tc.constraint_name = kcu.constraint_name\n"
    " AND tc.constraint_schema = kcu.constraint_schema\n"
    " AND tc.table_name = kcu.table_name\n"
    "WHERE tc.table_schema = $1 AND tc.table_name = $2\n"
    "  AND tc.constraint_type = 'PRIMARY KEY'";

struct ResultDeleter {
    void operator()(PGresult* res) const { PQclear(res); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

using Clock = std::chrono::steady_clock;

// Waits until `fd` has one of `events` (POLLIN, POLLOUT), not beyond `deadline` (the epoch: no
// bound). False at the deadline and on an error of the descriptor.
bool waitForEvents(int fd, short events, Clock::time_point deadline) {
    if (fd < 0) {
        return false;
    }
    const bool bounded = deadline != Clock::time_point{};
    for (;;) {
        int64_t left = -1;
        if (bounded) {
            left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
        }
        pollfd watched{fd, events, 0};
        const int ready = poll(&watched, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Waits until `socket` can be read (`reading`) or written, not beyond `deadline`. False at the
// deadline and on an error of the socket.
bool waitForSocket(int socket, bool reading, Clock::time_point deadline) {
    return waitForEvents(socket, static_cast<short>(reading ? POLLIN : POLLOUT), deadline);
}

// Waits until libpq has sent all it holds for the server and can hand out the next result
// without waiting (PQisBusy false), not beyond `deadline` (the epoch: no bound). False at the
// deadline, and where libpq can take in no more (refused the memory for it) while the result is
// still incomplete: PQgetResult would then wait on the socket itself, with no bound, for what a
// silent server or link never sends. True also when the session failed, whose results then say
// so.
bool awaitResults(PGconn* conn, Clock::time_point deadline) {
    for (;;) {
        const int unsent = PQflush(conn);
        if (unsent < 0 || (unsent == 0 && PQisBusy(conn) == 0)) {
            return true;
        }
        const short events = static_cast<short>(POLLIN | (unsent > 0 ? POLLOUT : 0));
        if (!waitForEvents(PQsocket(conn), events, deadline)) {
            return PQsocket(conn) < 0;
        }
        if (PQconsumeInput(conn) != 1) {
            return PQstatus(conn) == CONNECTION_BAD || PQisBusy(conn) == 0;
        }
    }
}

// Sends the cancel request `cancel` holds, not waiting beyond `deadline`. libpq's PQcancel waits
// on its own connection for the server to take the request, with no bound a silent server or link
// cannot extend; it may run in a child process of its own (it is safe where only
// async-signal-safe calls are), which is killed at the deadline. Whether the server took it.
bool cancelWithin(pg_cancel* cancel, Clock::time_point deadline) {
    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        char reason[kCancelErrorBytes];
        _exit(PQcancel(cancel, reason, sizeof(reason)) == 1 ? 0 : 1);
    }
    // The child's end is awaited on a descriptor of its own, which no other child shares; where
    // the kernel has none, by asking every kCancelChildPoll.
    int status = 0;
    bool ended = false;
    const int ended_fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (ended_fd >= 0) {
        ended = waitForEvents(ended_fd, POLLIN, deadline);
        close(ended_fd);
    } else {
        while (!ended && Clock::now() < deadline) {
            ended = waitpid(child, &status, WNOHANG) == child;
            if (!ended) {
                std::this_thread::sleep_for(kCancelChildPoll);
            }
        }
        if (ended) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    if (!ended) {
        kill(child, SIGKILL);
    }
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Drives libpq's non-blocking opening of a session (PQconnectPoll, PQresetPoll: `step`) to its
// end, not beyond `deadline`; true once the session is open.
bool openWithin(PGconn* conn, PostgresPollingStatusType (*step)(PGconn*),
                Clock::time_point deadline) {
    // As libpq asks: at first as if the last step had answered "writing".
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED ||
            !waitForSocket(PQsocket(conn), state == PGRES_POLLING_READING, deadline)) {
            return false;
        }
        state = step(conn);
    }
    return PQstatus(conn) == CONNECTION_OK;
}

// The earlier of the ready-by time (the epoch: none) and the client's own bound on opening a
// session from now.
Clock::time_point openDeadline(Clock::time_point ready_by) {
    const Clock::time_point own =
        Clock::now() + std::chrono::seconds(kPostgresConnectTimeoutSeconds);
    return ready_by == Clock::time_point{} ? own : std::min(ready_by, own);
}

// Whether the statement begun at `started` was stopped for its time: past `timeout_ms`, its
// request's libraries are stopped (the daemon's watch does so a grace after the time-out), so
// what libpq reported since (its want of memory) is not the statement's outcome.
bool stoppedForTime(Clock::time_point started, int32_t timeout_ms) {
    const MemoryAccount* account = currentMemoryAccount();
    return timeout_ms > 0 && account != nullptr && account->librariesStopped() &&
           Clock::now() - started >= std::chrono::milliseconds(timeout_ms);
}

// An unpredictable seed for the server's random(), in [-1, 1], as text; false when the process's
// random source gives none.
bool randomSeedText(std::array<char, kSeedTextBytes>& text) {
    std::array<unsigned char, sizeof(uint64_t)> bytes{};
    {
        // A thread's first draw sets up OpenSSL's generator for the thread: not stopped halfway.
        const LibraryRefusalSuspended drawing;
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            return false;
        }
    }
    uint64_t bits = 0;
    std::memcpy(&bits, bytes.data(), sizeof(bits));
    // The top 53 bits, as many as a double holds, spread over [-1, 1).
    const double seed = std::ldexp(static_cast<double>(bits >> 11), -52) - 1.0;
    return std::snprintf(text.data(), text.size(), "%.17g", seed) > 0;
}

// Runs `sql` on `session` (in non-blocking mode) as PQexec does, with `values` bound when given,
// waiting no later than `deadline`; whether every result succeeded. Past the deadline, false with
// *timed_out set, the session left busy.
bool succeedsWithin(PGconn* session, const char* sql, const std::vector<const char*>* values,
                    Clock::time_point deadline, bool* timed_out) {
    const int sent = values == nullptr
                         ? PQsendQuery(session, sql)
                         : PQsendQueryParams(session, sql, static_cast<int>(values->size()),
                                             nullptr, values->data(), nullptr, nullptr, 0);
    if (sent != 1) {
        return false;
    }
    bool succeeded = true;
    for (;;) {
        if (!awaitResults(session, deadline)) {
            *timed_out = true;
            return false;
        }
        const ResultPtr next{PQgetResult(session)};
        if (!next) {
            return succeeded;
        }
        const ExecStatusType status = PQresultStatus(next.get());
        succeeded = succeeded && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
    }
}

// Rolls back the prepared transaction `gid` of the session's database as `owner`, the role that
// prepared it (ROLLBACK PREPARED is refused to any other but a superuser), which the session's
// login must be able to become; the session is left running as it. Within `deadline`: past it,
// false with *timed_out set.
bool rollBackPreparedOn(PGconn* session, const std::string& owner, const std::string& gid,
                        Clock::time_point deadline, bool* timed_out) {
    const std::vector<const char*> role{owner.c_str()};
    if (!succeedsWithin(session, kSetRole, &role, deadline, timed_out)) {
        return false;
    }
    // The name cannot be bound: ROLLBACK PREPARED takes a literal, quoted by libpq.
    char* literal = PQescapeLiteral(session, gid.data(), gid.size());
    if (literal == nullptr) {
        return false;
    }
    const std::string rollback = std::string("ROLLBACK PREPARED ") + literal;
    PQfreemem(literal);
    return succeedsWithin(session, rollback.c_str(), nullptr, deadline, timed_out);
}

// A command tag's row count; a count beyond the 32-bit field is clamped.
int32_t parseAffectedRows(const char* text) {
    const long long count = std::strtoll(text, nullptr, 10);
    if (count > INT32_MAX) {
        return INT32_MAX;
    }
    return count < 0 ? 0 : static_cast<int32_t>(count);
}

}  // namespace

PostgreSQLConnector::~PostgreSQLConnector() {
    if (conn != nullptr && in_transaction) {
        executeInternal(kRollback, {}, false);
        in_transaction = false;
    }
    closeConnection();
}

void PostgreSQLConnector::refreshCancelHandle() {
    std::lock_guard<std::mutex> lock(cancel_mutex_);
    if (cancel_ != nullptr) {
        PQfreeCancel(cancel_);
        cancel_ = nullptr;
    }
    if (conn != nullptr) {
        cancel_ = PQgetCancel(conn);
    }
}

void PostgreSQLConnector::interrupt() {
    interrupted_ = true;
    sendCancelRequest(Clock::now() + kCancelSendBound);
}

void PostgreSQLConnector::cancelStatement() {
    cancelled_ = true;
    sendCancelRequest(Clock::now() + kCancelSendBound);
}

void PostgreSQLConnector::noteMessage(int64_t bytes) {
    if (bytes > kPooledMessageBytes) {
        grown_buffers_ = true;
    }
}

void PostgreSQLConnector::noticeReceived(void* self, const PGresult* notice) {
    // Server notices (warnings such as "there is no transaction in progress") are not errors of
    // the statement; libpq would print them on stderr.
    static_cast<PostgreSQLConnector*>(self)->noteMessage(
        static_cast<int64_t>(std::strlen(PQresultErrorMessage(notice))));
}

bool PostgreSQLConnector::sendCancelRequest(Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(cancel_mutex_);
    if (cancel_ == nullptr || cancel_sent_.exchange(true)) {
        return false;
    }
    return cancelWithin(cancel_, deadline);
}

Clock::time_point PostgreSQLConnector::serverDeadline() const {
    return give_up_at_ != Clock::time_point{} ? give_up_at_ : ready_by_;
}

pg_result* PostgreSQLConnector::runOwn(const char* sql, const std::vector<const char*>* values,
                                       Clock::time_point deadline, bool* timed_out) {
    *timed_out = false;
    if (conn == nullptr) {
        return nullptr;
    }
    const int sent = values == nullptr
                         ? PQsendQuery(conn, sql)
                         : PQsendQueryParams(conn, sql, static_cast<int>(values->size()), nullptr,
                                             values->data(), nullptr, nullptr, 0);
    if (sent != 1) {
        return nullptr;
    }
    // Every result, the last one kept, as PQexec would; each waited for within `deadline`.
    ResultPtr last;
    for (;;) {
        if (!awaitResults(conn, deadline)) {
            *timed_out = true;
            return nullptr;
        }
        ResultPtr next{PQgetResult(conn)};
        if (!next) {
            return last.release();
        }
        last = std::move(next);
    }
}

bool PostgreSQLConnector::control(const char* sql) {
    bool timed_out = false;
    ResultPtr res(runOwn(sql, nullptr, serverDeadline(), &timed_out));
    if (timed_out) {
        giveUpOnServer();
    }
    return res && PQresultStatus(res.get()) == PGRES_COMMAND_OK;
}

std::string PostgreSQLConnector::silentServerError() const {
    if (statement_timeout_ms <= 0) {
        return kSilentServerUnbounded;
    }
    return kSilentServerStart + std::to_string(statement_timeout_ms) + kSilentServerEnd;
}

void PostgreSQLConnector::giveUpOnServer() {
    server_silent_ = true;
    closeConnection();
}

bool PostgreSQLConnector::applyStatementTimeout() {
    const int32_t wanted = statement_timeout_ms > 0 ? statement_timeout_ms : 0;
    if (wanted == applied_timeout_ms_ || PQtransactionStatus(conn) != PQTRANS_IDLE) {
        return true;
    }
    const std::string set = "SET statement_timeout = " + std::to_string(wanted);
    if (!control(set.c_str())) {
        return false;
    }
    applied_timeout_ms_ = wanted;
    return true;
}

std::string PostgreSQLConnector::stoppedBeforeSending(Clock::time_point started) const {
    if (interrupted_) {
        return kInterruptedStatement;
    }
    if (cancelled_) {
        return kClientGoneError;
    }
    const MemoryAccount* account = currentMemoryAccount();
    if (account == nullptr || !account->librariesStopped()) {
        return "";
    }
    if (stoppedForTime(started, statement_timeout_ms)) {
        return statementTimedOutError(statement_timeout_ms);
    }
    // Refused memory (its answer is the refusal's), or stopped for a client that has gone.
    return account->refusal() != MemoryRefusal::kNone
               ? std::string(MemoryLimitExceeded(account->refusal()).what())
               : std::string(kClientGoneError);
}

void PostgreSQLConnector::closeConnection() {
    forgetPreparedBefore();
    if (conn != nullptr) {
        {
            std::lock_guard<std::mutex> lock(cancel_mutex_);
            PQfreeCancel(cancel_);
            cancel_ = nullptr;
        }
        PQfinish(conn);
        conn = nullptr;
    }
}

bool PostgreSQLConnector::readOnly() const {
    return access_mode != AccessMode::read_write || read_only_borrower;
}

bool PostgreSQLConnector::setReadOnly(bool read_only) {
    // What a read-only borrower leaves beyond its rolled-back transactions (prepared statements,
    // advisory locks) goes with every borrower's session in resetSession.
    read_only_borrower = read_only;
    return true;
}

bool PostgreSQLConnector::resetSession() {
    if (conn == nullptr) {
        return true;
    }
    if (PQtransactionStatus(conn) != PQTRANS_IDLE) {
        return false;
    }
    if (!control(kDiscardSession)) {
        return false;
    }
    // RESET ALL within it set statement_timeout and search_path back to the session's start.
    applied_timeout_ms_ = 0;
    // What a key's statement prepared, where its answer could not end it (an exception, a time
    // that ran out), is ended before the next borrower comes, or the session is not lent again:
    // its next key's statement would take what others prepare meanwhile for its own.
    endPreparedSinceStatement();
    if (conn == nullptr || prepared_before_) {
        forgetPreparedBefore();
        return false;
    }
    std::array<char, kSeedTextBytes> seed_text{};
    if (!randomSeedText(seed_text)) {
        return false;
    }
    const std::vector<const char*> values{seed_text.data()};
    bool timed_out = false;
    ResultPtr remote(
        runOwn(kReseedAndRemoteSessionsPossible, &values, serverDeadline(), &timed_out));
    if (timed_out) {
        giveUpOnServer();
    }
    if (!remote || PQresultStatus(remote.get()) != PGRES_TUPLES_OK ||
        PQntuples(remote.get()) != 1) {
        return false;
    }
    if (std::strcmp(PQgetvalue(remote.get(), 0, 1), "t") == 0) {
        return reopenSession();
    }
    applySchema();
    return true;
}

bool PostgreSQLConnector::reopenSession() {
    const LibraryRefusalSuspended reopening;  // as connect opens a session
    if (ready_by_ == Clock::time_point{}) {
        PQreset(conn);
    } else if (PQresetStart(conn) != 1 || !openWithin(conn, PQresetPoll, openDeadline(ready_by_))) {
        // Not open in time: the half-open session is dropped with the rest (isConnected false).
        ready_timed_out_ = Clock::now() >= ready_by_;
        refreshCancelHandle();
        return false;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        return false;
    }
    // The old session and any transaction in it are gone; the new one
    // needs the schema again.
    in_transaction = false;
    forgetPreparedBefore();
    applied_timeout_ms_ = 0;
    PQsetnonblocking(conn, 1);
    refreshCancelHandle();
    applySchema();
    return conn != nullptr;
}

std::string PostgreSQLConnector::schemaInUse() const {
    return schema.empty() ? kDefaultSchema : schema;
}

bool PostgreSQLConnector::connect(const DataSourceConfig& new_config) {
    if (conn != nullptr) {
        disconnect();
    }
    source_id = new_config.id;
    access_mode = new_config.access_mode;
    schema = new_config.schema;

    const auto params = postgresConnectParams(new_config);
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [key, value] : params) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    ready_timed_out_ = false;
    // expand_dbname 0: the database name is a name, never a connection string. Bounded by the
    // ready-by time, the session is opened without blocking (libpq's own bound is whole seconds).
    PGconn* handle = nullptr;
    bool opened = false;
    // Opening a session looks its host up and may set up OpenSSL, GSSAPI and the name services
    // for the whole process on their first use: libpq's allocations are counted, never refused.
    std::optional<LibraryRefusalSuspended> opening(std::in_place);
    if (ready_by_ == Clock::time_point{}) {
        handle = PQconnectdbParams(keys.data(), values.data(), 0);
        opened = handle != nullptr && PQstatus(handle) == CONNECTION_OK;
    } else {
        handle = PQconnectStartParams(keys.data(), values.data(), 0);
        opened = handle != nullptr && PQstatus(handle) != CONNECTION_BAD &&
                 openWithin(handle, PQconnectPoll, openDeadline(ready_by_));
        ready_timed_out_ = !opened && Clock::now() >= ready_by_;
    }
    opening.reset();
    if (!opened) {
        last_error = handle == nullptr  ? std::string("out of memory")
                     : ready_timed_out_ ? std::string(kNotReadyInTime)
                                        : std::string(PQerrorMessage(handle));
        PQfinish(handle);
        return false;
    }
    conn = handle;
    // Nothing sent waits on a full socket: what does not fit now is sent as its answer is awaited
    // (awaitResults), within the same bound.
    PQsetnonblocking(conn, 1);
    applied_timeout_ms_ = 0;
    interrupted_ = false;
    grown_buffers_ = false;
    refreshCancelHandle();
    PQsetNoticeReceiver(conn, &PostgreSQLConnector::noticeReceived, this);
    applySchema();
    learnLoginRights();
    return true;
}

pg_result* PostgreSQLConnector::askBeforeReady(const char* sql) {
    if (conn == nullptr) {
        return nullptr;
    }
    cancel_sent_ = false;
    bool timed_out = false;
    ResultPtr answer(runOwn(sql, nullptr, ready_by_, &timed_out));
    if (!timed_out) {
        return answer.release();
    }
    // Out of time (a lock it waits on, a server that does not answer): the statement is stopped,
    // and the session given up when it does not even answer that, the cancel request's sending
    // included, within kCancelGrace.
    ready_timed_out_ = true;
    const Clock::time_point grace = Clock::now() + kCancelGrace;
    if (!sendCancelRequest(grace) || !awaitResults(conn, grace)) {
        closeConnection();
        return nullptr;
    }
    while (ResultPtr next{PQgetResult(conn)}) {
        if (!awaitResults(conn, grace)) {
            closeConnection();
            return nullptr;
        }
    }
    return nullptr;
}

void PostgreSQLConnector::learnLoginRights() {
    // Unknown is treated as too much: a read grant is then refused, never given too much.
    login_rights_ = "the login role's rights could not be read";
    ready_timed_out_ = false;
    ResultPtr res(askBeforeReady(kLoginRightsQuery));
    if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
        return;
    }
    const auto text = [&res](int row, const char* column) -> std::string {
        const int field = PQfnumber(res.get(), column);
        return field < 0 ? std::string() : PQgetvalue(res.get(), row, field);
    };
    bool superuser = false;
    bool replication = false;
    bool remote_extensions = false;
    std::vector<std::string> superusers_reached;
    std::vector<std::string> replication_reached;
    std::vector<std::string> server_roles;
    std::vector<std::string> file_functions;
    for (int row = 0; row < PQntuples(res.get()); ++row) {
        const std::string name = text(row, "name");
        if (text(row, "kind") == "function") {
            file_functions.push_back(name);
            continue;
        }
        if (text(row, "kind") == "extension") {
            remote_extensions =
                remote_extensions || name != "postgres_fdw" || text(row, "servers") == "t";
            continue;
        }
        const bool login = text(row, "login") == "t";
        if (text(row, "superuser") == "t") {
            if (login) {
                superuser = true;
            } else {
                superusers_reached.push_back(name);
            }
        }
        if (text(row, "replication") == "t") {
            if (login) {
                replication = true;
            } else {
                replication_reached.push_back(name);
            }
        }
        if (text(row, "server_role") == "t") {
            server_roles.push_back(name);
        }
    }
    const auto list = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        std::string joined;
        for (const std::string& name : names) {
            joined += (joined.empty() ? "" : ", ") + name;
        }
        return joined;
    };
    // A superuser in reach reaches everything else too: that alone is said.
    if (superuser) {
        login_rights_ = "the login role is a superuser";
        return;
    }
    if (!superusers_reached.empty()) {
        login_rights_ = "the login role can become a superuser (" + list(superusers_reached) + ")";
        return;
    }
    std::vector<std::string> reasons;
    if (replication) {
        reasons.push_back("the login role has REPLICATION");
    }
    if (!replication_reached.empty()) {
        reasons.push_back("the login role can become a role with REPLICATION (" +
                          list(replication_reached) + ")");
    }
    if (!server_roles.empty()) {
        reasons.push_back("the login role is a member of " + list(server_roles));
    }
    if (!file_functions.empty()) {
        reasons.push_back("the login role can execute " + list(file_functions));
    }
    if (remote_extensions) {
        ResultPtr usable(askBeforeReady(kUsableRemoteExtensionsQuery));
        if (!usable || PQresultStatus(usable.get()) != PGRES_TUPLES_OK) {
            return;
        }
        std::vector<std::string> extensions;
        for (int row = 0; row < PQntuples(usable.get()); ++row) {
            extensions.push_back(PQgetvalue(usable.get(), row, 0));
        }
        if (!extensions.empty()) {
            reasons.push_back("the login role can use " + list(extensions));
        }
    }
    login_rights_.clear();
    for (const std::string& reason : reasons) {
        login_rights_ += (login_rights_.empty() ? "" : "; ") + reason;
    }
}

namespace {

// How a prepared transaction of the server `server` is told from another in pg_prepared_xacts: a
// name may be used again once its transaction has ended, a transaction id only after the ids wrap
// around.
std::string preparedKey(const std::string& server, const PGresult* res, int row) {
    return server + ' ' + PQgetvalue(res, row, 0) + ' ' + PQgetvalue(res, row, 1);
}

// The server a session talks to, as its prepared transactions are named (preparedKey).
std::string serverOf(PGconn* session) {
    const char* host = PQhost(session);
    const char* port = PQport(session);
    return std::string(host != nullptr ? host : "") + ':' + (port != nullptr ? port : "");
}

// The prepared transactions that requests without a key make through this process while a key's
// statement runs on the same server, so that the key's statement does not take them for its own.
// A key's statement opens a window before it first reads the server's prepared transactions; a
// keyless statement that names two-phase commit reads them around itself, and what it made is
// noted while any window is open, kept until every window opened before it has closed.
class KeylessPrepared {
  public:
    static KeylessPrepared& instance() {
        static KeylessPrepared registry;
        return registry;
    }

    uint64_t openWindow() {
        std::lock_guard<std::mutex> lock(mutex_);
        windows_.insert(++last_);
        return last_;
    }

    void closeWindow(uint64_t window) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto open = windows_.find(window); open != windows_.end()) {
            windows_.erase(open);
        }
        while (!made_.empty() && (windows_.empty() || made_.front().first < *windows_.begin())) {
            made_.pop_front();
        }
    }

    void keylessStarted() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++running_;
    }

    // A keyless statement ended, having made `made`; with `made` null, before it could tell. It
    // counts as ended only once `made` is noted.
    void keylessEnded(const std::vector<std::string>* made) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (made != nullptr && !windows_.empty()) {
                for (const std::string& key : *made) {
                    made_.emplace_back(++last_, key);
                }
            }
            --running_;
        }
        ended_.notify_all();
    }

    // What keyless statements made since `window` opened, once none runs, waiting for them no
    // later than `deadline` (the epoch: not at all).
    std::vector<std::string> madeSince(uint64_t window, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (deadline != Clock::time_point{}) {
            ended_.wait_until(lock, deadline, [this] { return running_ == 0; });
        }
        std::vector<std::string> keys;
        for (const auto& [noted, key] : made_) {
            if (noted > window) {
                keys.push_back(key);
            }
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }

  private:
    std::mutex mutex_;                 // guards every member below
    std::condition_variable ended_;    // a keyless statement ended (running_ fell)
    uint64_t last_ = 0;                // the last number given to a window or a noted transaction
    std::multiset<uint64_t> windows_;  // the windows open now
    int running_ = 0;                  // keyless statements running now
    std::deque<std::pair<uint64_t, std::string>> made_;  // noted transactions, oldest first
};

// A keyless statement that names two-phase commit, running (KeylessPrepared): ended whatever
// ends it.
class KeylessTwoPhase {
  public:
    explicit KeylessTwoPhase(bool running) : running_(running) {
        if (running_) {
            KeylessPrepared::instance().keylessStarted();
        }
    }
    ~KeylessTwoPhase() {
        if (running_) {
            KeylessPrepared::instance().keylessEnded(nullptr);
        }
    }
    KeylessTwoPhase(const KeylessTwoPhase&) = delete;
    KeylessTwoPhase& operator=(const KeylessTwoPhase&) = delete;

    void ended(const std::vector<std::string>& made) {
        if (running_) {
            // A refusal of memory while `made` is noted leaves the end to the destructor.
            KeylessPrepared::instance().keylessEnded(&made);
            running_ = false;
        }
    }

  private:
    bool running_;
};

}  // namespace

void PostgreSQLConnector::forgetPreparedBefore() {
    prepared_before_.reset();
    if (prepared_window_ != 0) {
        KeylessPrepared::instance().closeWindow(prepared_window_);
        prepared_window_ = 0;
    }
}

std::optional<std::vector<std::string>> PostgreSQLConnector::preparedKeys() {
    const ResultPtr res(readPreparedTransactions());
    if (!res) {
        return std::nullopt;
    }
    const std::string server = serverOf(conn);
    std::vector<std::string> keys;
    for (int row = 0; row < PQntuples(res.get()); ++row) {
        keys.push_back(preparedKey(server, res.get(), row));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

pg_result* PostgreSQLConnector::readPreparedTransactions() {
    bool timed_out = false;
    ResultPtr res(runOwn(kPreparedTransactionsQuery, nullptr, serverDeadline(), &timed_out));
    if (timed_out) {
        giveUpOnServer();
    }
    if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
        return nullptr;
    }
    return res.release();
}

void PostgreSQLConnector::discardSessionState() {
    if (conn != nullptr && control(kDiscardSession)) {
        // RESET ALL within it set statement_timeout and search_path back to the session's start.
        applied_timeout_ms_ = 0;
        applySchema();
    }
}

bool PostgreSQLConnector::notePreparedTransactions() {
    if (prepared_before_) {
        return true;  // those made since an earlier statement, not ended yet, are looked for too
    }
    if (prepared_window_ == 0) {
        prepared_window_ = KeylessPrepared::instance().openWindow();
    }
    prepared_before_ = preparedKeys();
    if (!prepared_before_) {
        forgetPreparedBefore();
        return false;
    }
    return true;
}

std::string PostgreSQLConnector::endPreparedSinceStatement() {
    if (!prepared_before_ || conn == nullptr) {
        return "";
    }
    // A failed transaction the text left answers nothing until it is rolled back, as it would be
    // when the session is handed back; the text's answer is its failure anyway.
    if (PQtransactionStatus(conn) == PQTRANS_INERROR) {
        control(kRollback);
        in_transaction = false;
        if (conn == nullptr) {
            return "";
        }
    }
    ResultPtr res(readPreparedTransactions());
    if (!res && conn != nullptr && PQtransactionStatus(conn) == PQTRANS_IDLE) {
        // The text's settings may stop the question (a statement_timeout of 1 ms): asked again
        // in the session as it is handed on.
        discardSessionState();
        res.reset(readPreparedTransactions());
    }
    if (!res) {
        return "";  // looked for again at the hand-over, while the session lasts
    }
    struct Made {
        std::string key;
        std::string gid;
        std::string owner;
        std::string database;
        bool here;
    };
    const std::string server = serverOf(conn);
    std::vector<Made> made;
    for (int row = 0; row < PQntuples(res.get()); ++row) {
        std::string key = preparedKey(server, res.get(), row);
        if (!std::binary_search(prepared_before_->begin(), prepared_before_->end(), key)) {
            made.push_back(
                {std::move(key), PQgetvalue(res.get(), row, 1), PQgetvalue(res.get(), row, 2),
                 PQgetvalue(res.get(), row, 3),
                 std::strcmp(PQgetvalue(res.get(), row, 3), PQgetvalue(res.get(), row, 4)) == 0});
        }
    }
    res.reset();
    // Those that requests without a key made meanwhile are theirs.
    const auto notOperators = [&made](const std::vector<std::string>& operators) {
        made.erase(std::remove_if(made.begin(), made.end(),
                                  [&operators](const Made& one) {
                                      return std::binary_search(operators.begin(), operators.end(),
                                                                one.key);
                                  }),
                   made.end());
    };
    notOperators(KeylessPrepared::instance().madeSince(prepared_window_, {}));
    if (made.empty()) {
        forgetPreparedBefore();
        return "";
    }
    // ROLLBACK PREPARED runs outside a transaction, as the session's login, whatever the text set
    // (a role, statement_timeout, default_transaction_read_only): the transaction it left open
    // and its settings go as they go when the session is handed back. A text that left one open
    // is answered so, should nothing it prepared be left to end.
    if (PQtransactionStatus(conn) != PQTRANS_IDLE) {
        text_left_open_ = PQtransactionStatus(conn) == PQTRANS_INTRANS;
        control(kRollback);
        in_transaction = false;
    }
    discardSessionState();
    // A keyless statement still running may have made one of them: it is waited for (its locks
    // are not waited on by this session, whose transaction is gone).
    notOperators(KeylessPrepared::instance().madeSince(prepared_window_, serverDeadline()));
    forgetPreparedBefore();
    if (made.empty()) {
        return "";
    }
    text_left_open_ = false;
    std::string left;
    for (const Made& one : made) {
        bool ended = false;
        if (!one.here) {
            ended = rollBackPreparedIn(one.database, one.owner, one.gid);
        } else if (conn != nullptr) {
            bool timed_out = false;
            ended = rollBackPreparedOn(conn, one.owner, one.gid, serverDeadline(), &timed_out);
            if (timed_out) {
                giveUpOnServer();
            }
        }
        if (!ended) {
            left += (left.empty() ? "" : ", ") + quoteSqlLiteral(one.gid);
        }
    }
    if (conn != nullptr) {
        discardSessionState();  // the login's own role again
    }
    if (!left.empty()) {
        return kPreparedLeftStart + left + kPreparedLeftEnd;
    }
    return kPreparedRolledBack;
}

bool PostgreSQLConnector::rollBackPreparedIn(const std::string& database, const std::string& owner,
                                             const std::string& gid) {
    if (conn == nullptr) {
        return false;
    }
    const Clock::time_point deadline =
        serverDeadline() != Clock::time_point{}
            ? serverDeadline()
            : Clock::now() + std::chrono::seconds(kPostgresConnectTimeoutSeconds);
    // The session's own settings (server, login, password, TLS) with the other database's name.
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfo(conn),
                                                                               PQconninfoFree);
    if (!options) {
        return false;
    }
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (option->val != nullptr && std::strcmp(option->keyword, "dbname") != 0) {
            keys.push_back(option->keyword);
            values.push_back(option->val);
        }
    }
    keys.push_back("dbname");
    values.push_back(database.c_str());
    keys.push_back(nullptr);
    values.push_back(nullptr);
    const std::unique_ptr<PGconn, decltype(&PQfinish)> other(
        [&keys, &values] {
            const LibraryRefusalSuspended opening;  // as connect opens a session
            return PQconnectStartParams(keys.data(), values.data(), 0);
        }(),
        PQfinish);
    if (!other || PQstatus(other.get()) == CONNECTION_BAD) {
        return false;
    }
    {
        const LibraryRefusalSuspended opening;
        if (!openWithin(other.get(), PQconnectPoll, openDeadline(deadline))) {
            return false;
        }
    }
    PQsetnonblocking(other.get(), 1);
    PQsetNoticeProcessor(
        other.get(), [](void*, const char*) {}, nullptr);
    bool timed_out = false;
    return rollBackPreparedOn(other.get(), owner, gid, deadline, &timed_out);
}

void PostgreSQLConnector::applySchema() {
    if (conn == nullptr || schema.empty()) {
        return;
    }
    const std::vector<const char*> values{schema.c_str()};
    bool timed_out = false;
    ResultPtr res(runOwn(kSetSearchPath, &values, serverDeadline(), &timed_out));
    if (timed_out) {
        giveUpOnServer();
    }
}

void PostgreSQLConnector::disconnect() {
    if (conn == nullptr) {
        return;
    }
    if (in_transaction) {
        rollback();
    }
    closeConnection();
}

bool PostgreSQLConnector::isConnected() const {
    return conn != nullptr && PQstatus(conn) == CONNECTION_OK;
}

bool PostgreSQLConnector::validate() {
    if (conn == nullptr) {
        return false;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        return reopenSession();
    }
    return executeInternal(kValidationQuery, {}, false).success;
}

QueryResult PostgreSQLConnector::query(const std::string& sql,
                                       const std::vector<std::string>& params) {
    return executeInternal(sql, params, true);
}

QueryResult PostgreSQLConnector::execute(const std::string& sql,
                                         const std::vector<std::string>& params) {
    return executeInternal(sql, params, true);
}

// The results of the statement sent last on a connection, read one at a time. Nothing else
// runs on the connection until they are all read: whatever ends the reading early (a row refused,
// an exception) asks the server to end the statement and reads and drops what is left, so the
// connection is ready for the next statement afterwards.
class PostgreSQLConnector::PendingResults {
  public:
    explicit PendingResults(PostgreSQLConnector& connector) : connector_(connector) {}
    ~PendingResults() { stop(); }
    PendingResults(const PendingResults&) = delete;
    PendingResults& operator=(const PendingResults&) = delete;

    // The next result; null once there is none left. A COPY's data is ended as soon as its
    // result is handed out: the data from the server is read and dropped, none is sent to it.
    // Each is waited for no later than the connector's serverDeadline: a server silent past it
    // loses its session (giveUpOnServer), and there is none left.
    ResultPtr next() {
        if (done_) {
            return nullptr;
        }
        if (connector_.conn == nullptr ||
            !awaitResults(connector_.conn, connector_.serverDeadline())) {
            return giveUp();
        }
        ResultPtr res(PQgetResult(connector_.conn));
        if (!res) {
            done_ = true;
            return res;
        }
        const ExecStatusType status = PQresultStatus(res.get());
        if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
            PQputCopyEnd(connector_.conn, kCopyDataNotSent);
        }
        if (status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
            char* data = nullptr;
            for (;;) {
                const int got = PQgetCopyData(connector_.conn, &data, 1);
                if (got > 0) {
                    PQfreemem(data);
                } else if (got < 0) {
                    break;
                } else if (!waitForSocket(PQsocket(connector_.conn), true,
                                          connector_.serverDeadline()) ||
                           PQconsumeInput(connector_.conn) != 1) {
                    giveUp();
                    break;
                }
            }
        }
        return res;
    }

    // Reads and drops what is left.
    void drain() {
        while (next()) {
        }
    }

    // Ends the statement early: the server is asked to stop it, and what it sent meanwhile is
    // read and dropped.
    void stop() {
        if (!done_) {
            connector_.sendCancelRequest(std::min(connector_.serverDeadline() == Clock::time_point{}
                                                      ? Clock::time_point::max()
                                                      : connector_.serverDeadline(),
                                                  Clock::now() + kCancelSendBound));
            drain();
        }
    }

  private:
    static constexpr char kCopyDataNotSent[] = "COPY data is not sent through this connection";

    ResultPtr giveUp() {
        done_ = true;
        if (connector_.conn != nullptr) {
            connector_.giveUpOnServer();
        }
        return nullptr;
    }

    PostgreSQLConnector& connector_;
    bool done_ = false;
};

struct PostgreSQLConnector::ResultsRead {
    // The status of the statement's last result, or the first that is no success.
    ExecStatusType status = PGRES_FATAL_ERROR;
    // Why the reading stopped before the end (the statement was then stopped): empty when it
    // did not.
    std::string stopped;
    // Refused as a text of several statements before anything ran (see executeInternal).
    bool several = false;
    // The command tag of the last statement that ended ("BEGIN", "SELECT 1", ...).
    std::string tag;
};

namespace {

// The frame of a row's message (its type, length and field count) and of each value in it.
constexpr int64_t kRowMessageFrameBytes = 7;
constexpr int64_t kValueFrameBytes = 4;
// The SQLSTATE of a syntax error, and the server function that reports a text of several
// statements sent as one through the extended protocol with it, before anything runs.
constexpr char kSyntaxErrorState[] = "42601";
constexpr char kParseMessageFunction[] = "exec_parse_message";

// The largest message of the rows of `res` (each row came in one), and what libpq holds for them
// all: the result itself, and each row's message, which its input buffer held whole to read it.
struct RowsHeld {
    int64_t largest_message = 0;
    int64_t held = 0;
};
RowsHeld heldForRows(const PGresult* res) {
    const int rows = PQntuples(res);
    const int fields = PQnfields(res);
    RowsHeld rows_held{0, static_cast<int64_t>(PQresultMemorySize(res))};
    for (int t = 0; t < rows; ++t) {
        int64_t message = kRowMessageFrameBytes;
        for (int f = 0; f < fields; ++f) {
            message += kValueFrameBytes + PQgetlength(res, t, f);
        }
        rows_held.largest_message = std::max(rows_held.largest_message, message);
        rows_held.held += message;
    }
    return rows_held;
}

// Bytes charged to an account while the memory they stand for is held.
class HeldCharge {
  public:
    HeldCharge(MemoryAccount* account, int64_t bytes) : account_(account), bytes_(bytes) {}
    ~HeldCharge() {
        if (account_ != nullptr) {
            account_->release(bytes_);
        }
    }
    HeldCharge(const HeldCharge&) = delete;
    HeldCharge& operator=(const HeldCharge&) = delete;

  private:
    MemoryAccount* account_;
    int64_t bytes_;
};

// Whether `res` is the extended protocol's refusal of a text of several statements, reported
// before anything runs. Some servers do not name their functions: any syntax error is then taken
// for it (sent again as several statements, a true one fails the same way, having run nothing).
bool refusedAsSeveral(const PGresult* res) {
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    if (state == nullptr || std::strcmp(state, kSyntaxErrorState) != 0) {
        return false;
    }
    const char* function = PQresultErrorField(res, PG_DIAG_SOURCE_FUNCTION);
    return function == nullptr || std::strcmp(function, kParseMessageFunction) == 0;
}

}  // namespace

PostgreSQLConnector::ResultsRead PostgreSQLConnector::readResults(PendingResults& pending,
                                                                  bool last_statement_only,
                                                                  QueryResult& result) {
    // Rows are handed to keepRow one at a time, each while libpq's memory for it is charged:
    // by the process's allocator as libpq takes it, else here once libpq has read the row.
    // With `last_statement_only`, a statement's rows are kept here (the request's memory) until
    // the next statement's results begin, and the last one's handed on at the end.
    MemoryAccount* account = currentMemoryAccount();
    MemoryAccount* const charged_here = libraryMemoryCharged() ? nullptr : account;
    ResultsRead read;
    bool failed = false;
    bool statement_ended = true;  // the next result begins a statement
    bool first = true;
    std::vector<std::map<std::string, std::string>> kept;
    while (ResultPtr res = pending.next()) {
        const ExecStatusType status = PQresultStatus(res.get());
        const bool is_first = first;
        first = false;
        if (failed) {
            continue;  // what follows the failure (a COPY's end) changes nothing
        }
        if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK &&
            status != PGRES_COMMAND_OK) {
            // An error, or a status that answers nothing (an empty text, a COPY).
            noteMessage(static_cast<int64_t>(std::strlen(PQresultErrorMessage(res.get()))));
            failed = true;
            read.status = status;
            read.several = is_first && status == PGRES_FATAL_ERROR && refusedAsSeveral(res.get());
            continue;
        }
        if (statement_ended) {
            statement_ended = false;
            kept.clear();
            result.columns.clear();
            result.affected_rows = 0;
            const int fields = PQnfields(res.get());
            for (int f = 0; f < fields; ++f) {
                result.columns.emplace_back(PQfname(res.get(), f));
            }
        }
        if (status != PGRES_SINGLE_TUPLE) {
            statement_ended = true;
            read.status = status;
            read.tag = PQcmdStatus(res.get());
        }
        if (status == PGRES_COMMAND_OK) {
            const char* count = PQcmdTuples(res.get());
            if (count != nullptr && *count != '\0') {
                result.affected_rows = parseAffectedRows(count);
            }
        }
        const int tuples = PQntuples(res.get());
        if (tuples == 0) {
            continue;
        }
        const RowsHeld rows_held = heldForRows(res.get());
        noteMessage(rows_held.largest_message);
        if (charged_here != nullptr && !charged_here->charge(rows_held.held, /*may_fail=*/true)) {
            read.stopped = MemoryLimitExceeded(charged_here->refusal()).what();
            pending.stop();
            return read;
        }
        const HeldCharge charged(charged_here, rows_held.held);
        const int fields = static_cast<int>(result.columns.size());
        for (int t = 0; t < tuples; ++t) {
            std::map<std::string, std::string> row;
            for (int f = 0; f < fields; ++f) {
                row[result.columns[f]] =
                    PQgetisnull(res.get(), t, f) ? std::string() : PQgetvalue(res.get(), t, f);
            }
            if (t + 1 == tuples) {
                res.reset();  // its values are copied: what is left is the row's copy
            }
            if (last_statement_only) {
                kept.push_back(std::move(row));
            } else if (!keepRow(result, std::move(row))) {
                read.stopped = kRowsRefused;
                pending.stop();
                return read;
            }
        }
    }
    if (!failed) {
        for (auto& row : kept) {
            if (!keepRow(result, std::move(row))) {
                read.stopped = kRowsRefused;
                return read;
            }
        }
    }
    return read;
}

QueryResult PostgreSQLConnector::executeInternal(const std::string& sql,
                                                 const std::vector<std::string>& params,
                                                 bool users_text) {
    QueryResult result;
    const auto started = std::chrono::steady_clock::now();
    if (conn == nullptr) {
        result.error = kNotConnected;
        ++queries_failed;
        return result;
    }

    if (holdsNulByte(sql, params)) {
        result.error = kNulInSqlText;
        last_error = result.error;
        ++queries_failed;
        return result;
    }

    if (interrupted_) {
        result.error = kInterruptedStatement;
        last_error = result.error;
        ++queries_failed;
        return result;
    }
    cancelled_ = false;
    cancel_sent_ = false;
    server_silent_ = false;
    // No wait on the server outlasts the statement's time-out by more than kSilenceGrace; without
    // one, the ready-by time bounds it (a validation). The bound goes with the statement.
    struct GiveUpAt {
        PostgreSQLConnector& connector;
        Clock::time_point before;
        ~GiveUpAt() { connector.give_up_at_ = before; }
    } give_up_at{*this, give_up_at_};
    if (statement_timeout_ms > 0) {
        const Clock::time_point own =
            started + std::chrono::milliseconds(statement_timeout_ms) + kSilenceGrace;
        give_up_at_ = give_up_at_ == Clock::time_point{} ? own : std::min(own, give_up_at_);
    }
    // A refusal of libpq's memory may come while it grows its buffers for a message it then
    // never hands out: the session is closed when given back. Seen once all of the statement's
    // reading (its rollback included) is done: declared before all of it.
    struct RefusalsSeen {
        PostgreSQLConnector& connector;
        MemoryAccount* account;
        ~RefusalsSeen() {
            if (account != nullptr && account->librariesStopped()) {
                connector.grown_buffers_ = true;
            }
        }
    } refusals_seen{*this, currentMemoryAccount()};
    // The request's statement does not run without its time-out: a failure of the daemon's own
    // statement before it (the server's, or a refusal of the request's memory) stops it.
    if (!applyStatementTimeout()) {
        result.error = server_silent_ ? silentServerError() : stoppedBeforeSending(started);
        if (result.error.empty()) {
            result.error = conn != nullptr ? std::string(PQerrorMessage(conn)) : kNotConnected;
        }
        last_error = result.error;
        ++queries_failed;
        return result;
    }
    int64_t sent = static_cast<int64_t>(sql.size());
    for (const std::string& param : params) {
        sent += static_cast<int64_t>(param.size());
    }
    noteMessage(sent);

    text_left_open_ = false;
    // What a key's text does ends with its request: two-phase commit would leave a transaction
    // (its locks, a slot of the server's) behind it, or end another's.
    if (users_text && borrowed_by_key && namesTwoPhaseCommand(sql)) {
        result.error = kTwoPhaseCommitRefused;
        last_error = result.error;
        ++queries_failed;
        return result;
    }
    const bool guarded = readOnly();
    if (guarded && startsWithKeyword(sql, "copy")) {
        result.error = kCopyRefused;
        last_error = result.error;
        ++queries_failed;
        return result;
    }
    // Whatever the text's spelling, a prepared transaction it makes is found by its effect.
    const bool prepared_checked = users_text && borrowed_by_key;
    if (prepared_checked && !notePreparedTransactions()) {
        result.error = server_silent_ ? silentServerError() : std::string(kPreparedUnread);
        last_error = result.error;
        ++queries_failed;
        return result;
    }
    // The operator's two-phase commit: what it prepares is told apart from a key's statement's
    // running meanwhile (KeylessPrepared).
    const bool keyless_prepares = users_text && !borrowed_by_key && namesTwoPhaseCommand(sql);
    KeylessTwoPhase keyless_two_phase(keyless_prepares);
    const std::optional<std::vector<std::string>> keyless_before =
        keyless_prepares ? preparedKeys() : std::nullopt;
    // BEGIN inside an open transaction would only warn and leave that one's mode; a read-only
    // statement starts its own.
    if (guarded && PQtransactionStatus(conn) != PQTRANS_IDLE) {
        control(kRollback);
        in_transaction = false;
    }
    if (guarded && (conn == nullptr || !control(kBeginReadOnly))) {
        result.error = server_silent_ ? silentServerError() : std::string(PQerrorMessage(conn));
        last_error = result.error;
        ++queries_failed;
        return result;
    }
    // Rolled back once the statement's results are read, also when an exception ends the reading
    // (declared before the reading, so that ends first).
    struct ReadOnlyBracket {
        PostgreSQLConnector& connector;
        bool open;
        void close() {
            if (open && connector.conn != nullptr) {
                connector.control(kRollback);
            }
            open = false;
        }
        ~ReadOnlyBracket() { close(); }
    } bracket{*this, guarded};

    // Only a read-write source's text without parameters may hold several statements. Outside a
    // transaction it goes through the extended protocol first, whose rows are handed on as they
    // arrive; within one, that protocol's refusal of several would end the transaction.
    const bool several_allowed = params.empty() && !guarded;
    // The extended protocol's values, bound as text (made before anything is sent).
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) {
        values.push_back(p.c_str());
    }
    // Sends the text, as several statements or through the extended protocol; false when it was
    // not sent (not_sent says why). A request stopped or refused memory before it sends nothing:
    // its answer is the stop's or the refusal's, and nothing ran. libpq's allocations while it
    // sends are never refused, so that the text goes whole or not at all; a sending that fails
    // all the same may have left part of it in libpq's buffer, which nothing may send on after
    // it: the session is closed.
    std::string not_sent;
    // Sent as a text that may change the database: from then on, a stop of the daemon's (the
    // time-out, a silent server, the client gone, the source closing, rows refused) says that
    // what it did may have taken effect; the server may have committed it before the stop.
    bool may_have_changed = false;
    const auto stopped = [&may_have_changed](const std::string& stop) {
        return may_have_changed ? stoppedAfterSending(stop) : stop;
    };
    const auto send = [&](bool as_text) {
        not_sent = stoppedBeforeSending(started);
        if (!not_sent.empty()) {
            return false;
        }
        // Whether a statement changes anything the server cannot tell beforehand (a SELECT may
        // call a function that writes), so every statement of a caller outside a read-only
        // transaction counts as changing the database for good once it is sent: its request
        // must not run a second time.
        if (users_text && !guarded) {
            noteActedOutside();
            may_have_changed = true;
        }
        int queued = 0;
        {
            const LibraryRefusalSuspended sending;
            queued = as_text ? PQsendQuery(conn, sql.c_str())
                             : PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()),
                                                 nullptr, values.empty() ? nullptr : values.data(),
                                                 nullptr, nullptr, 0);
        }
        if (queued != 1) {
            not_sent = PQerrorMessage(conn);
            closeConnection();
            return false;
        }
        PQsetSingleRowMode(conn);
        return true;
    };
    const bool as_several =
        several_allowed && conn != nullptr && PQtransactionStatus(conn) != PQTRANS_IDLE;
    ResultsRead read;
    if (conn == nullptr) {
        // The session was given up while the statement was being set up.
    } else if (!as_several) {
        // The extended protocol: a text holding more than one statement is refused by the server.
        if (send(false)) {
            PendingResults pending(*this);
            read = readResults(pending, false, result);
        }
    }
    if (not_sent.empty() && conn != nullptr && (as_several || (several_allowed && read.several))) {
        if (send(true)) {
            PendingResults pending(*this);
            read = readResults(pending, true, result);
        }
    }
    if (!not_sent.empty()) {
        result.error = not_sent;
        last_error = result.error;
        ++queries_failed;
        return result;
    }
    const bool ok =
        read.stopped.empty() && (read.status == PGRES_COMMAND_OK || read.status == PGRES_TUPLES_OK);
    // A statement stopped for its time is answered with that alone, within the time-out's bound:
    // the rows read before the stop (as many as the link brought in time, hundreds of megabytes
    // on a fast one) would make an answer that takes its client seconds more to receive.
    const auto withdrawRows = [&result] {
        result.rows.clear();
        result.rows_withdrawn = true;
    };
    if (server_silent_) {
        result.error = stopped(silentServerError());
        withdrawRows();
    } else if (!read.stopped.empty()) {
        result.error = stopped(read.stopped);
    } else if (!ok) {
        // Taken before anything else runs on the connection, which would
        // replace the message.
        const bool copy = read.status == PGRES_COPY_IN || read.status == PGRES_COPY_OUT ||
                          read.status == PGRES_COPY_BOTH;
        result.error = copy ? std::string() : PQerrorMessage(conn);
        if (result.error.empty()) {
            // A status that is no error to libpq (an empty statement, a COPY,
            // whose data is ended unread).
            result.error = std::string("Unexpected result: ") + PQresStatus(read.status);
        }
        if (interrupted_) {
            result.error = stopped(kInterruptedStatement);
        } else if (cancelled_) {
            result.error = stopped(kClientGoneError);
        } else if (stoppedForTime(started, statement_timeout_ms)) {
            result.error = stopped(statementTimedOutError(statement_timeout_ms));
            withdrawRows();
        }
    }
    // Within the bracket, a text that begins a transaction (BEGIN, or COMMIT or ROLLBACK AND
    // CHAIN, after which one is still open) ends inside it, as it would on a source that writes:
    // inOpenTransaction says so until endOpenTransaction.
    if (guarded && ok && users_text) {
        const bool chained = (read.tag == "COMMIT" || read.tag == "ROLLBACK") &&
                             PQtransactionStatus(conn) == PQTRANS_INTRANS;
        text_left_open_ = read.tag == "BEGIN" || read.tag == "START TRANSACTION" || chained;
    }
    bracket.close();
    if (keyless_before && conn != nullptr) {
        if (const auto after = preparedKeys()) {
            std::vector<std::string> made;
            std::set_difference(after->begin(), after->end(), keyless_before->begin(),
                                keyless_before->end(), std::back_inserter(made));
            keyless_two_phase.ended(made);
        }
    }
    if (prepared_checked) {
        if (const std::string prepared = endPreparedSinceStatement(); !prepared.empty()) {
            result.error = ok ? prepared : prepared + ". The text failed: " + result.error;
            last_error = result.error;
            result.affected_rows = 0;
            ++queries_failed;
            return result;
        }
    }
    if (!ok) {
        // The rows read before the statement failed stay where they went, as SQLite's do (but
        // for a statement stopped for its time, above).
        result.affected_rows = 0;
        last_error = result.error;
        ++queries_failed;
        return result;
    }

    result.success = true;
    result.execution_time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count();
    ++queries_executed;
    return result;
}

std::vector<std::string> PostgreSQLConnector::getTables() {
    return columnValues(executeInternal(kTablesQuery, {schemaInUse()}, false), "table_name");
}

std::vector<ColumnInfo> PostgreSQLConnector::getColumns(const std::string& table) {
    std::vector<ColumnInfo> columns;
    const std::vector<std::string> params{schemaInUse(), table};
    const QueryResult described = executeInternal(kColumnsQuery, params, false);
    if (described.success) {
        for (const auto& row : described.rows) {
            ColumnInfo column;
            for (const auto& [key, value] : row) {
                if (key == "column_name") {
                    column.name = value;
                } else if (key == "data_type") {
                    column.type = value;
                } else if (key == "is_nullable") {
                    column.nullable = value == "YES";
                } else if (key == "column_default") {
                    column.default_value = value;
                } else if (key == "ordinal_position") {
                    column.ordinal_position = static_cast<int32_t>(std::atoi(value.c_str()));
                }
            }
            columns.push_back(std::move(column));
        }
    }
    for (const auto& key :
         columnValues(executeInternal(kPrimaryKeyQuery, params, false), "column_name")) {
        for (auto& column : columns) {
            if (column.name == key) {
                column.primary_key = true;
                break;
            }
        }
    }
    return columns;
}

SchemaInfo PostgreSQLConnector::getSchema() {
    return listSchema(*this, source_id, "", schemaInUse());
}

std::string PostgreSQLConnector::escape(const std::string& value) {
    if (conn == nullptr) {
        return quoteSqlLiteral(value);
    }
    char* literal = PQescapeLiteral(conn, value.data(), value.size());
    if (literal == nullptr) {
        return "''";
    }
    std::string quoted(literal);
    PQfreemem(literal);
    return quoted;
}

bool PostgreSQLConnector::endOpenTransaction() {
    if (conn == nullptr) {
        return true;
    }
    // The server reports whether a transaction is open, whoever began it;
    // a failed one (INERROR) needs the rollback too.
    const PGTransactionStatusType status = PQtransactionStatus(conn);
    if (status == PQTRANS_INTRANS || status == PQTRANS_INERROR) {
        control(kRollback);
    }
    in_transaction = false;
    text_left_open_ = false;
    return conn != nullptr && PQtransactionStatus(conn) == PQTRANS_IDLE;
}

bool PostgreSQLConnector::inOpenTransaction() const {
    if (conn == nullptr) {
        return false;
    }
    const PGTransactionStatusType status = PQtransactionStatus(conn);
    return text_left_open_ || status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

bool PostgreSQLConnector::beginTransaction() {
    return beginTransactionWith(*this, conn != nullptr, in_transaction, "BEGIN");
}

bool PostgreSQLConnector::commit() {
    return commitTransaction(*this, conn != nullptr, in_transaction);
}

bool PostgreSQLConnector::rollback() {
    return rollbackTransaction(*this, conn != nullptr, in_transaction);
}

}  // namespace korvax::data
