#include "datasources/postgresql_cancel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/memory_account.h"

namespace korvax::data {
namespace {

using Clock = std::chrono::steady_clock;

// Room for libpq's reason when PQcancel cannot send a request (not read: the outcome is
// whether it was taken).
constexpr size_t kCancelErrorBytes = 256;

// The leading members of libpq's cancel handle in the releases kFirstKnownCancelLayout to
// kLastKnownCancelLayout: the session's address as libpq holds it, then the backend's process
// id and secret key. Read only through cancelTargetOf, which checks both the release and the
// process id.
struct LibpqCancelHead {
    struct {
        sockaddr_storage address;
        socklen_t length;
    } raddr;  // a structure of its own (padded as such), as in libpq
    int backend_pid;
    int key;
};

// Milliseconds from now to `deadline` for poll, at least 0.
int millisecondsUntil(Clock::time_point deadline) {
    const int64_t left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// One cancel request on a non-blocking connection of its own: connected, sent, then the
// server's close awaited. Never waits: the owner polls fd() for events() and calls advance.
class CancelExchange {
  public:
    explicit CancelExchange(const CancelTarget& target) : message_(cancelRequestMessage(target)) {
        fd_ = socket(target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            state_ = State::kFailed;
            return;
        }
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&target.address),
                    target.address_length) == 0) {
            state_ = State::kSending;
            advance();
        } else if (errno == EINPROGRESS || errno == EINTR) {
            state_ = State::kConnecting;  // an interrupted connect goes on by itself
        } else {
            state_ = State::kFailed;
        }
    }
    ~CancelExchange() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    CancelExchange(const CancelExchange&) = delete;
    CancelExchange& operator=(const CancelExchange&) = delete;

    int fd() const { return fd_; }
    bool done() const { return state_ == State::kTaken || state_ == State::kFailed; }
    bool taken() const { return state_ == State::kTaken; }
    // What became of the request so far: one whose every byte went out and whose close was not
    // seen may still reach the server.
    CancelOutcome outcome() const {
        if (state_ == State::kTaken) {
            return CancelOutcome::kTaken;
        }
        return sent_ == message_.size() ? CancelOutcome::kUnanswered : CancelOutcome::kNotSent;
    }
    short events() const {
        return static_cast<short>(state_ == State::kAwaitingClose ? POLLIN : POLLOUT);
    }

    // Takes the steps the connection allows now.
    void advance() {
        if (state_ == State::kConnecting) {
            int error = 0;
            socklen_t length = sizeof(error);
            if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                state_ = State::kFailed;
                return;
            }
            state_ = State::kSending;
        }
        while (state_ == State::kSending) {
            const ssize_t n = send(fd_, message_.data() + sent_, message_.size() - sent_,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            if (n <= 0) {
                state_ = State::kFailed;
                return;
            }
            sent_ += static_cast<size_t>(n);
            if (sent_ == message_.size()) {
                state_ = State::kAwaitingClose;
            }
        }
        if (state_ == State::kAwaitingClose) {
            // The server answers nothing; its close says the request was taken. As with
            // PQcancel, whatever comes counts as the answer.
            char byte = 0;
            ssize_t n = -1;
            do {
                n = recv(fd_, &byte, 1, MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n >= 0) {
                state_ = State::kTaken;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                state_ = State::kFailed;
            }
        }
    }

  private:
    enum class State { kConnecting, kSending, kAwaitingClose, kTaken, kFailed };

    const std::array<unsigned char, kCancelRequestBytes> message_;
    int fd_ = -1;
    State state_ = State::kFailed;
    size_t sent_ = 0;
};

// The sender thread: the cancel requests of statements stopped from other threads, in flight
// side by side, each ended at its own deadline, and the tasks due later (a session's socket
// shut down when its statement still runs). Started at the first use; a process without it
// (no thread could be started) sends on the callers' threads.
class CancelSender {
  public:
    static CancelSender& instance() {
        static CancelSender sender;
        return sender;
    }

    // Queues the request for `target`, given up at `give_up`; `done` gets what became of it, on
    // the sender's thread. False when the sender is not running (`done` is then not called).
    bool send(const CancelTarget& target, Clock::time_point give_up,
              std::function<void(CancelOutcome)> done) {
        return queue([&] { requests_.push_back({target, give_up, std::move(done)}); });
    }
    // Runs `task` on the sender's thread at `when`; false when the sender is not running. A
    // task still due when the process ends does not run.
    bool at(Clock::time_point when, std::function<void()> task) {
        return queue([&] { tasks_.emplace(when, std::move(task)); });
    }

