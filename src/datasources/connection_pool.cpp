#include "datasources/connection_pool.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <utility>

#include "common/memory_account.h"
#include "common/memory_throw_suspended.h"
#include "common/stepped_aside.h"
#include "common/url_credentials.h"
#include "datasources/data_connector_factory.h"

namespace korvax::data {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLogPrefix[] = "[ConnectionPool] ";
// The party a borrower held to no share steps aside as: the requests without a key.
const std::string kNoParty;
// How long giving a connector back may wait on its database (the rollback, the reset of its
// session, a session opened anew), and how long the health thread waits on it for each idle
// connector it checks: a database that does not answer by then loses the connector.
constexpr std::chrono::milliseconds kUpkeepWithin{1000};
// How long opening connectors outside any request may wait on the database: the first ones of a
// pool all together, and each one the health thread opens. As long as libpq gives the opening of
// one PostgreSQL session (its connect_timeout), the login's rights and the schema included, so a
// database that goes silent after it opened a session holds neither.
constexpr std::chrono::milliseconds kOpeningWithin{10000};

int64_t millisecondsSince(Clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then).count();
}

std::unique_ptr<DataConnector> makeWithFactory(ConnectorType type) {
    return DataConnectorFactory::create(type);
}

// `text` with every occurrence of a non-empty `secret` replaced by kMaskedCredentials.
std::string maskSecret(std::string text, const std::string& secret) {
    if (secret.empty()) {
        return text;
    }
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + std::strlen(kMaskedCredentials))) {
        text.replace(at, secret.size(), kMaskedCredentials);
    }
    return text;
}

}  // namespace

ConnectionPool::ConnectionPool(const DataSourceConfig& config)
    : ConnectionPool(config, makeWithFactory) {}

ConnectionPool::ConnectionPool(const DataSourceConfig& config, ConnectorMaker maker)
    : ConnectionPool(std::make_shared<const DataSourceConfig>(config), std::move(maker)) {}

ConnectionPool::ConnectionPool(std::shared_ptr<const DataSourceConfig> config, ConnectorMaker maker)
    : shared_config_(std::move(config)),
      config(*shared_config_),
      maker_(maker ? std::move(maker) : ConnectorMaker(makeWithFactory)) {}

ConnectionPool::~ConnectionPool() {
    shutdown();
}

std::unique_ptr<DataConnector> ConnectionPool::createConnection(Clock::time_point ready_by) {
    // A connector outlives the request that opens it (it goes back to the pool): the pool's
    // memory, never the borrowing request's.
    const ServiceMemory pooled;
    auto fail = [this](const char* lead, const std::string& why) {
        // A driver may quote what it was given; the password never leaves the pool.
        const std::string shown = maskSecret(maskUrlCredentialsInText(why), config.password);
        std::cerr << kLogPrefix << lead << shown << std::endl;
        std::lock_guard<std::mutex> lock(error_mutex_);
        last_connect_error_ = shown;
    };
    std::unique_ptr<DataConnector> connector = maker_(config.type);
    if (!connector) {
        fail("",
             std::string("Failed to create connector for type ") + connectorTypeName(config.type));
        return nullptr;
    }
    connector->setReadyBy(ready_by);
    if (connector->connect(config)) {
        // The role's rights may have changed since the last connect; the latest word holds. A
        // connect that ran out of time before the rights were read says nothing of them.
        if (!connector->readyTimedOut()) {
            std::string rights = connector->loginRightsBeyondTables();
            std::string reach = connector->loginReachBeyondSession();
            std::lock_guard<std::mutex> lock(error_mutex_);
            login_rights_ = std::move(rights);
            login_reach_ = std::move(reach);
        }
        return connector;
    }
    fail("Failed to connect: ", connector->getLastError());
    return nullptr;
}

std::string ConnectionPool::loginRights() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return login_rights_;
}

std::string ConnectionPool::loginReach() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return login_reach_;
}

void ConnectionPool::noteLoginRights(const std::string& rights, const std::string& reach) {
    // Kept with the pool, beyond the request whose borrow asked.
    const ServiceMemory pooled;
    std::lock_guard<std::mutex> lock(error_mutex_);
    login_rights_ = rights;
    login_reach_ = reach;
}

