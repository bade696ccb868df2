#include "datasources/postgresql_connector.h"

#include <libpq-fe.h>
#include <openssl/rand.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// session is then opened anew instead. And the session's replication origin, which DISCARD ALL
// keeps too (a borrower's pg_replication_origin_session_setup marks what the next one writes as
// replicated from elsewhere): whether a borrower could have set one up (`origin_possible`: EXECUTE
// on the setup function for PUBLIC, the login or a role it can become, or a superuser in reach),
// and whether the login can ask and reset it (`origin_resettable`). The server checks EXECUTE on
// every function a statement names before it runs any, whichever branch is taken, so the two
// functions that ask and reset are named only in kReseedResettingOrigin, for a login that may run
// them.
constexpr char kReseedAndRemoteSessionsPossible[] =
    "SELECT pg_catalog.setseed($1::pg_catalog.float8) AS seeded,\n"
    "       EXISTS (SELECT FROM pg_catalog.pg_extension\n"
    "               WHERE extname IN ('dblink', 'postgres_fdw')) AS remote,\n"
    "       NOT pg_catalog.pg_is_in_recovery()\n"
    "       AND (EXISTS (SELECT FROM pg_catalog.pg_proc p, pg_catalog.aclexplode(\n"
    "                      COALESCE(p.proacl, pg_catalog.acldefault('f', p.proowner))) a\n"
    "                    WHERE p.proname = 'pg_replication_origin_session_setup'\n"
    "                      AND p.pronamespace = 'pg_catalog'::pg_catalog.regnamespace\n"
    "                      AND a.privilege_type = 'EXECUTE'\n"
    "                      AND (a.grantee = 0\n"
    "                           OR pg_catalog.pg_has_role(session_user, a.grantee, 'MEMBER')))\n"
    "            OR EXISTS (SELECT FROM pg_catalog.pg_roles r\n"
    "                       WHERE r.rolsuper\n"
    "                         AND pg_catalog.pg_has_role(session_user, r.oid, 'MEMBER')))\n"
    "         AS origin_possible,\n"
    "       pg_catalog.has_function_privilege(\n"
    "         'pg_catalog.pg_replication_origin_session_is_setup()', 'EXECUTE')\n"
    "       AND pg_catalog.has_function_privilege(\n"
    "         'pg_catalog.pg_replication_origin_session_reset()', 'EXECUTE') AS origin_resettable";
// As kReseedAndRemoteSessionsPossible, for a login that may ask and reset the session's
// replication origin: it is reset where one is set (neither function runs on a server in
// recovery, where none can be).
constexpr char kReseedResettingOrigin[] =
    "SELECT pg_catalog.setseed($1::pg_catalog.float8) AS seeded,\n"
    "       EXISTS (SELECT FROM pg_catalog.pg_extension\n"
    "               WHERE extname IN ('dblink', 'postgres_fdw')) AS remote,\n"
    "       CASE WHEN pg_catalog.pg_is_in_recovery() THEN NULL\n"
    "            WHEN pg_catalog.pg_replication_origin_session_is_setup()\n"
    "            THEN pg_catalog.pg_replication_origin_session_reset()::pg_catalog.text\n"
    "       END AS origin_reset";
