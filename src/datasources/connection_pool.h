#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "datasources/data_connector.h"
#include "datasources/data_source_config.h"

namespace korvax::data {

// One idle connector in a pool's queue. An entry is made afresh each time a
// connector becomes idle, so its lifetime and idle time both count from
// that moment.
struct PooledConnection {
    std::unique_ptr<DataConnector> connection;
    std::chrono::steady_clock::time_point created_at;
    std::chrono::steady_clock::time_point last_used;
    uint64_t use_count = 0;
    bool valid = true;
};

// Snapshot of a pool's counts; each value is read on its own, without the
// pool's lock.
struct PoolStats {
    int32_t total = 0;      // open connectors, idle and lent
    int32_t available = 0;  // total minus in_use
    int32_t in_use = 0;
    uint64_t total_acquired = 0;
    uint64_t total_released = 0;
    uint64_t total_timeouts = 0;
    uint64_t total_created = 0;
    uint64_t total_destroyed = 0;
    uint64_t health_checks_passed = 0;
    uint64_t health_checks_failed = 0;
    int32_t party_share = 0;  // the most connectors one tenant holds at once (partyShare)
    // Borrowers waiting for a connector now: queued for one, or waiting on the database before
    // the one lent may serve them (ReadyWait).
    int32_t waiting = 0;
};

// The part of a pool one party (a tenant, or the requests without a key together) may hold at
// once while others use it: half, so that one party, however many requests it sends, always
// leaves the others at least as many connectors as it holds; as the request memory budget shares
// between clients.
inline constexpr int32_t kPartyShareDivisor = 2;
// Connectors a pool keeps free, while parties hold the others, for a party that holds none (the
// operator, or a tenant newly come): as the request memory budget keeps room for a newcomer.
inline constexpr int32_t kKeptForNewcomers = 1;

// Why acquire lent nothing.
enum class AcquireFailure {
    kNone,
    kTimedOut,  // nothing the borrower may take came in time: others held every connector
    kStopped,   // the pool is stopped, or stopped meanwhile
    // Nothing came in time, and the connectors the borrower tried to open meanwhile failed to
    // connect (lastConnectError says why): the source, not its other borrowers, is at fault.
    kConnectFailed,
    // A connector opened for the borrower connected, but what it asks the database before it is
    // lent (the login's rights) did not end by the borrower's ready-by time, and the session was
    // given up (DataConnector::readyTimedOut): the database did not answer in time.
    kNotReadyInTime,
    // The borrower would have had to wait, and its worker could not step aside for the wait
    // (SteppedAside): its party's part of the workers stepped aside is full.
    kNoRoomToWait,
};

// The open connectors of one data source. Connectors are lent to one
// borrower at a time and given back; a thread of the pool's own closes
// broken and long-idle ones and keeps the minimum open.
//
// Ownership: hold a pool in a std::shared_ptr and borrow through
// PooledConnectionGuard, which shares that ownership, so a pool dropped by
// its owner while a connector is lent lives until the connector comes back.
//
// Limits: the pool never holds more than max_connections connectors: a
// borrower that grows the pool reserves its place under the lock before it
// connects. The minimum is kept only up to that maximum.
//
// Sharing: a borrower of a party (a tenant id, or "" for the requests without a key together)
// takes a free connector (an idle one, or room to open one) when
//  - its party holds fewer than partyShare() connectors (lent or being opened) and either holds
//    none or leaves kKeptForNewcomers free: the last free connector is kept for a party that
//    holds none, so two busy tenants never leave the operator or a third tenant without one; or
//  - its party is the keyless one and it is alone: no tenant holds a connector or waits for one.
//    The operator alone uses every connector, as max_connections says; a tenant that comes
//    meanwhile waits for the first one given back, which is then its.
// A party that holds more than this allows (the operator when a tenant comes) keeps what it holds
// and takes no more until it is within it again. A pool of one connector lends it to whoever
// asks first. Borrowers that wait are served in arrival order among those whose party may take
// one: nobody takes a connector a waiter before it may take, and a waiter whose party may not
// take holds nobody up.
//
// Waiting: a borrower that must wait steps its thread aside from its worker pool for the wait
// (SteppedAside), so that waiting for a connection holds no worker that other requests need;
// when the pool of workers refuses (the party's part of the workers stepped aside is full), the
// borrower does not wait (AcquireFailure::kNoRoomToWait).
//
// Thread safety: every public operation may be called from any thread.
// initialize and shutdown are for the owner; acquire and release for
// borrowers. The pool never calls back into its owner.
class ConnectionPool {
  public:
    // Makes an unconnected connector for a type; the factory by default.
    using ConnectorMaker = std::function<std::unique_ptr<DataConnector>(ConnectorType)>;