void ConnectionPool::noteLoginReach(const std::string& reach) {
    const ServiceMemory pooled;
    std::lock_guard<std::mutex> lock(error_mutex_);
    login_reach_ = reach;
}

std::string ConnectionPool::lastConnectError() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return last_connect_error_;
}

void ConnectionPool::pushIdle(std::unique_ptr<DataConnector> connector) {
    // Never refused halfway: a connector given back is always queued and counted.
    const ServiceMemory pooled;
    auto entry = std::make_unique<PooledConnection>();
    entry->connection = std::move(connector);
    entry->created_at = Clock::now();
    entry->last_used = entry->created_at;
    available.push_back(std::move(entry));
}

bool ConnectionPool::hasRoomLocked() const {
    return total_connections.load() + connecting_ < config.pool_config.max_connections;
}

bool ConnectionPool::initialize() {
    if (initialized) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A second caller that passed the first check while this one held the
        // lock must not open a second set or start a second health thread.
        if (initialized) {
            return true;
        }
        const Clock::time_point opened_by = Clock::now() + kOpeningWithin;
        for (int32_t i = 0; i < config.pool_config.min_connections; ++i) {
            if (!hasRoomLocked()) {
                break;  // a minimum above the maximum is held to the maximum
            }
            std::unique_ptr<DataConnector> connector = createConnection(opened_by);
            if (connector && connector->isConnected()) {
                connector->setReadyBy({});
                pushIdle(std::move(connector));
                ++total_connections;
                ++total_created;
            } else {
                std::cerr << kLogPrefix << "Failed to create initial connection for " << config.id
                          << std::endl;
            }
        }
        if (total_connections == 0) {
            std::cerr << kLogPrefix << "Could not create any connections for " << config.id
                      << std::endl;
            return false;
        }
        running = true;
        initialized = true;
        // Started under the lock, so a shutdown that follows always finds
        // the thread to join. A non-positive interval switches the periodic
        // passes off rather than running them back to back.
        if (config.pool_config.health_check_interval_ms > 0) {
            health_thread = std::thread(&ConnectionPool::healthCheckLoop, this);
        }
    }
    std::cout << kLogPrefix << "Initialized pool '" << config.id << "' with "
              << total_connections.load() << " connections" << std::endl;
    return true;
}

std::unique_ptr<DataConnector> ConnectionPool::acquire(int32_t timeout_ms) {
    return acquireFor(timeout_ms, nullptr, nullptr);
}

std::unique_ptr<DataConnector> ConnectionPool::acquire(int32_t timeout_ms, const std::string& party,
                                                       AcquireFailure* failure) {
    return acquireFor(timeout_ms, &party, failure);
}

int32_t ConnectionPool::partyShare() const {
    return std::max<int32_t>(1, config.pool_config.max_connections / kPartyShareDivisor);
}

int32_t ConnectionPool::freeLocked() const {
    return config.pool_config.max_connections - in_use.load() - connecting_;
}

bool ConnectionPool::mayTakeLocked(const std::string* party) const {
    const int32_t free = freeLocked();
    if (free <= 0) {
        return false;
    }
    if (party == nullptr) {
        return true;
    }
    const auto found = held_by_party_.find(*party);
    const int32_t held = found == held_by_party_.end() ? 0 : found->second;
    if (party->empty()) {
        // Alone: no tenant holds a connector (the keyless party may be the only one counted)
        // and none waits for one.
        const size_t keyless_counted = held > 0 ? 1 : 0;
        if (tenant_waiters_ == 0 && held_by_party_.size() == keyless_counted) {
            return true;
        }
    }
    return held < partyShare() && (held == 0 || free > kKeptForNewcomers);
}

bool ConnectionPool::firstInLineLocked(const Waiter& me) const {
    for (const Waiter* ahead = first_waiter_; ahead != nullptr && ahead != &me;
         ahead = ahead->next) {
        if (!ahead->opening && mayTakeLocked(ahead->party)) {
            return false;
        }
    }
    return true;
}