  private:
    struct Request {
        CancelTarget target;
        Clock::time_point give_up;
        std::function<void(CancelOutcome)> done;
    };
    struct Flight {
        std::unique_ptr<CancelExchange> exchange;
        Clock::time_point give_up;
        std::function<void(CancelOutcome)> done;
    };

    CancelSender() {
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd_ < 0) {
            return;
        }
        try {
            thread_ = std::thread([this] { run(); });
            running_ = true;
        } catch (const std::system_error&) {
            // No thread: callers send on their own threads.
        }
    }
    ~CancelSender() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) {
            thread_.join();
        }
        if (wake_fd_ >= 0) {
            close(wake_fd_);
        }
    }

    template <typename Add>
    bool queue(Add add) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_ || stopping_) {
                return false;
            }
            add();
        }
        wake();
        return true;
    }

    void wake() {
        const uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof(one));
    }

    void run() {
        std::vector<Flight> flights;
        std::multimap<Clock::time_point, std::function<void()>> due;
        std::vector<pollfd> watched;
        for (;;) {
            std::vector<Request> requests;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) {
                    return;
                }
                requests.swap(requests_);
                due.merge(tasks_);
            }
            for (Request& request : requests) {
                if (flights.size() >= kMostCancelsInFlight) {
                    // Not sent: the statement still ends at its cut.
                    request.done(CancelOutcome::kNotSent);
                    continue;
                }
                auto exchange = std::make_unique<CancelExchange>(request.target);
                if (exchange->done()) {
                    request.done(exchange->outcome());
                } else {
                    flights.push_back(
                        {std::move(exchange), request.give_up, std::move(request.done)});
                }
            }
            Clock::time_point next = Clock::time_point::max();
            for (const Flight& flight : flights) {
                next = std::min(next, flight.give_up);
            }
            if (!due.empty()) {
                next = std::min(next, due.begin()->first);
            }
            watched.assign(1, pollfd{wake_fd_, POLLIN, 0});
            for (const Flight& flight : flights) {
                watched.push_back({flight.exchange->fd(), flight.exchange->events(), 0});
            }
            const int wait = next == Clock::time_point::max() ? -1 : millisecondsUntil(next);
            if (poll(watched.data(), watched.size(), wait) > 0) {
                uint64_t count = 0;
                if ((watched[0].revents & POLLIN) != 0) {
                    (void)!read(wake_fd_, &count, sizeof(count));
                }
                for (size_t i = 1; i < watched.size(); ++i) {
                    if (watched[i].revents != 0) {
                        flights[i - 1].exchange->advance();
                    }
                }
            }
            const Clock::time_point now = Clock::now();
            const auto ended =
                std::partition(flights.begin(), flights.end(), [now](const Flight& flight) {
                    return !flight.exchange->done() && now < flight.give_up;
                });
            for (auto flight = ended; flight != flights.end(); ++flight) {
                flight->done(flight->exchange->outcome());
            }
            flights.erase(ended, flights.end());
            while (!due.empty() && due.begin()->first <= now) {
                const std::function<void()> task = std::move(due.begin()->second);
                due.erase(due.begin());
                task();
            }
        }
    }

    // Guards requests_, tasks_, running_ and stopping_.
    std::mutex mutex_;
    std::vector<Request> requests_;                                  // queued, not yet taken
    std::multimap<Clock::time_point, std::function<void()>> tasks_;  // queued, not yet taken
    bool running_ = false;                                           // the thread started
    bool stopping_ = false;  // the process ends: the thread returns
    int wake_fd_ = -1;
    std::thread thread_;
};