    explicit ConnectionPool(const DataSourceConfig& config);
    ConnectionPool(const DataSourceConfig& config, ConnectorMaker maker);
    // Holds `config` as it is, shared with its owner: a source's configuration (whose
    // free-form members a client may make megabytes long) is kept once, not once per holder.
    explicit ConnectionPool(std::shared_ptr<const DataSourceConfig> config,
                            ConnectorMaker maker = {});
    ~ConnectionPool();

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Opens min_connections connectors (at most max_connections) and starts
    // the health thread. False when not one connector could be opened; the
    // pool then stays stopped.
    bool initialize();

    // Lends an idle connector, or opens one while the pool is below its
    // maximum, else waits up to `timeout_ms` (negative: the configured
    // connection_timeout_ms) for one to come back. Null on time-out and
    // when the pool is or becomes stopped. Give the connector back with
    // release. What a connector waits on its database for before it serves the borrower
    // (opening its session, a reconnect, the login's rights) ends at readyDeadline(timeout_ms),
    // which the connector lent keeps (DataConnector::setReadyBy) until it comes back.
    std::unique_ptr<DataConnector> acquire(int32_t timeout_ms);
    // As acquire, for `party` (a tenant id, or "" for the requests without a key), held to the
    // sharing rules above: while the party may take nothing it waits, however many connectors
    // are idle, for one that it may take. Null on time-out as above, and when it may not wait;
    // `failure` (when given) then says why.
    std::unique_ptr<DataConnector> acquire(int32_t timeout_ms, const std::string& party,
                                           AcquireFailure* failure = nullptr);
    // When a borrow that starts now with `timeout_ms` must have its connector ready: after
    // `timeout_ms`, or when that is not positive after connection_timeout_ms (the epoch, for no
    // bound, when neither is).
    std::chrono::steady_clock::time_point readyDeadline(int32_t timeout_ms) const;

    // While alive, counts one borrower among the waiters of `pool` (PoolStats::waiting): for a
    // borrower that holds a connector but still waits on the database before it may use it.
    class ReadyWait {
      public:
        explicit ReadyWait(ConnectionPool& pool);
        ~ReadyWait();
        ReadyWait(const ReadyWait&) = delete;
        ReadyWait& operator=(const ReadyWait&) = delete;

      private:
        ConnectionPool& pool_;
    };

    // The most connectors one tenant holds at once, and the keyless party while a tenant holds
    // or waits for one: max_connections / kPartyShareDivisor, at least one.
    int32_t partyShare() const;

    // Takes a lent connector back, first rolling back any transaction its
    // borrower left open, lifting a read-only mode it set and resetting its
    // session (DataConnector::resetSession); after shutdown, or when any of
    // them cannot be made sure of, it is closed instead. Null is ignored.
    void release(std::unique_ptr<DataConnector> connector);

    // Stops lending, wakes waiters, interrupts the statements that lent
    // connectors are running (they fail at once), stops the health thread
    // and closes the idle connectors. Lent connectors are closed as they
    // come back. A stopped pool may be initialized again.
    void shutdown();
    // The first part of shutdown alone: stops lending, wakes waiters and interrupts the lent
    // connectors' statements, waiting for nothing beyond a health check step under way (at
    // most kUpkeepWithin); so that a daemon stopping many pools stops every statement at once.
    void stopLending();