void ConnectionPool::enqueueLocked(Waiter& me) {
    me.previous = last_waiter_;
    me.next = nullptr;
    (last_waiter_ != nullptr ? last_waiter_->next : first_waiter_) = &me;
    last_waiter_ = &me;
    me.queued = true;
    ++waiting_;
    if (me.party != nullptr && !me.party->empty()) {
        ++tenant_waiters_;
    }
}

void ConnectionPool::dequeueLocked(Waiter& me) {
    (me.previous != nullptr ? me.previous->next : first_waiter_) = me.next;
    (me.next != nullptr ? me.next->previous : last_waiter_) = me.previous;
    me.previous = nullptr;
    me.next = nullptr;
    me.queued = false;
    --waiting_;
    if (me.party != nullptr && !me.party->empty()) {
        --tenant_waiters_;
    }
    if (first_waiter_ != nullptr) {
        available_cv.notify_all();
    }
}

void ConnectionPool::countForPartyLocked(const std::string& party, int32_t delta) {
    // The table outlives the request whose party it counts.
    const ServiceMemory pooled;
    int32_t& held = held_by_party_[party];
    held += delta;
    if (held <= 0) {
        held_by_party_.erase(party);
    }
}

std::unique_ptr<DataConnector> ConnectionPool::acquireFor(int32_t timeout_ms,
                                                          const std::string* party,
                                                          AcquireFailure* failure) {
    // Says why nothing is lent, and returns that nothing.
    const auto fail = [failure](AcquireFailure why) {
        if (failure != nullptr) {
            *failure = why;
        }
        return std::unique_ptr<DataConnector>();
    };
    const int32_t wait_ms = timeout_ms < 0 ? config.pool_config.connection_timeout_ms : timeout_ms;
    const Clock::time_point ready_by = readyDeadline(timeout_ms);
    // Hands `connector` to the borrower, counted as lent (to `party`). Caller holds `mutex`.
    const auto lend = [this, party, ready_by](std::unique_ptr<DataConnector> connector) {
        connector->setReadyBy(ready_by);
        ++in_use;
        ++total_acquired;
        const ServiceMemory pooled;
        lent_.insert(connector.get());
        if (party != nullptr) {
            lent_party_[connector.get()] = *party;
        }
        return connector;
    };
    // The thread steps aside from its workers from its first wait on; it steps back once
    // `lock` is left (declared before it).
    std::optional<SteppedAside> stepped_aside;
    std::unique_lock<std::mutex> lock(mutex);
    // Counted as waiting from its first wait until it leaves, wake-ups that find nothing for it
    // included, so the count holds still while it waits.
    Waiter me;
    me.party = party;
    // Leaves the queue however acquire ends, the lock held (destroyed before `lock`).
    struct LeaveQueue {
        ConnectionPool& pool;
        Waiter& me;
        ~LeaveQueue() {
            if (me.queued) {
                pool.dequeueLocked(me);
            }
        }
    } leave_queue{*this, me};
    // Each pass lends one idle connector or opens one; a pass that finds its idle connector broken
    // or too old closes it and starts over with a fresh deadline.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    bool connect_failed = false;  // a connector this borrower opened did not connect
    // The last connector it opened connected but was not ready by `ready_by` (kNotReadyInTime).
    bool not_ready_in_time = false;
    for (;;) {
        // Checked under the lock: shutdown clears `running` under it and then wakes the waiters,
        // so a borrower that saw the pool running before it locked could otherwise wait out its
        // whole deadline.
        if (!running) {
            return fail(AcquireFailure::kStopped);
        }
        if (mayTakeLocked(party) && firstInLineLocked(me)) {
            if (available.empty()) {
                // Nothing idle, so there is room: open one.
                ++connecting_;  // holds the place while the lock is released
                if (party != nullptr) {
                    countForPartyLocked(*party, 1);
                }
                me.opening = true;
                if (me.queued) {
                    available_cv.notify_all();  // a waiter behind may take what is left meanwhile
                }
                // Gives the place (and the party's count) back, and wakes the waiters it may
                // let through.
                const auto giveBack = [&] {
                    --connecting_;
                    me.opening = false;
                    if (party != nullptr) {
                        countForPartyLocked(*party, -1);
                    }
                    available_cv.notify_all();
                };
                lock.unlock();
                std::unique_ptr<DataConnector> connector;
                try {
                    connector = createConnection(ready_by);
                } catch (...) {
                    // The place goes back before the error goes on to the borrower; held for
                    // good, it would shrink the pool.
                    lock.lock();
                    giveBack();
                    throw;
                }
                lock.lock();
                if (connector && connector->isConnected()) {
                    --connecting_;  // the party keeps its count: the connector is lent to it
                    me.opening = false;
                    ++total_connections;
                    ++total_created;
                    return lend(std::move(connector));
                }
                not_ready_in_time = connector && connector->readyTimedOut();
                connector.reset();
                connect_failed = true;
                // The place is free again: another waiter may try.
                giveBack();
                // A shutdown while the lock was left has already woken the waiters; do not start
                // a wait nobody will end.
                if (!running) {
                    return fail(AcquireFailure::kStopped);
                }
                // Past the ready-by time no connector can be opened for the borrower any more:
                // it waits no longer (an idle one that was broken may have taken its time).
                if (ready_by != Clock::time_point{} && Clock::now() >= ready_by) {
                    ++total_timeouts;
                    return fail(not_ready_in_time ? AcquireFailure::kNotReadyInTime
                                                  : AcquireFailure::kConnectFailed);
                }
            } else {
                // Checked while still in the queue: a connector that throws stays there,
                // counted, instead of vanishing with its place.
                const PooledConnection& front = *available.front();
                // A reconnect of the validation counts against the borrower's time too.
                front.connection->setReadyBy(ready_by);
                const bool broken = config.pool_config.validate_on_acquire &&
                                    !validateConnection(front.connection.get());
                const bool too_old =
                    millisecondsSince(front.created_at) > config.pool_config.max_lifetime_ms;
                std::unique_ptr<PooledConnection> entry = std::move(available.front());
                available.pop_front();
                if (broken || too_old) {
                    destroyConnection(std::move(entry->connection));
                    --total_connections;
                    deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
                    continue;
                }
                ++entry->use_count;
                entry->last_used = Clock::now();
                if (party != nullptr) {
                    countForPartyLocked(*party, 1);
                }
                return lend(std::move(entry->connection));
            }
        }
        if (!stepped_aside && wait_ms > 0) {
            // Outside the lock: the worker pool may start a thread in this one's place. What
            // changed meanwhile is looked at again.
            lock.unlock();
            stepped_aside.emplace(party != nullptr ? *party : kNoParty);
            lock.lock();
            if (stepped_aside->refused()) {
                return fail(AcquireFailure::kNoRoomToWait);
            }
            continue;
        }
        if (!me.queued) {
            enqueueLocked(me);
        }
        available_cv.wait_until(lock, deadline);
        if (Clock::now() >= deadline) {
            ++total_timeouts;
            std::cerr << kLogPrefix << "Acquire timeout for " << config.id << std::endl;
            return fail(connect_failed ? AcquireFailure::kConnectFailed
                                       : AcquireFailure::kTimedOut);
        }
    }
}