// Sends the request through libpq's PQcancel, where the handle's layout is not known, on a
// thread of its own that holds the handle until PQcancel returns (it has no bound of ours),
// and waits for it no later than `deadline`. libpq does not say whether a request it could not
// see taken reached the server: it counts as one that may have. `done`, when given, gets the
// outcome on that thread once PQcancel returns.
CancelOutcome cancelThroughLibpq(const std::shared_ptr<pg_cancel>& handle,
                                 Clock::time_point deadline,
                                 std::function<void(CancelOutcome)> done = {}) {
    struct Outcome {
        std::mutex mutex;  // guards done and taken
        std::condition_variable settled;
        bool done = false;
        bool taken = false;
    };
    const auto outcome = std::make_shared<Outcome>();
    try {
        std::thread([handle, outcome, done = std::move(done)] {
            char reason[kCancelErrorBytes];
            const bool taken = PQcancel(handle.get(), reason, sizeof(reason)) == 1;
            {
                std::lock_guard<std::mutex> lock(outcome->mutex);
                outcome->done = true;
                outcome->taken = taken;
            }
            outcome->settled.notify_all();
            if (done) {
                done(taken ? CancelOutcome::kTaken : CancelOutcome::kUnanswered);
            }
        }).detach();
    } catch (const std::system_error&) {
        if (done) {
            done(CancelOutcome::kNotSent);
        }
        return CancelOutcome::kNotSent;
    }
    std::unique_lock<std::mutex> lock(outcome->mutex);
    outcome->settled.wait_until(lock, deadline, [&outcome] { return outcome->done; });
    return outcome->taken ? CancelOutcome::kTaken : CancelOutcome::kUnanswered;
}

}  // namespace

std::array<unsigned char, kCancelRequestBytes> cancelRequestMessage(const CancelTarget& target) {
    const uint32_t fields[] = {htonl(static_cast<uint32_t>(kCancelRequestBytes)),
                               htonl(kCancelRequestCode), htonl(target.backend_pid),
                               htonl(target.key)};
    static_assert(sizeof(fields) == kCancelRequestBytes);
    std::array<unsigned char, kCancelRequestBytes> message{};
    std::memcpy(message.data(), fields, sizeof(fields));
    return message;
}

std::optional<CancelTarget> cancelTargetOf(const pg_cancel* cancel, int backend_pid,
                                           int library_version) {
    const int major = library_version / 10000;
    if (cancel == nullptr || backend_pid <= 0 || major < kFirstKnownCancelLayout ||
        major > kLastKnownCancelLayout) {
        return std::nullopt;
    }
    LibpqCancelHead head{};
    std::memcpy(&head, cancel, sizeof(head));
    if (head.backend_pid != backend_pid || head.raddr.length == 0 ||
        head.raddr.length > sizeof(head.raddr.address)) {
        return std::nullopt;
    }
    CancelTarget target;
    target.address = head.raddr.address;
    target.address_length = head.raddr.length;
    target.backend_pid = static_cast<uint32_t>(head.backend_pid);
    target.key = static_cast<uint32_t>(head.key);
    return target;
}

CancelOutcome sendCancelWithin(const CancelTarget& target, Clock::time_point deadline) {
    CancelExchange exchange(target);
    while (!exchange.done()) {
        pollfd watched{exchange.fd(), exchange.events(), 0};
        const int ready = poll(&watched, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0) {
            exchange.advance();
        } else if (Clock::now() >= deadline) {
            break;
        }
    }
    return exchange.outcome();
}

SessionStop::~SessionStop() {
    if (socket_ >= 0) {
        close(socket_);
    }
}

void SessionStop::opened(pg_cancel* handle, int backend_pid, int socket) {
    // Kept with the pooled session, beyond any request; never refused (closing() runs where
    // nothing may throw).
    const ServiceMemory kept;
    std::shared_ptr<pg_cancel> owned(handle, PQfreeCancel);
    std::optional<CancelTarget> target;
    if (handle != nullptr) {
        target = cancelTargetOf(handle, backend_pid, PQlibVersion());
    }
    const int copy = socket >= 0 ? fcntl(socket, F_DUPFD_CLOEXEC, 0) : -1;
    int old = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(handle_, owned);  // the old handle is freed below, outside the lock
        target_ = target;
        old = socket_;
        socket_ = copy;
        cancel_sent_ = false;
        ++session_;  // word of a request sent for the session before is dropped
        fate_ = Fate::kQuiet;
    }
    settled_.notify_all();
    if (old >= 0) {
        close(old);
    }
}

void SessionStop::closing() {
    opened(nullptr, 0, -1);
}

void SessionStop::statementStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_++ == 0) {
        ++serial_;
        cancel_sent_ = false;
        stopped_ = false;
    }
}