    PoolStats getStats() const;
    // Running and at least one connector open.
    bool isHealthy() const;
    // Idle connectors, counted under the lock.
    int32_t getAvailableCount() const;
    // Why the last attempt to open a connector failed: the connector's own error (or that no
    // connector exists for the type), the source's password masked; empty until one failed.
    std::string lastConnectError() const;
    // What the source's login role may do beyond its tables, as the connector that asked last
    // (at its connect, or at noteLoginRights) learnt it
    // (DataConnector::loginRightsBeyondTables); empty when nothing.
    std::string loginRights() const;
    // What of them reaches other sessions of the server (DataConnector::loginReachBeyondSession),
    // as the connector that asked last learnt it; empty when nothing.
    std::string loginReach() const;
    // Keeps `rights` as loginRights and `reach` as loginReach: the word of a lent connector that
    // asked again (DataConnector::refreshLoginRights), which is the latest.
    void noteLoginRights(const std::string& rights, const std::string& reach);
    // Keeps `reach` as loginReach: the word of a lent connector that asked again for it alone
    // (DataConnector::refreshLoginReach).
    void noteLoginReach(const std::string& reach);

    // False for null; else isConnected, then validate.
    bool validateConnection(DataConnector* connector);
    // Disconnects and frees the connector, counting it destroyed. Null is
    // ignored. total_connections is left to the caller.
    void destroyConnection(std::unique_ptr<DataConnector> connector);
    // One health pass over the idle connectors; run by the health thread.
    void checkHealth();

  private:
    void healthCheckLoop();
    // Opens one connector, waiting on the database no later than `ready_by` (the epoch: no
    // bound but the connector's own); null (and a line on standard error) on failure.
    // Changes no counter.
    std::unique_ptr<DataConnector> createConnection(
        std::chrono::steady_clock::time_point ready_by = {});
    // Adds a connector to the back of the idle queue. Caller holds `mutex`.
    void pushIdle(std::unique_ptr<DataConnector> connector);
    // Whether one more connector fits under max_connections, counting the
    // ones being opened. Caller holds `mutex`.
    bool hasRoomLocked() const;
    // A borrower waiting in acquire, in the queue of waiters (arrival order); it lives on the
    // borrower's stack while it is queued.
    struct Waiter {
        const std::string* party = nullptr;  // null: held to no share
        bool queued = false;
        bool opening = false;  // opening a connector now: it holds no waiter behind it up
        Waiter* previous = nullptr;
        Waiter* next = nullptr;
    };

    // Behind both acquire: `party` null for a borrower held to no share.
    std::unique_ptr<DataConnector> acquireFor(int32_t timeout_ms, const std::string* party,
                                              AcquireFailure* failure);
    // Connectors idle plus room to open more. Caller holds `mutex`.
    int32_t freeLocked() const;
    // Whether the sharing rules let `party` (null: held to none) take a connector now, waiters
    // aside. Caller holds `mutex`.
    bool mayTakeLocked(const std::string* party) const;
    // Whether no waiter queued before `me` (all of them when `me` is not queued) may take a
    // connector now. Caller holds `mutex`.
    bool firstInLineLocked(const Waiter& me) const;
    // Puts `me` at the back of the queue / takes it out, waking the others (the next may take
    // what `me` leaves). Caller holds `mutex`.
    void enqueueLocked(Waiter& me);
    void dequeueLocked(Waiter& me);
    // Counts one connector more (`delta` 1) or less (-1) for `party`. Caller holds `mutex`.
    void countForPartyLocked(const std::string& party, int32_t delta);

    const std::shared_ptr<const DataSourceConfig> shared_config_;  // never null
    const DataSourceConfig& config;  // *shared_config_; pool_config holds the settings
    const ConnectorMaker maker_;

