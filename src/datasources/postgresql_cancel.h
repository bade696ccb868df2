#pragma once

// Cancel requests for PostgreSQL statements, sent by the daemon itself. A cancel request is one
// 16-byte message on a new connection to the server the session is connected to; the server
// closes that connection once it has taken the request. libpq's own PQcancel waits on that
// connection with no bound of ours, so the daemon sends the same bytes over a connection it
// polls: on the caller's thread where the caller waits for the outcome, otherwise on one sender
// thread of the process that holds every request in flight side by side, each ended at its own
// deadline. Nothing here copies the process.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct pg_cancel;

namespace korvax::data {

// The bytes of a cancel request: length, request code, backend process id, secret key.
inline constexpr size_t kCancelRequestBytes = 16;
// The request code that tells a cancel request from a session's start.
inline constexpr uint32_t kCancelRequestCode = 80877102;
// How long a cancel request may take to reach the server and be taken by it: a server or link
// that has not taken it by then is not waited for.
inline constexpr std::chrono::milliseconds kCancelSendBound{1000};
// How long after a statement is stopped (stopStatement) it may still run before its session's
// socket is shut down, whatever the server did with the cancel request: every wait on the
// session then ends at once, and the session is given up.
inline constexpr std::chrono::milliseconds kStopGrace{1000};
// Cancel requests the sender thread holds in flight at once; one beyond is not sent (its
// statement still ends at kStopGrace). Each is a socket for at most kCancelSendBound.
inline constexpr size_t kMostCancelsInFlight = 1024;
// The libpq releases whose cancel handle starts with the session's address (a sockaddr_storage
// and its length), the backend's process id and its secret key, by major version
// (PQlibVersion / 10000). Elsewhere the key is not read from the handle, and the request goes
// through libpq's PQcancel on a thread of its own.
inline constexpr int kFirstKnownCancelLayout = 10;
inline constexpr int kLastKnownCancelLayout = 17;
// How long past a cancel request's give-up time a session waits for word of what became of it
// (the sender thread or libpq's may run late on a loaded machine) before counting it as one the
// server may still act on.
inline constexpr std::chrono::milliseconds kCancelFateSlack{1000};

// What became of one cancel request. The server stops whatever statement the session runs when
// a request reaches it, and drops one that finds the session idle: a request that reached the
// server's socket and was not seen taken may still stop a later statement of the session.
enum class CancelOutcome {
    kNotSent,     // it never reached the server whole: it acts on nothing
    kTaken,       // the server closed its connection: whatever it did, it did before
    kUnanswered,  // it may have reached the server, which may act on it at any later time
};

// Where a cancel request goes and what it names: the address the session is connected to
// (TCP or a unix socket), the backend's process id and its secret key.
struct CancelTarget {
    sockaddr_storage address{};
    socklen_t address_length = 0;
    uint32_t backend_pid = 0;
    uint32_t key = 0;
};

// The request's bytes for `target`, each number in network byte order.
std::array<unsigned char, kCancelRequestBytes> cancelRequestMessage(const CancelTarget& target);

// The target held by libpq's cancel handle `cancel` of the session whose backend is
// `backend_pid` (PQbackendPID), for libpq release `library_version` (PQlibVersion): none when
// that release's handle is not laid out as known, or the process id read from it is not the
// session's (the handle is then not what it is taken for).
std::optional<CancelTarget> cancelTargetOf(const pg_cancel* cancel, int backend_pid,
                                           int library_version);

// Sends the cancel request for `target` and waits for the server to close the connection (it
// has taken the request), not beyond `deadline`; on the caller's thread.
CancelOutcome sendCancelWithin(const CancelTarget& target,
                               std::chrono::steady_clock::time_point deadline);

// The cancel side of one connector's session, shared by the connector (its borrower's thread),
// the threads that stop its statements (a client's watch, a pool's stop) and the sender
// thread, which may hold it past the connector's end. Members may be called from any thread
// unless said otherwise.
class SessionStop : public std::enable_shared_from_this<SessionStop> {
  public:
    SessionStop() = default;
    ~SessionStop();
    SessionStop(const SessionStop&) = delete;
    SessionStop& operator=(const SessionStop&) = delete;

    // Borrower's thread: the session is open, its backend `backend_pid`, its socket `socket`;
    // `handle` is PQgetCancel's (owned from here on; null: none). Replaces what was there.
    void opened(pg_cancel* handle, int backend_pid, int socket);
    // Borrower's thread, before the session's socket is closed or replaced: nothing is sent or
    // shut down for the session from here on.
    void closing();
    // Borrower's thread, around each statement the connector runs; nested ones count as one.
    void statementStarted();
    void statementEnded();
    // Stops the statement running now, if any, without waiting: its cancel request goes out on
    // the sender thread, and when the statement still runs kStopGrace from now (the server did
    // not take the request, or took it and went on), its session's socket is shut down. Once
    // per statement.
    void stopStatement();
    // Borrower's thread: sends the running statement's cancel request and waits no later than
    // `deadline` for the server to take it; whether it did. Once per statement: false when one
    // was sent already (by stopStatement too).
    bool cancelWithin(std::chrono::steady_clock::time_point deadline);
    // Borrower's thread, before a statement is sent: waits for word of a cancel request still
    // in flight for the session, no later than `deadline` (the epoch: the request's own bound
    // and kCancelFateSlack), and says whether none sent for it may still stop a statement (each
    // was taken, or never reached the server). False: the session must run nothing more.
    bool awaitNoCancelToLand(std::chrono::steady_clock::time_point deadline);

  private:
    // What the cancel requests sent for the session may still do.
    enum class Fate {
        kQuiet,     // nothing: none was sent, or each was taken or never reached the server
        kInFlight,  // one is on its way; word of it comes by fate_due_ (plus kCancelFateSlack)
        kMayLand,   // one may reach the server at any time: the session runs nothing more
    };

    // Shuts the session's socket down if statement `serial` still runs.
    void cutIfRunning(uint64_t serial);
    // Records what became of the request sent for session `session` (stale ones are dropped).
    void settle(uint64_t session, CancelOutcome outcome);
    // The callback through which the request for the current session settles.
    std::function<void(CancelOutcome)> settlerLocked();

    // Guards every member below. Held only for moments: no network wait happens under it.
    std::mutex mutex_;
    std::shared_ptr<pg_cancel> handle_;   // libpq's handle of the session; null: none
    std::optional<CancelTarget> target_;  // read from handle_ where its layout is known
    // A descriptor of its own for the session's socket (libpq may close its own at any time,
    // and the number be reused): -1 when no session is open.
    int socket_ = -1;
    uint64_t serial_ = 0;       // of the statement running now, or of the last one
    int depth_ = 0;             // statements begun and not ended (0: none runs)
    bool cancel_sent_ = false;  // a cancel request went for statement serial_
    bool stopped_ = false;      // stopStatement ran for statement serial_
    uint64_t session_ = 0;      // counts the sessions opened (opened, closing)
    Fate fate_ = Fate::kQuiet;  // of the cancel requests sent for the current session
    std::chrono::steady_clock::time_point fate_due_;  // kInFlight: when it is given up
    std::condition_variable settled_;                 // fate_ left kInFlight
};

}  // namespace korvax::data