// Resets the session's replication origin where one is set (see kReseedResettingOrigin).
constexpr char kResetReplicationOrigin[] =
    "SELECT CASE WHEN pg_catalog.pg_is_in_recovery() THEN NULL\n"
    "            WHEN pg_catalog.pg_replication_origin_session_is_setup()\n"
    "            THEN pg_catalog.pg_replication_origin_session_reset()::pg_catalog.text\n"
    "       END AS origin_reset";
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
// functions it calls, which count by their own grants. A function counts by what it runs, not by
// its name: any function of the server's code (internal or C), whatever its schema and name, whose
// code (prosrc: the server's function, or the library's symbol) is that of one of the functions
// above, or one of adminpack's C functions (file_symbols: a library the server has, whether the
// extension is installed in this database or not), counts as they do; a superuser may make one
// (`CREATE FUNCTION public.cfg() ... LANGUAGE internal AS 'pg_config'`) and leave PUBLIC its
// EXECUTE. One outside pg_catalog is named with its schema. Such copies are looked for among the
// functions made after the server's initialisation (oid 16384 and up, the server's first for
// objects not its own), through the index on oid: the server's own, below it, are what they are
// named, and a scan of them all by their code would cost every check a few times more.
constexpr char kLoginRightsQuery[] =
    "WITH server_roles (name) AS (\n"
    "  VALUES ('pg_execute_server_program'::pg_catalog.name), ('pg_write_server_files'),\n"
    "         ('pg_read_server_files'), ('pg_signal_backend'), ('pg_monitor'),\n"
    "         ('pg_read_all_stats'), ('pg_read_all_settings'), ('pg_stat_scan_tables'),\n"
    "         ('pg_checkpoint'), ('pg_maintain')),\n"
    "file_functions AS (\n"
    "  SELECT p.oid, p.proname, p.pronamespace, p.prolang, p.prosrc, p.prosecdef, p.proacl,\n"
    "         p.proowner\n"
    "  FROM pg_catalog.pg_proc p\n"
    "  WHERE p.pronamespace = 'pg_catalog'::pg_catalog.regnamespace\n"
    "    AND (p.proname IN ('lo_import', 'lo_export', 'pg_read_file', 'pg_read_binary_file',\n"
    "                       'pg_ls_dir', 'pg_stat_file', 'pg_show_all_file_settings',\n"
    "                       'pg_hba_file_rules', 'pg_ident_file_mappings', 'pg_current_logfile',\n"
    "                       'pg_config', 'pg_file_write', 'pg_file_sync', 'pg_file_rename',\n"
    "                       'pg_file_unlink', 'pg_file_read', 'pg_file_length', 'pg_logdir_ls')\n"
    "         OR p.proname LIKE 'pg\\_ls\\_%dir')),\n"
    "file_symbols (symbol) AS (\n"
    "  VALUES ('pg_file_write'::pg_catalog.text), ('pg_file_write_v1_1'), ('pg_file_sync'),\n"
    "         ('pg_file_rename'), ('pg_file_rename_v1_1'), ('pg_file_unlink'),\n"
    "         ('pg_file_unlink_v1_1'), ('pg_logdir_ls'), ('pg_logdir_ls_v1_1'))\n"
    "SELECT 'role' AS kind, name, login, superuser, replication, server_role, false AS servers\n"
    "FROM (SELECT r.oid, r.rolname AS name, r.rolname = session_user AS login,\n"
    "             r.rolsuper AS superuser, r.rolreplication AS replication,\n"
    "             r.rolname IN (SELECT name FROM server_roles) AS server_role\n"
    "      FROM pg_catalog.pg_roles r) roles\n"
    "WHERE (superuser OR replication OR server_role)\n"
    "  AND pg_catalog.pg_has_role(session_user, oid, 'MEMBER')\n"
    "UNION ALL\n"
    "SELECT DISTINCT 'function',\n"
    "       CASE WHEN p.pronamespace = 'pg_catalog'::pg_catalog.regnamespace THEN p.proname\n"
    "            ELSE p.pronamespace::pg_catalog.regnamespace::pg_catalog.text\n"
    "                 || '.' || p.proname\n"
    "       END, false, false, false, false, false\n"
    "FROM (SELECT * FROM file_functions\n"
    "      UNION ALL\n"
    "      SELECT c.oid, c.proname, c.pronamespace, c.prolang, c.prosrc, c.prosecdef, c.proacl,\n"
    "             c.proowner\n"
    "      FROM pg_catalog.pg_proc c\n"
    "      WHERE c.oid >= 16384\n"
    "        AND c.prolang IN (SELECT l.oid FROM pg_catalog.pg_language l\n"
    "                          WHERE l.lanname IN ('internal', 'c'))\n"
    "        AND (c.prosrc IN (SELECT f.prosrc FROM file_functions f)\n"
    "             OR c.prosrc IN (SELECT symbol FROM file_symbols))) p,\n"
    "     pg_catalog.aclexplode(COALESCE(p.proacl, pg_catalog.acldefault('f', p.proowner))) a\n"
    "WHERE (p.prosecdef OR p.prolang NOT IN (SELECT l.oid FROM pg_catalog.pg_language l\n"
    "                                        WHERE l.lanpltrusted))\n"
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
// How long a statement of the connector's own, stopped at its ready-by time (setReadyBy), may
// take to end after the cancel request, the sending of the request included; a session that has
// not answered by then is closed.
constexpr std::chrono::milliseconds kCancelGrace{1000};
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