    std::atomic<bool> running{false};
    std::atomic<bool> initialized{false};

    // Guards `available`, `lent_`, `lent_party_`, `held_by_party_`, `connecting_` and the
    // queue of waiters (every Waiter queued included), and is held across every connect
    // that initialize and checkHealth make; acquire leaves it while it opens
    // a connector. `running` changes only under it, so a wait on either
    // condition below cannot miss a shutdown. Taken after the owner's own
    // locks, never before them.
    mutable std::mutex mutex;
    std::condition_variable available_cv;  // a connector came back, or shutdown
    std::condition_variable health_cv_;    // shutdown, for the health thread's pause
    std::deque<std::unique_ptr<PooledConnection>> available;  // front: next to lend
    int32_t connecting_ = 0;  // places reserved by borrowers opening a connector
    // The connectors lent now, so that shutdown can interrupt them. A
    // connector leaves the set (under the lock) before it can be closed.
    std::unordered_set<DataConnector*> lent_;
    // The party each lent connector was lent to, for those lent to one.
    std::unordered_map<DataConnector*, std::string> lent_party_;
    // Connectors each party holds now, lent or being opened; a party holding none is absent.
    std::unordered_map<std::string, int32_t> held_by_party_;
    // The queue of waiters, first come first.
    Waiter* first_waiter_ = nullptr;
    Waiter* last_waiter_ = nullptr;
    int32_t tenant_waiters_ = 0;  // queued waiters of a tenant (a non-empty party)
    // Queued waiters: borrowers that have waited for a connector and have not left acquire yet.
    // Written under `mutex`, read without it.
    std::atomic<int32_t> waiting_{0};
    // Borrowers in a ReadyWait.
    std::atomic<int32_t> readying_{0};

    std::atomic<int32_t> total_connections{0};
    std::atomic<int32_t> in_use{0};
    std::atomic<uint64_t> total_acquired{0};
    std::atomic<uint64_t> total_released{0};
    std::atomic<uint64_t> total_timeouts{0};
    std::atomic<uint64_t> total_created{0};
    std::atomic<uint64_t> total_destroyed{0};
    std::atomic<uint64_t> health_checks_passed{0};
    std::atomic<uint64_t> health_checks_failed{0};

    std::thread health_thread;

    mutable std::mutex error_mutex_;  // guards last_connect_error_, login_rights_, login_reach_
    std::string last_connect_error_;
    std::string login_rights_;
    std::string login_reach_;
};

// Borrows one connector from a pool for the length of a scope and gives it
// back when the scope ends. Shares ownership of the pool while it exists.
class PooledConnectionGuard {
  public:
    // Acquires with `timeout_ms`; the guard may then hold nothing (check
    // with get() or operator bool). A null pool gives an empty guard.
    PooledConnectionGuard(std::shared_ptr<ConnectionPool> pool, int32_t timeout_ms);
    // The same for `party`, held to its share of the pool (ConnectionPool::acquire).
    PooledConnectionGuard(std::shared_ptr<ConnectionPool> pool, int32_t timeout_ms,
                          const std::string& party);
    ~PooledConnectionGuard();

    PooledConnectionGuard(PooledConnectionGuard&& other) noexcept;
    PooledConnectionGuard& operator=(PooledConnectionGuard&& other) noexcept;
    PooledConnectionGuard(const PooledConnectionGuard&) = delete;
    PooledConnectionGuard& operator=(const PooledConnectionGuard&) = delete;

    DataConnector* get() const { return connection_.get(); }
    DataConnector* operator->() const { return connection_.get(); }
    explicit operator bool() const { return connection_ != nullptr; }
    // Why the guard holds nothing since it was made: kNone when it got a connector.
    AcquireFailure failure() const { return failure_; }

    // Gives the connector back now; afterwards the guard holds nothing.
    void release();

  private:
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<DataConnector> connection_;
    AcquireFailure failure_ = AcquireFailure::kNone;
};

}  // namespace korvax::data