void ConnectionPool::release(std::unique_ptr<DataConnector> connector) {
    if (!connector) {
        return;
    }
    // A borrower may leave a transaction open (its own BEGIN, never
    // committed); the next borrower's writes would then vanish with it. The
    // rollback runs before the lock is taken, as it may wait on the network,
    // and a connector whose session state cannot be established is closed.
    connector->setStatementTimeout(0);
    connector->setReadyBy(Clock::now() + kUpkeepWithin);
    connector->setBorrowedByKey(false);
    // Nor may one borrower's read-only mode stay for the next, nor a connector that could
    // not leave it be lent as if it had.
    const bool writable = connector->setReadOnly(false);
    // A request is a session: whatever a borrower left in it (temporary tables, settings,
    // prepared statements, locks) would reach the next borrower of any tenant, so every
    // connector comes back as connect left it, whoever held it; one whose buffers a large
    // message grew is closed, as no request pays for what it would keep.
    // A connector whose session was closed meanwhile (its database stopped answering) is closed
    // for good: the next borrower gets one opened for it.
    const bool clean = connector->endOpenTransaction() && writable && connector->resetSession() &&
                       !connector->holdsGrownBuffers() && connector->isConnected();
    connector->setReadyBy({});
    std::lock_guard<std::mutex> lock(mutex);
    lent_.erase(connector.get());
    if (const auto lent_to = lent_party_.find(connector.get()); lent_to != lent_party_.end()) {
        countForPartyLocked(lent_to->second, -1);
        lent_party_.erase(lent_to);
    }
    --in_use;
    ++total_released;
    // Every waiter looks again: the one whose party this connector frees may be any of them,
    // and a closed connector leaves room to open another.
    available_cv.notify_all();
    if (!running || !clean) {
        destroyConnection(std::move(connector));
        --total_connections;
        return;
    }
    pushIdle(std::move(connector));
}