void SessionStop::statementEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ > 0) {
        --depth_;
    }
}

void SessionStop::stopStatement() {
    // What is queued is the sender's, freed on its thread; a stop is never refused. Declared
    // first, so that what the stop drops itself (the settler it kept) goes within it too.
    const ServiceMemory queued;
    const Clock::time_point now = Clock::now();
    std::optional<CancelTarget> target;
    std::shared_ptr<pg_cancel> handle;
    std::function<void(CancelOutcome)> settler;
    uint64_t serial = 0;
    uint64_t session = 0;
    bool request = false;  // no request was sent for the statement yet (cancelWithin sends too)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (depth_ == 0 || socket_ < 0 || stopped_) {
            return;
        }
        stopped_ = true;
        request = !cancel_sent_;
        cancel_sent_ = true;
        target = target_;
        handle = handle_;
        serial = serial_;
        session = session_;
        if (request) {
            if (fate_ == Fate::kQuiet) {
                fate_ = Fate::kInFlight;
                fate_due_ = now + kCancelSendBound;
            }
            settler = settlerLocked();
        }
    }
    CancelSender& sender = CancelSender::instance();
    const std::shared_ptr<SessionStop> self = shared_from_this();
    if (sender.at(now + kStopGrace, [self, serial] { self->cutIfRunning(serial); })) {
        if (!request) {
            return;
        }
        if (target) {
            if (!sender.send(*target, now + kCancelSendBound, settler)) {
                settle(session, CancelOutcome::kNotSent);
            }
        } else if (handle) {
            cancelThroughLibpq(handle, now, std::move(settler));  // not waited for
        } else {
            settle(session, CancelOutcome::kNotSent);
        }
        return;
    }
    // No sender thread: the request goes from here, and a statement whose request was not
    // taken is cut at once.
    if (!request) {
        return;
    }
    const Clock::time_point give_up = now + kCancelSendBound;
    const CancelOutcome outcome = target   ? sendCancelWithin(*target, give_up)
                                  : handle ? cancelThroughLibpq(handle, give_up)
                                           : CancelOutcome::kNotSent;
    settle(session, outcome);
    if (outcome != CancelOutcome::kTaken) {
        cutIfRunning(serial);
    }
}

bool SessionStop::cancelWithin(Clock::time_point deadline) {
    std::optional<CancelTarget> target;
    std::shared_ptr<pg_cancel> handle;
    uint64_t session = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (socket_ < 0 || cancel_sent_) {
            return false;
        }
        cancel_sent_ = true;
        target = target_;
        handle = handle_;
        session = session_;
        if (fate_ == Fate::kQuiet) {
            fate_ = Fate::kInFlight;
            fate_due_ = deadline;
        }
    }
    CancelOutcome outcome = CancelOutcome::kNotSent;
    if (target) {
        outcome = sendCancelWithin(*target, deadline);
    } else if (handle) {
        const ServiceMemory thread;  // the libpq thread's, freed where it ends
        outcome = cancelThroughLibpq(handle, deadline);
    }
    settle(session, outcome);
    return outcome == CancelOutcome::kTaken;
}

bool SessionStop::awaitNoCancelToLand(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (fate_ == Fate::kInFlight) {
        const Clock::time_point latest = fate_due_ + kCancelFateSlack;
        settled_.wait_until(lock,
                            deadline == Clock::time_point{} ? latest : std::min(deadline, latest),
                            [this] { return fate_ != Fate::kInFlight; });
    }
    return fate_ == Fate::kQuiet;
}

void SessionStop::settle(uint64_t session, CancelOutcome outcome) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session != session_ || fate_ != Fate::kInFlight) {
            return;  // a session closed since, or one whose requests may land anyway
        }
        fate_ = outcome == CancelOutcome::kUnanswered ? Fate::kMayLand : Fate::kQuiet;
    }
    settled_.notify_all();
}

std::function<void(CancelOutcome)> SessionStop::settlerLocked() {
    return [self = shared_from_this(), session = session_](CancelOutcome outcome) {
        self->settle(session, outcome);
    };
}

void SessionStop::cutIfRunning(uint64_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ >= 0 && depth_ > 0 && serial_ == serial) {
        shutdown(socket_, SHUT_RDWR);
    }
}

}  // namespace korvax::data
