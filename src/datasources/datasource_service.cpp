// The daemon's data-source service: the configured SQL sources, their pools and
// their usage statistics, kept by source id in memory only.
//
// Locking: sources_mutex guards the three maps and the last_used/last_error
// fields of every SourceMetrics. It is held only for map look-ups and changes,
// never while a connection is opened, a connector is awaited or a pool's health
// thread is joined, so that /health, /metrics and heartbeats never stall behind
// a slow source (only stop, once no request runs any more, shuts the pools down
// with it held). Pools and metrics are shared: a request that found them keeps
// them alive until it has given its connector back, even when the source is
// removed or the daemon stops meanwhile.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/memory_account.h"
#include "common/resource_shortage.h"
#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "datasources/connection_pool.h"
#include "datasources/data_connector_factory.h"
#include "datasources/db_access.h"

namespace korvax::data {

namespace {

// How long a connection test waits for a pooled connector.
constexpr int32_t kTestAcquireTimeoutMs = 5000;
// How long a catalogue request (schema, tables) waits for a pooled connector.
constexpr int32_t kCatalogueAcquireTimeoutMs = 30000;
// How long a query or statement whose request names no positive time-out may run.
constexpr int32_t kDefaultStatementTimeoutMs = 30000;
// How often a running statement asks whether its client is still there.
constexpr std::chrono::milliseconds kClientCheckInterval{100};

// The answer to a request that may only read a source whose connector cannot be made to.
constexpr char kNotReadOnly[] = "Data source cannot be opened read-only";
// The answer to a request that got no connector within its time-out.
constexpr char kNoConnector[] = "Failed to acquire connection";
// The answer to a catalogue request (schema, tables) that could not read the catalogue; the
// cause follows.
constexpr char kCatalogueUnreadable[] = "Cannot read the data source's catalogue: ";

// The answer (503) to a request that would wait for a connection while its client's requests
// already wait in as many workers as its part allows (AcquireFailure::kNoRoomToWait).
constexpr char kNoRoomToWait[] =
    "Server busy: too many of this client's requests wait for a connection, try again later";
// Why a wait for a connection ended with none the request could take, after kNoConnector and
// ": ": others held them all to the end of its time-out (AcquireFailure::kTimedOut), or the
// source's connections were closed meanwhile, as the source is removed or the daemon stops
// (AcquireFailure::kStopped).
constexpr char kNoConnectionFree[] = "no connection of the data source came free in time";
constexpr char kConnectionsClosing[] = "the data source's connections are closing";

// The busy text (503) for a borrow that failed as `failure` says, or null where the failure is
// answered as no connector (see noConnectorCause).
const char* busyRefusal(AcquireFailure failure) {
    return failure == AcquireFailure::kNoRoomToWait ? kNoRoomToWait : nullptr;
}

// What follows kNoConnector for a borrow that failed as `failure` says, or null where nothing
// does (none of the source's connectors could connect, or be made ready in time).
const char* noConnectorCause(AcquireFailure failure) {
    switch (failure) {
        case AcquireFailure::kTimedOut:
            return kNoConnectionFree;
        case AcquireFailure::kStopped:
            return kConnectionsClosing;
        case AcquireFailure::kNone:
        case AcquireFailure::kConnectFailed:
        case AcquireFailure::kNotReadyInTime:
        case AcquireFailure::kNoRoomToWait:
            break;
    }
    return nullptr;
}

// The answer to a key held to reading a source whose login role can do more; the reason (the
// connector's words) follows.
constexpr char kReadGrantCannotHold[] = "A read grant cannot hold on this data source: ";
// The answer to a key that may write a source whose login role reaches other sessions of the
// server (another server's too) from inside its own, with the login's rights: no bound of the
// request's session holds what it does there. The reason (the connector's words) follows.
constexpr char kWriteGrantCannotHold[] = "A write grant cannot hold on this data source: ";

// The answer to a query or statement whose text ended inside a transaction (BEGIN without its
// COMMIT), which was rolled back.
constexpr char kTransactionLeftOpen[] =
    "The SQL text ended inside a transaction, which was rolled back: what the text did in it is "
    "not kept (end each transaction a text begins with COMMIT or ROLLBACK within the same text)";

// The answer to a request under a read grant whose connector could not ask the database what
// the login role may do within the request's time limit (a catalogue locked, a server that does
// not answer).
constexpr char kRightsNotCheckedInTime[] =
    "Failed to acquire connection: the login role's rights could not be checked within the "
    "request's time limit";

// The answer to a source that could not be added; its cause follows after ": ".
constexpr char kSourceNotAdded[] = "Failed to add data source";
constexpr char kSourceExists[] = "Data source already exists: ";

// A driver's message without the line break drivers end their messages with.
std::string withoutTrailingBlanks(std::string message) {
    message.erase(message.find_last_not_of(" \t\r\n") + 1);
    return message;
}

// How long past a statement's time-out its request's C library allocations are refused: a
// library whose own time-out acts at the deadline (SQLite's between steps, the server's own for
// PostgreSQL) has reported it by then; one deep in a single step (a row of huge values) is
// stopped at its next allocation.
constexpr std::chrono::milliseconds kLibraryStopGrace{500};

// While alive, asks `client_gone` every kClientCheckInterval on a thread of its own and, once
// the client has gone, cancels the connector's statement (again at every check, so a cancel
// that arrived between two statements of one request is not lost). Once the client has gone,
// or kLibraryStopGrace after the statement's `timeout_ms` has run out, the request's memory
// account refuses its libraries' next allocations (MemoryAccount::stopLibraries), so that even a
// statement that makes no step the library could stop at ends at once.
class ClientWatch {
  public:
    ClientWatch(DataConnector& connector, const ClientGoneCheck& client_gone, int32_t timeout_ms)
        : account_(sharedCurrentMemoryAccount()) {
        if (!client_gone) {
            return;
        }
        const auto stop_at = std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(timeout_ms) + kLibraryStopGrace;
        try {
            thread_ = std::thread([this, &connector, client_gone, stop_at] {
                std::unique_lock<std::mutex> lock(mutex_);
                while (!wake_.wait_for(lock, kClientCheckInterval, [this] { return done_; })) {
                    const bool gone = client_gone();
                    if (gone) {
                        connector.cancelStatement();
                    }
                    if (account_ && (gone || std::chrono::steady_clock::now() >= stop_at)) {
                        account_->stopLibraries();
                    }
                }
            });
        } catch (const std::system_error& e) {
            // No thread to spare: the statement runs unwatched, bounded by its time-out.
            logError(std::string("[ZaveVozava] Cannot watch a statement's client: ") + e.what());
        }
    }
    ~ClientWatch() {
        if (!thread_.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

  private:
    const std::shared_ptr<MemoryAccount> account_;  // the request's (may be empty)
    std::mutex mutex_;                              // guards done_
    std::condition_variable wake_;
    bool done_ = false;  // the statement has ended: stop watching
    std::thread thread_;
};

// How a request borrows: read-only (requestReadsOnly), and whether under a read grant
// (requestHeldToReading).
struct BorrowFor {
    bool read_only = false;
    bool read_grant = false;
};

// Borrows a connector of `pool` within `timeout_ms` for a request of `party` (requestParty),
// held to that party's share of the pool, read-only when `how.read_only`. Under a read grant the
// connector lent asks its database what the login role may do now, before anything of the
// request runs on it (the pool keeps the answer as its latest word): roles change while
// connections stay open; the question counts against `timeout_ms` as the wait did. Under a key
// that may write, it asks the same way whether the login reaches other sessions from inside its
// own (DataConnector::loginReachBeyondSession), which refuses every key. An empty
// guard when none came (answered 503 with the busy text, a want of the daemon's, when the
// client's requests already wait in all the workers its part allows; otherwise "Failed to acquire
// connection", with the cause when the wait ended at its time-out or as the connections closed),
// when the database could not be asked in time, when the connector cannot hold to read-only, or
// when the login can do more than the grant gives (*refusal says why in all but the connect
// failure, *busy is set for the busy one and *grant_refused for the last; all stay untouched
// otherwise).
PooledConnectionGuard borrowConnector(const std::shared_ptr<ConnectionPool>& pool,
                                      int32_t timeout_ms, const std::string& party, BorrowFor how,
                                      std::string* refusal, bool* grant_refused = nullptr,
                                      bool* busy = nullptr) {
    PooledConnectionGuard guard(pool, timeout_ms, party);
    if (const char* text = busyRefusal(guard.failure())) {
        *refusal = text;
        if (busy != nullptr) {
            *busy = true;
        }
        noteResourceShortage();
    } else if (how.read_grant && guard.failure() == AcquireFailure::kNotReadyInTime) {
        // The check ran on a session opened for the request, given up when it ran out of time.
        *refusal = kRightsNotCheckedInTime;
    } else if (const char* cause = noConnectorCause(guard.failure())) {
        *refusal = std::string(kNoConnector) + ": " + cause;
    }
    if (!guard) {
        return guard;
    }
    // requestParty names a tenant exactly when a key made the request.
    const bool by_key = !party.empty();
    if (how.read_grant || by_key) {
        std::string cannot_hold;
        {
            // The connector's and the pool's word outlive the request.
            const ServiceMemory pooled;
            // The request waits on the database as it waited for the connector, within the same
            // time limit (the connector's ready-by time), and shows among the pool's waiters.
            const ConnectionPool::ReadyWait checking(*pool);
            if (how.read_grant) {
                guard->refreshLoginRights();
            } else {
                guard->refreshLoginReach();
            }
            if (guard->readyTimedOut()) {
                *refusal = kRightsNotCheckedInTime;
                guard.release();
                return guard;
            }
            if (how.read_grant) {
                pool->noteLoginRights(guard->loginRightsBeyondTables(),
                                      guard->loginReachBeyondSession());
            } else {
                pool->noteLoginReach(guard->loginReachBeyondSession());
            }
        }
        if (const std::string rights = guard->loginRightsBeyondTables();
            how.read_grant && !rights.empty()) {
            cannot_hold = kReadGrantCannotHold + rights;
        } else if (const std::string reach = guard->loginReachBeyondSession();
                   !how.read_grant && !reach.empty()) {
            cannot_hold = kWriteGrantCannotHold + reach;
        }
        if (!cannot_hold.empty()) {
            *refusal = cannot_hold;
            if (grant_refused != nullptr) {
                *grant_refused = true;
            }
            guard.release();
            return guard;
        }
    }
    if (how.read_only && !guard->setReadOnly(true)) {
        *refusal = kNotReadOnly;
        guard.release();
    }
    if (guard) {
        guard->setBorrowedByKey(by_key);
    }
    return guard;
}

// Reads a catalogue with `read` (a catalogue operation of a connector) on a connector of `pool`
// borrowed as borrowConnector does. An empty catalogue, and *error saying why, when no connector
// came, or when a statement of the read failed: the catalogue operations leave out what they
// could not read, and count each statement that failed.
template <typename Read>
auto readCatalogue(const std::shared_ptr<ConnectionPool>& pool, const std::string& party,
                   BorrowFor how, std::string* error, bool* grant_refused, const Read& read)
    -> decltype(read(std::declval<DataConnector&>())) {
    using Catalogue = decltype(read(std::declval<DataConnector&>()));
    std::string refusal = kNoConnector;
    bool refused = false;
    bool busy = false;
    PooledConnectionGuard guard =
        borrowConnector(pool, kCatalogueAcquireTimeoutMs, party, how, &refusal, &refused, &busy);
    if (!guard) {
        // A read grant that cannot hold is the request's refusal, and a busy source the daemon's
        // want, said as the other routes say them.
        *error = refused || busy ? refusal : kCatalogueUnreadable + refusal;
        if (grant_refused != nullptr) {
            *grant_refused = refused;
        }
        return Catalogue{};
    }
    const int64_t failed_before = guard->failedStatements();
    Catalogue catalogue = read(*guard.get());
    if (guard->failedStatements() != failed_before) {
        *error = kCatalogueUnreadable + withoutTrailingBlanks(guard->getLastError());
        return Catalogue{};
    }
    return catalogue;
}

// A data source's share of the connection budget, held while its add runs: given back when the
// add ends without storing the source, however it ends (a refusal of the request's memory while
// the pool is made throws past every return).
class HeldConnectionShare {
  public:
    HeldConnectionShare(std::mutex& mutex, int64_t& held, int64_t share)
        : mutex_(mutex), held_(held), share_(share) {}
    ~HeldConnectionShare() {
        if (share_ != 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ -= share_;
        }
    }
    HeldConnectionShare(const HeldConnectionShare&) = delete;
    HeldConnectionShare& operator=(const HeldConnectionShare&) = delete;
    // The source is stored: its share stays counted until it is removed.
    void keep() { share_ = 0; }

  private:
    std::mutex& mutex_;  // sources_mutex, which guards held_
    int64_t& held_;
    int64_t share_;
};

}  // namespace

bool ZaveVozava::addDataSource(const DataSourceConfig& config, std::string* refusal,
                               SourceOrigin origin) {
    return addDataSource(std::make_shared<const DataSourceConfig>(config), refusal, origin);
}

bool ZaveVozava::addDataSource(std::shared_ptr<const DataSourceConfig> shared_config,
                               std::string* refusal, SourceOrigin origin) {
    const DataSourceConfig& config = *shared_config;
    auto refuse = [&](const std::string& problem) {
        logError("[ZaveVozava] Refused data source " + config.id + ": " + problem);
        if (refusal != nullptr) {
            *refusal = problem;
        }
        return false;
    };
    // A source that is well-formed but could not be added: the fixed refusal, then its cause.
    auto notAdded = [&](std::string cause) {
        if (refusal != nullptr) {
            cause = withoutTrailingBlanks(std::move(cause));
            *refusal = cause.empty() ? kSourceNotAdded : kSourceNotAdded + (": " + cause);
        }
        return false;
    };
    if (const std::string problem = sourceConfigProblem(config); !problem.empty()) {
        return refuse(problem);
    }
    if (const std::string lookalike = sourceIdLookalikeProblem(config); !lookalike.empty()) {
        if (origin == SourceOrigin::kRequest) {
            return refuse(lookalike);
        }
        logError("[ZaveVozava] Data source " + config.id + " added from the command line: " +
                 lookalike + " (a request adding it would be refused)");
    }
    // The pool's share is held from here on, so two adds at once cannot both pass the budget;
    // it is given back unless the source is stored.
    const int64_t share = poolConnectionShare(config.pool_config);
    {
        std::lock_guard<std::mutex> lock(sources_mutex);
        if (data_sources.count(config.id) != 0) {
            logError("[ZaveVozava] Data source already exists: " + config.id);
            return notAdded(kSourceExists + config.id);
        }
        if (source_connections_held + share > kMaxTotalSourceConnections) {
            return refuse(connectionBudgetProblem());
        }
        source_connections_held += share;
    }
    HeldConnectionShare held(sources_mutex, source_connections_held, share);

    // Connections are opened without the lock; the id is checked again before
    // the source is stored, so of two concurrent adds of one id only one wins.
    auto pool = std::make_shared<ConnectionPool>(shared_config);
    if (!pool->initialize()) {
        logError("[ZaveVozava] Failed to initialize pool for: " + config.id);
        return notAdded(pool->lastConnectError());
    }

    bool stored = false;
    {
        std::lock_guard<std::mutex> lock(sources_mutex);
        if (data_sources.count(config.id) == 0) {
            // The records outlive the request, and the three tables change together: a refusal
            // between them would keep a source without its pool.
            noteChangeStored();
            const ServiceMemory kept;
            data_sources[config.id] = shared_config;
            connection_pools[config.id] = pool;
            source_metrics[config.id] = std::make_shared<SourceMetrics>();
            stored = true;
            held.keep();
        }
    }
    if (!stored) {
        logError("[ZaveVozava] Data source already exists: " + config.id);
        pool->shutdown();
        return notAdded(kSourceExists + config.id);
    }
    logInfo("[ZaveVozava] Added data source: " + config.id + " (" + connectorTypeName(config.type) +
            ")");
    return true;
}

bool ZaveVozava::removeDataSource(const std::string& source_id) {
    std::shared_ptr<ConnectionPool> pool;
    {
        std::lock_guard<std::mutex> lock(sources_mutex);
        auto it = connection_pools.find(source_id);
        if (it == connection_pools.end()) {
            return false;
        }
        noteChangeStored();
        pool = std::move(it->second);
        connection_pools.erase(it);
        const auto config = data_sources.find(source_id);
        if (config != data_sources.end()) {
            source_connections_held -= poolConnectionShare(config->second->pool_config);
            data_sources.erase(config);
        }
        source_metrics.erase(source_id);
    }
    // The source is gone from the maps; its health thread is joined without
    // the lock. Connectors still lent are closed as they come back.
    if (pool) {
        pool->shutdown();
    }
    logInfo("[ZaveVozava] Removed data source: " + source_id);
    return true;
}

void ZaveVozava::interruptDataSources() {
    std::vector<std::shared_ptr<ConnectionPool>> pools;
    {
        std::lock_guard<std::mutex> lock(sources_mutex);
        for (const auto& entry : connection_pools) {
            pools.push_back(entry.second);
        }
    }
    // Joined without the lock, as a removal does. Every pool's statements are stopped first, so
    // that none waits for another pool's health thread to end.
    for (const auto& pool : pools) {
        if (pool) {
            pool->stopLending();
        }
    }
    for (const auto& pool : pools) {
        if (pool) {
            pool->shutdown();
        }
    }
}

std::string ZaveVozava::requestParty() const {
    return tl_request_by_key ? tl_current_tenant_id : std::string();
}

void ZaveVozava::noteSourceErrorLocked(SourceMetrics& metrics, const std::string& party,
                                       const std::string& error) {
    // Kept with the source, beyond the request that failed.
    const ServiceMemory kept;
    metrics.last_error = error;
    if (!party.empty()) {
        metrics.last_error_by_tenant[party] = error;
    }
}

DataSourceStatusInfo ZaveVozava::getDataSourceStatusLocked(const std::string& source_id,
                                                           const std::string& party) const {
    DataSourceStatusInfo info;
    auto config_it = data_sources.find(source_id);
    if (config_it == data_sources.end()) {
        return info;
    }
    info.id = source_id;
    info.name = config_it->second->name;

    auto pool_it = connection_pools.find(source_id);
    if (pool_it != connection_pools.end() && pool_it->second) {
        const PoolStats stats = pool_it->second->getStats();
        info.pool_size = stats.total;
        info.pool_available = stats.available;
        info.pool_in_use = stats.in_use;
        info.pool_share_per_tenant = stats.party_share;
        info.pool_waiting = stats.waiting;
        info.status =
            pool_it->second->isHealthy() ? ConnectionStatus::connected : ConnectionStatus::degraded;
    } else {
        info.status = ConnectionStatus::disconnected;
    }

    auto metrics_it = source_metrics.find(source_id);
    if (metrics_it != source_metrics.end() && metrics_it->second) {
        const SourceMetrics& metrics = *metrics_it->second;
        info.queries_executed = metrics.queries.load();
        info.queries_failed = metrics.errors.load();
        if (info.queries_executed > 0) {
            info.avg_query_time_ms = static_cast<double>(metrics.total_time_ms.load()) /
                                     static_cast<double>(info.queries_executed);
        }
        info.last_used = metrics.last_used;
        // Others' failures are counted above, their texts shown only to the operator.
        if (party.empty()) {
            info.last_error = metrics.last_error;
        } else if (const auto own = metrics.last_error_by_tenant.find(party);
                   own != metrics.last_error_by_tenant.end()) {
            info.last_error = own->second;
        }
    }
    return info;
}

DataSourceStatusInfo ZaveVozava::getDataSourceStatus(const std::string& source_id) const {
    const std::string party = requestParty();
    std::lock_guard<std::mutex> lock(sources_mutex);
    return getDataSourceStatusLocked(source_id, party);
}

std::vector<DataSourceStatusInfo> ZaveVozava::listDataSources() const {
    std::vector<DataSourceStatusInfo> list;
    const std::string party = requestParty();
    std::lock_guard<std::mutex> lock(sources_mutex);
    list.reserve(data_sources.size());
    for (const auto& entry : data_sources) {
        list.push_back(getDataSourceStatusLocked(entry.first, party));
    }
    return list;
}

std::shared_ptr<ConnectionPool> ZaveVozava::findPool(const std::string& source_id) const {
    std::lock_guard<std::mutex> lock(sources_mutex);
    auto it = connection_pools.find(source_id);
    return it == connection_pools.end() ? nullptr : it->second;
}

std::optional<std::vector<std::string>> ZaveVozava::requestDbAccess() const {
    if (!tl_request_by_key) {
        return std::nullopt;
    }
    const std::optional<TenantConfig> tenant = getTenant(tl_current_tenant_id);
    return tenant ? tenant->db_access : std::vector<std::string>{};
}

bool ZaveVozava::requestReadsOnly(const std::string& source_id) const {
    return !requestMayUse(requestDbAccess(), source_id, DbAccessMode::kWrite);
}

bool ZaveVozava::requestHeldToReading(const std::string& source_id) const {
    const std::optional<std::vector<std::string>> db_access = requestDbAccess();
    if (!db_access) {
        return false;  // the operator, who chose the login
    }
    std::lock_guard<std::mutex> lock(sources_mutex);
    const auto config = data_sources.find(source_id);
    return config != data_sources.end() &&
           (config->second->access_mode != AccessMode::read_write ||
            !dbAccessAllows(*db_access, source_id, DbAccessMode::kWrite));
}

std::string ZaveVozava::loginRightsRefusal(const std::string& source_id) const {
    if (!requestDbAccess()) {
        return "";  // the operator, who chose the login
    }
    const std::shared_ptr<ConnectionPool> pool = findPool(source_id);
    if (!pool) {
        return "";
    }
    if (requestHeldToReading(source_id)) {
        const std::string rights = pool->loginRights();
        return rights.empty() ? "" : kReadGrantCannotHold + rights;
    }
    const std::string reach = pool->loginReach();
    return reach.empty() ? "" : kWriteGrantCannotHold + reach;
}

bool ZaveVozava::testDataSource(const std::string& source_id, std::string* busy) {
    std::shared_ptr<ConnectionPool> pool = findPool(source_id);
    if (!pool) {
        return false;
    }
    std::string refusal;
    bool no_room_to_wait = false;
    PooledConnectionGuard guard =
        borrowConnector(pool, kTestAcquireTimeoutMs, requestParty(),
                        {requestReadsOnly(source_id), requestHeldToReading(source_id)}, &refusal,
                        nullptr, &no_room_to_wait);
    if (no_room_to_wait && busy != nullptr) {
        *busy = refusal;
    }
    DataConnector* connector = guard.get();
    return connector != nullptr && connector->validate();
}

SchemaInfo ZaveVozava::getSchema(const std::string& source_id, std::string* error, bool* refused) {
    std::shared_ptr<ConnectionPool> pool = findPool(source_id);
    if (!pool) {
        return SchemaInfo{};
    }
    std::string unread;
    SchemaInfo schema = readCatalogue(
        pool, requestParty(), {requestReadsOnly(source_id), requestHeldToReading(source_id)},
        &unread, refused, [](DataConnector& connector) { return connector.getSchema(); });
    if (error != nullptr) {
        *error = std::move(unread);
    }
    return schema;
}

std::vector<std::string> ZaveVozava::getTables(const std::string& source_id, std::string* error,
                                               bool* refused) {
    std::shared_ptr<ConnectionPool> pool = findPool(source_id);
    if (!pool) {
        return {};
    }
    std::string unread;
    std::vector<std::string> tables = readCatalogue(
        pool, requestParty(), {requestReadsOnly(source_id), requestHeldToReading(source_id)},
        &unread, refused, [](DataConnector& connector) { return connector.getTables(); });
    if (error != nullptr) {
        *error = std::move(unread);
    }
    return tables;
}

void ZaveVozava::recordSourceOutcome(const std::shared_ptr<SourceMetrics>& metrics,
                                     const QueryResult& result) {
    if (!metrics) {
        return;
    }
    if (result.success) {
        metrics->queries.fetch_add(1);
        metrics->total_time_ms.fetch_add(result.execution_time_ms);
    } else {
        metrics->errors.fetch_add(1);
    }
    const std::string party = requestParty();
    std::lock_guard<std::mutex> lock(sources_mutex);
    if (!result.success) {
        noteSourceErrorLocked(*metrics, party, result.error);
    }
    metrics->last_used = std::chrono::system_clock::now();
}

QueryResult ZaveVozava::refuseRequest(const std::string& error) {
    QueryResult result;
    result.error = error;
    total_errors.fetch_add(1);
    return result;
}

QueryResult ZaveVozava::runOnSource(const std::string& source_id,
                                    const std::shared_ptr<ConnectionPool>& pool,
                                    const std::shared_ptr<SourceMetrics>& metrics,
                                    const std::string& sql, const std::vector<std::string>& params,
                                    int32_t timeout_ms, bool is_query,
                                    const ClientGoneCheck& client_gone, const RowSink& rows_to) {
    // The guard shares the pool, so a removal meanwhile cannot free it.
    std::string refusal = kNoConnector;
    bool grant_refused = false;
    PooledConnectionGuard guard = borrowConnector(
        pool, timeout_ms, requestParty(),
        {requestReadsOnly(source_id), requestHeldToReading(source_id)}, &refusal, &grant_refused);
    if (!guard) {
        QueryResult result = refuseRequest(refusal);
        if (grant_refused) {
            // The request's, not the source's: the source ran nothing.
            result.access_refused = true;
            return result;
        }
        // Unlike a query, a statement that got no connector leaves the
        // source's own statistics alone.
        if (is_query && metrics) {
            metrics->errors.fetch_add(1);
            const std::string party = requestParty();
            std::lock_guard<std::mutex> lock(sources_mutex);
            noteSourceErrorLocked(*metrics, party, result.error);
        }
        return result;
    }
    const int32_t statement_timeout_ms = timeout_ms > 0 ? timeout_ms : kDefaultStatementTimeoutMs;
    guard->setStatementTimeout(statement_timeout_ms);
    QueryResult result;
    {
        // Ends (and stops cancelling) before the connector goes back to the pool.
        ClientWatch watch(*guard.get(), client_gone, statement_timeout_ms);
        // The sink is the request's; it leaves the connector before the connector goes back,
        // whatever ends the run.
        struct RowSinkSet {
            DataConnector& connector;
            ~RowSinkSet() { connector.setRowSink({}); }
        } sink_set{*guard.get()};
        guard->setRowSink(rows_to);
        result = is_query ? guard->query(sql, params) : guard->execute(sql, params);
    }
    // A request is a session, and its transaction ends with it: a text that began one and did
    // not end it would be answered as done while what it did is rolled back when the connector
    // goes back to the pool.
    if (result.success && guard->inOpenTransaction()) {
        guard->endOpenTransaction();
        result = QueryResult{};
        result.error = kTransactionLeftOpen;
        result.rows_withdrawn = true;
    }
    (is_query ? total_queries : total_executes).fetch_add(1);
    if (metrics) {
        (is_query ? metrics->queries_run : metrics->statements_run).fetch_add(1);
    }
    // Every failed query or statement is a daemon error, as it is one of its source.
    if (!result.success) {
        total_errors.fetch_add(1);
    }
    recordSourceOutcome(metrics, result);
    return result;
}

QueryResult ZaveVozava::executeQuery(const QueryRequest& request,
                                     const ClientGoneCheck& client_gone, const RowSink& rows_to) {
    std::shared_ptr<ConnectionPool> pool;
    std::shared_ptr<SourceMetrics> metrics;
    {
        std::lock_guard<std::mutex> lock(sources_mutex);
        auto pool_it = connection_pools.find(request.source_id);
        if (pool_it == connection_pools.end() || !pool_it->second) {
            return refuseRequest("Data source not found: " + request.source_id);
        }
        pool = pool_it->second;
        auto metrics_it = source_metrics.find(request.source_id);
        metrics = metrics_it != source_metrics.end() ? metrics_it->second : nullptr;
    }
    return runOnSource(request.source_id, pool, metrics, request.sql, request.params,
                       request.timeout_ms, true, client_gone, rows_to);
}

QueryResult ZaveVozava::executeStatement(const ExecuteRequest& request,
                                         const ClientGoneCheck& client_gone) {
    std::shared_ptr<ConnectionPool> pool;
    std::shared_ptr<SourceMetrics> metrics;
    {
        std::lock_guard<std::mutex> lock(sources_mutex);
        auto config_it = data_sources.find(request.source_id);
        if (config_it == data_sources.end()) {
            return refuseRequest("Data source not found: " + request.source_id);
        }
        if (config_it->second->access_mode != AccessMode::read_write) {
            return refuseRequest("Data source is read-only");
        }
        auto pool_it = connection_pools.find(request.source_id);
        if (pool_it == connection_pools.end() || !pool_it->second) {
            return refuseRequest("Connection pool not found");
        }
        pool = pool_it->second;
        auto metrics_it = source_metrics.find(request.source_id);
        metrics = metrics_it != source_metrics.end() ? metrics_it->second : nullptr;
    }
    return runOnSource(request.source_id, pool, metrics, request.sql, request.params,
                       request.timeout_ms, false, client_gone);
}

}  // namespace korvax::data

// ---- Hooks of the daemon core ----------------------------------------------------------------

namespace korvax::data {

std::vector<std::string> availableConnectorTypeNames() {
    return DataConnectorFactory::getAvailableTypeNames();
}

bool ZaveVozava::addDataSourceFromJson(const nlohmann::json& source, std::string& id) {
    auto config = std::make_shared<const DataSourceConfig>(DataSourceConfig::fromJson(source));
    id = config->id;
    return addDataSource(std::move(config), nullptr, SourceOrigin::kCommandLine);
}

void ZaveVozava::countConnectionPools(int64_t& total, int64_t& healthy) const {
    const std::optional<std::vector<std::string>> db_access = requestDbAccess();
    std::lock_guard<std::mutex> lock(sources_mutex);
    total = 0;
    healthy = 0;
    for (const auto& entry : connection_pools) {
        if (!requestMayUse(db_access, entry.first, DbAccessMode::kRead)) {
            continue;
        }
        ++total;
        if (entry.second && entry.second->isHealthy()) {
            ++healthy;
        }
    }
}

nlohmann::json ZaveVozava::listDataSourcesJson() const {
    const std::optional<std::vector<std::string>> db_access = requestDbAccess();
    nlohmann::json list = nlohmann::json::array();
    for (const DataSourceStatusInfo& info : listDataSources()) {
        if (requestMayUse(db_access, info.id, DbAccessMode::kRead)) {
            list.push_back(info.toJson());
        }
    }
    return list;
}

void ZaveVozava::countSourceRuns(int64_t& queries, int64_t& executes, int64_t& errors) const {
    const std::optional<std::vector<std::string>> db_access = requestDbAccess();
    if (!db_access) {
        queries = total_queries.load();
        executes = total_executes.load();
        errors = total_errors.load();
        return;
    }
    // The daemon's own totals also count what other tenants ran and every refused request.
    queries = 0;
    executes = 0;
    errors = 0;
    std::lock_guard<std::mutex> lock(sources_mutex);
    for (const auto& [id, metrics] : source_metrics) {
        if (metrics && dbAccessAllows(*db_access, id, DbAccessMode::kRead)) {
            queries += metrics->queries_run.load();
            executes += metrics->statements_run.load();
            errors += metrics->errors.load();
        }
    }
}

void ZaveVozava::shutdownConnectionPools() {
    // The caller (stop) holds sources_mutex, after every connection has ended; a
    // request that still holds a connector keeps its pool until it gives it back.
    for (auto& entry : connection_pools) {
        if (entry.second) {
            entry.second->shutdown();
        }
    }
    connection_pools.clear();
    data_sources.clear();
    source_connections_held = 0;
    source_metrics.clear();
}

}  // namespace korvax::data