void ConnectionPool::stopLending() {
    // Cleared before the lock is taken, so that a health check pass under way stops at its next
    // step rather than the stop waiting for the whole pass. The health thread checks it under
    // the lock before its pause, and the wake-up below comes under the lock after: it cannot be
    // missed.
    if (!running.exchange(false)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A borrower may be deep in a statement that runs for minutes; the
        // source is going away, so it ends now and its connector comes back. No interrupt
        // waits on the database.
        for (DataConnector* connector : lent_) {
            connector->interrupt();
        }
    }
    available_cv.notify_all();
    health_cv_.notify_all();
}

void ConnectionPool::shutdown() {
    stopLending();
    if (!initialized) {
        return;  // never started, or shut down already
    }
    if (health_thread.joinable()) {
        health_thread.join();
    }

    std::lock_guard<std::mutex> lock(mutex);
    int32_t closed = 0;
    while (!available.empty()) {
        destroyConnection(std::move(available.front()->connection));
        available.pop_front();
        ++closed;
    }
    total_connections -= closed;
    initialized = false;
    std::cout << kLogPrefix << "Shutdown pool '" << config.id << "'" << std::endl;
}

PoolStats ConnectionPool::getStats() const {
    PoolStats stats;
    stats.total = total_connections.load();
    stats.in_use = in_use.load();
    stats.available = stats.total - stats.in_use;
    stats.total_acquired = total_acquired.load();
    stats.total_released = total_released.load();
    stats.total_timeouts = total_timeouts.load();
    stats.total_created = total_created.load();
    stats.total_destroyed = total_destroyed.load();
    stats.health_checks_passed = health_checks_passed.load();
    stats.health_checks_failed = health_checks_failed.load();
    stats.party_share = partyShare();
    stats.waiting = waiting_.load() + readying_.load();
    return stats;
}

Clock::time_point ConnectionPool::readyDeadline(int32_t timeout_ms) const {
    const int32_t within = timeout_ms > 0 ? timeout_ms : config.pool_config.connection_timeout_ms;
    return within > 0 ? Clock::now() + std::chrono::milliseconds(within) : Clock::time_point{};
}

ConnectionPool::ReadyWait::ReadyWait(ConnectionPool& pool) : pool_(pool) {
    ++pool_.readying_;
}

ConnectionPool::ReadyWait::~ReadyWait() {
    --pool_.readying_;
}

bool ConnectionPool::isHealthy() const {
    return running && total_connections > 0;
}

int32_t ConnectionPool::getAvailableCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int32_t>(available.size());
}

bool ConnectionPool::validateConnection(DataConnector* connector) {
    // The pool's upkeep, never refused for the borrowing request (whose refusals may stop its
    // libraries' allocations at once): a connector that fails is closed for good.
    const ServiceMemory pooled;
    return connector != nullptr && connector->isConnected() && connector->validate();
}

void ConnectionPool::destroyConnection(std::unique_ptr<DataConnector> connector) {
    if (!connector) {
        return;
    }
    const ServiceMemory pooled;
    connector->disconnect();
    connector.reset();
    ++total_destroyed;
}