// A command tag's row count; a count beyond the 32-bit field is clamped.
int32_t parseAffectedRows(const char* text) {
    const long long count = std::strtoll(text, nullptr, 10);
    if (count > INT32_MAX) {
        return INT32_MAX;
    }
    return count < 0 ? 0 : static_cast<int32_t>(count);
}

// Marks a statement of the connector's as running while it lives (see SessionStop).
class StatementRunning {
  public:
    explicit StatementRunning(SessionStop& stop) : stop_(stop) { stop_.statementStarted(); }
    ~StatementRunning() { stop_.statementEnded(); }
    StatementRunning(const StatementRunning&) = delete;
    StatementRunning& operator=(const StatementRunning&) = delete;

  private:
    SessionStop& stop_;
};

}  // namespace

PostgreSQLConnector::~PostgreSQLConnector() {
    if (conn != nullptr && in_transaction) {
        executeInternal(kRollback, {}, false);
        in_transaction = false;
    }
    closeConnection();
}

void PostgreSQLConnector::refreshCancelHandle() {
    if (conn == nullptr) {
        stop_->closing();
        return;
    }
    stop_->opened(PQgetCancel(conn), PQbackendPID(conn), PQsocket(conn));
}

void PostgreSQLConnector::interrupt() {
    interrupted_ = true;
    stop_->stopStatement();
}

void PostgreSQLConnector::cancelStatement() {
    cancelled_ = true;
    stop_->stopStatement();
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
    return stop_->cancelWithin(deadline);
}

bool PostgreSQLConnector::clearOfLateCancels() {
    // The server stops whatever statement the session runs when a cancel request reaches it, the
    // next borrower's included: a session such a request may still reach runs nothing more.
    if (conn == nullptr || stop_->awaitNoCancelToLand(serverDeadline())) {
        return true;
    }
    closeConnection();
    closed_for_late_cancel_ = true;
    last_error = kLateCancelMayLand;
    return false;
}

Clock::time_point PostgreSQLConnector::serverDeadline() const {
    return give_up_at_ != Clock::time_point{} ? give_up_at_ : ready_by_;
}