void ConnectionPool::checkHealth() {
    if (!running) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    // Entries are checked where they stand, front first, and only closed ones
    // leave the queue: should a connector throw, every entry not yet closed
    // is still in the queue and still counted. A stop ends the pass at the next entry.
    for (auto it = available.begin(); it != available.end() && running;) {
        PooledConnection& entry = **it;
        const bool idle_too_long =
            millisecondsSince(entry.last_used) > config.pool_config.idle_timeout_ms &&
            total_connections > config.pool_config.min_connections;
        // The lock is held: a silent database holds up the borrowers no longer than this.
        entry.connection->setReadyBy(Clock::now() + kUpkeepWithin);
        const bool valid = !idle_too_long && validateConnection(entry.connection.get());
        entry.connection->setReadyBy({});
        if (valid) {
            ++health_checks_passed;
            ++it;
            continue;
        }
        if (!idle_too_long) {
            ++health_checks_failed;
        }
        destroyConnection(std::move(entry.connection));
        --total_connections;
        it = available.erase(it);
    }

    // Opened with the lock released, its place held as a borrower's is, so that neither the
    // borrowers nor a stop wait on a server slow to open a session.
    while (running && total_connections + connecting_ < config.pool_config.min_connections &&
           hasRoomLocked()) {
        ++connecting_;
        lock.unlock();
        std::unique_ptr<DataConnector> connector;
        try {
            connector = createConnection(Clock::now() + kOpeningWithin);
        } catch (...) {
            lock.lock();
            --connecting_;
            available_cv.notify_all();
            throw;
        }
        lock.lock();
        --connecting_;
        available_cv.notify_all();  // the place is free again, or taken by an idle connector
        if (!connector || !connector->isConnected()) {
            break;
        }
        if (!running) {
            destroyConnection(std::move(connector));  // opened while the pool stopped
            break;
        }
        connector->setReadyBy({});
        pushIdle(std::move(connector));
        ++total_connections;
        ++total_created;
    }
}

void ConnectionPool::healthCheckLoop() {
    const auto interval = std::chrono::milliseconds(config.pool_config.health_check_interval_ms);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The pause ends early only for shutdown.
            if (health_cv_.wait_for(lock, interval, [this] { return !running; })) {
                return;
            }
        }
        // Nothing may leave this thread: an escaping exception would end the
        // whole process. The failed pass is reported and the next one runs.
        try {
            checkHealth();
        } catch (const std::exception& e) {
            std::cerr << kLogPrefix << "Health check failed for " << config.id << ": " << e.what()
                      << std::endl;
        } catch (...) {
            std::cerr << kLogPrefix << "Health check failed for " << config.id << std::endl;
        }
    }
}

PooledConnectionGuard::PooledConnectionGuard(std::shared_ptr<ConnectionPool> pool,
                                             int32_t timeout_ms)
    : pool_(std::move(pool)) {
    if (pool_) {
        connection_ = pool_->acquire(timeout_ms);
    }
}

PooledConnectionGuard::PooledConnectionGuard(std::shared_ptr<ConnectionPool> pool,
                                             int32_t timeout_ms, const std::string& party)
    : pool_(std::move(pool)) {
    if (pool_) {
        connection_ = pool_->acquire(timeout_ms, party, &failure_);
    }
}

PooledConnectionGuard::~PooledConnectionGuard() {
    release();
}

PooledConnectionGuard::PooledConnectionGuard(PooledConnectionGuard&& other) noexcept
    : pool_(std::move(other.pool_)),
      connection_(std::move(other.connection_)),
      failure_(other.failure_) {}

PooledConnectionGuard& PooledConnectionGuard::operator=(PooledConnectionGuard&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        connection_ = std::move(other.connection_);
        failure_ = other.failure_;
    }
    return *this;
}

void PooledConnectionGuard::release() {
    // Run by the destructor and the move assignment, where an exception ends the process: giving
    // the connection back (its reset statements, the idle list) never throws for the request's
    // memory account.
    const MemoryThrowSuspended releasing;
    if (pool_ && connection_) {
        pool_->release(std::move(connection_));
    }
    connection_.reset();
    pool_.reset();
}

}  // namespace korvax::data