pg_result* PostgreSQLConnector::runOwn(const char* sql, const std::vector<const char*>* values,
                                       Clock::time_point deadline, bool* timed_out) {
    *timed_out = false;
    if (conn == nullptr || !clearOfLateCancels()) {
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
    if (conn != nullptr) {
        stop_->closing();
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
    std::array<char, kSeedTextBytes> seed_text{};
    if (!randomSeedText(seed_text)) {
        return false;
    }
    const std::vector<const char*> values{seed_text.data()};
    bool timed_out = false;
    const auto reseed = [&](const char* sql) {
        ResultPtr answer(runOwn(sql, &values, serverDeadline(), &timed_out));
        if (timed_out) {
            giveUpOnServer();
        }
        if (answer &&
            (PQresultStatus(answer.get()) != PGRES_TUPLES_OK || PQntuples(answer.get()) != 1)) {
            answer.reset();
        }
        return answer;
    };
    ResultPtr reseeded =
        reseed(origin_resettable_ ? kReseedResettingOrigin : kReseedAndRemoteSessionsPossible);
    if (!reseeded && origin_resettable_ && conn != nullptr) {
        // The server refuses the whole statement, none of it run, where the login may no longer
        // ask or reset the origin (its EXECUTE revoked since the last hand-over): asked again as
        // for any login.
        origin_resettable_ = false;
        reseeded = reseed(kReseedAndRemoteSessionsPossible);
    }
    if (!reseeded) {
        return false;
    }
    const auto yes = [&reseeded](const char* column) {
        const int field = PQfnumber(reseeded.get(), column);
        return field >= 0 && std::strcmp(PQgetvalue(reseeded.get(), 0, field), "t") == 0;
    };
    if (yes("remote")) {
        return reopenSession();
    }
    if (yes("origin_possible")) {
        // A borrower may have set up a replication origin: reset by the login where it may ask,
        // which every later hand-over then does in its one round trip; else the session goes.
        if (!yes("origin_resettable")) {
            return reopenSession();
        }
        origin_resettable_ = true;
        ResultPtr reset(runOwn(kResetReplicationOrigin, nullptr, serverDeadline(), &timed_out));
        if (timed_out) {
            giveUpOnServer();
        }
        if (!reset || PQresultStatus(reset.get()) != PGRES_TUPLES_OK) {
            origin_resettable_ = false;
            return false;
        }
    }
    applySchema();
    return true;
}

bool PostgreSQLConnector::reopenSession() {
    const LibraryRefusalSuspended reopening;  // as connect opens a session
    stop_->closing();                         // the session's socket goes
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
    closed_for_late_cancel_ = false;
    grown_buffers_ = false;
    origin_resettable_ = false;
    refreshCancelHandle();
    PQsetNoticeReceiver(conn, &PostgreSQLConnector::noticeReceived, this);
    applySchema();
    learnLoginRights();
    return true;
}

pg_result* PostgreSQLConnector::askBeforeReady(const char* sql) {
    // Checked before the statement counts as running: a stop that comes while the check waits
    // is then this statement's.
    if (conn == nullptr || !clearOfLateCancels()) {
        return nullptr;
    }
    const StatementRunning running(*stop_);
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

namespace {

// What the rights read as where they could not be read: unknown is treated as too much, so a
// grant is then refused, never given too much.
constexpr char kRightsUnread[] = "the login role's rights could not be read";
// What reaches other sessions of the server whatever a borrower's grant: dblink, which runs any
// command there as whatever role its connection names (PREPARE TRANSACTION, or COMMIT PREPARED and
// ROLLBACK PREPARED of someone else's), in a session that outlives the request. postgres_fdw
// only reads and writes the foreign tables made on its servers, in a remote transaction that
// ends with the borrower's own.
constexpr char kReachesThroughDblink[] = "the login role can use dblink";

// loginReachBeyondSession's words for the extensions `usable` names (the rows of
// kUsableRemoteExtensionsQuery).
std::string reachOf(const PGresult* usable) {
    for (int row = 0; row < PQntuples(usable); ++row) {
        if (std::strcmp(PQgetvalue(usable, row, 0), "dblink") == 0) {
            return kReachesThroughDblink;
        }
    }
    return "";
}

}  // namespace

void PostgreSQLConnector::refreshLoginReach() {
    login_reach_ = kRightsUnread;
    ready_timed_out_ = false;
    ResultPtr usable(askBeforeReady(kUsableRemoteExtensionsQuery));
    if (usable && PQresultStatus(usable.get()) == PGRES_TUPLES_OK) {
        login_reach_ = reachOf(usable.get());
    }
}

void PostgreSQLConnector::learnLoginRights() {
    login_rights_ = kRightsUnread;
    login_reach_ = kRightsUnread;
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
    bool dblink = false;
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
            dblink = dblink || name == "dblink";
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
    // A superuser in reach reaches everything else too: that alone is said. It may run every
    // function of an installed dblink.
    if (superuser || !superusers_reached.empty()) {
        login_rights_ =
            superuser ? std::string("the login role is a superuser")
                      : "the login role can become a superuser (" + list(superusers_reached) + ")";
        login_reach_ = dblink ? kReachesThroughDblink : "";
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
        login_reach_ = reachOf(usable.get());
    } else {
        login_reach_.clear();
    }
    login_rights_.clear();
    for (const std::string& reason : reasons) {
        login_rights_ += (login_rights_.empty() ? "" : "; ") + reason;
    }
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
        // A session closed for a cancel request that may still land says so to every later
        // statement, whichever of its own statements found it.
        result.error = closed_for_late_cancel_ ? kLateCancelMayLand : kNotConnected;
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
    if (!clearOfLateCancels()) {
        result.error = kLateCancelMayLand;
        ++queries_failed;
        return result;
    }
    cancelled_ = false;
    const StatementRunning running(*stop_);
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
