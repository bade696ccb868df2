// The HTTP/1.1 server of the daemon: one event-loop thread accepts connections and reads their
// requests (non-blocking sockets, epoll), a bounded pool of workers answers the requests read
// whole, one request per connection; and the response helpers every handler answers through.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemon/cross_origin.h"
#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "daemon/http_request.h"

namespace korvax::data {
namespace {

// Connections the kernel queues while the accept thread is busy. A short queue drops the SYNs of a
// burst, and each dropped client then waits a whole SYN retry (a second or more) before its
// request even starts; the kernel caps this at its own limit (net.core.somaxconn).
constexpr int kListenBacklog = SOMAXCONN;
// Pause after an accept that failed for lack of descriptors or memory: the pending connection
// stays queued, so retrying at once would fail again at once, spinning and flooding the log
// until a connection ends.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

std::string errnoText(int error) {
    return std::system_category().message(error);
}

bool outOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
// How long `stop` lets connections in progress finish before it cuts their sockets.
constexpr std::chrono::seconds kConnectionDrainGrace{10};
// How long `stop` then waits for the handlers of cut connections to return. A handler busy with
// work that no socket ends (a long query, say) is left running, so `stop` always ends in
// kConnectionDrainGrace + kConnectionCutWait; such a handler keeps the services it took alive.
constexpr std::chrono::seconds kConnectionCutWait{5};
// A send that makes no progress this long (a client that stops reading) ends the response.
constexpr std::chrono::seconds kSendTimeout{30};
// A whole response may take kSendTimeout plus one second per this many bytes: a client that
// reads only a trickle cannot pin its thread and the response's bytes for ever.
constexpr size_t kMinSendBytesPerSecond = 64 * 1024;
// Workers kept to answer requests. A request's own work is often shorter than waking a sleeping
// thread, so two workers that rarely sleep answer a stream of short requests faster, and with
// less CPU, than one per CPU taking turns; more come while requests queue (below).
constexpr size_t kCoreRequestWorkers = 2;
// While the oldest waiting request has waited kRequestWorkerGrowDelay, the pool adds workers up
// to one per CPU (requests that only compute keep every core busy), and beyond that, while the
// workers also make no progress (handlers blocked on SQL, a peer, a client that reads slowly),
// up to kMaxRequestWorkers; requests beyond it wait in arrival order for the first worker that
// finishes. Connections still being read take no worker at all.
constexpr size_t kMaxRequestWorkers = 256;
constexpr std::chrono::milliseconds kRequestWorkerGrowDelay{5};
// A worker added beyond the core set ends after waiting this long for another request.
constexpr std::chrono::seconds kIdleWorkerLifetime{30};
// Readiness events taken from epoll per wait.
constexpr int kEventsPerWait = 256;
// Connections accepted per wake of the event loop. Under a stream of new connections, accepting
// until the queue is empty would leave the requests of connections already accepted unread for
// as long as the stream lasts; the listener stays ready, so the rest are taken next round.
constexpr int kAcceptsPerWake = 32;
// How often the event loop looks for connections past their receive time-out or deadline.
constexpr std::chrono::milliseconds kTimeoutSweepInterval{50};

// Before closing a connection whose request was not read to its end, the daemon reads and drops
// what the client still sends for at most this long and this much: closing with unread bytes
// would reset the connection, and the client could lose the answer already sent.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 1024 * 1024;

// Set on a worker when its request was not read to its end (refused early, or more
// bytes came than it declared), and when its answer was given up because the client stopped
// reading; both say how the connection is to be closed.
thread_local bool tl_input_left_unread = false;
thread_local bool tl_send_abandoned = false;

// Reads and drops the client's remaining bytes after our side has been shut down for writing,
// until the client closes, kLingerTime passes or kLingerBytes were dropped.
void drainBeforeClose(int client_fd) {
    shutdown(client_fd, SHUT_WR);
    const auto give_up = std::chrono::steady_clock::now() + kLingerTime;
    char buffer[16 * 1024];
    size_t dropped = 0;
    while (dropped < kLingerBytes &&
           awaitSocket(client_fd, POLLIN, give_up, kLingerTime) == SocketWait::kReady) {
        const ssize_t n = recv(client_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        dropped += static_cast<size_t>(n);
    }
}

// How a request that cannot be dispatched is answered.
struct Refusal {
    RequestReadStatus status;
    int code;
    const char* message;
};
constexpr Refusal kRefusals[] = {
    // A cut-off body must never reach a handler (it could be stored as if whole).
    {RequestReadStatus::kBodyIncomplete, 400, "Incomplete request body"},
    {RequestReadStatus::kHeaderIncomplete, 400, "Incomplete request"},
    {RequestReadStatus::kHeaderTooLarge, 431, "Request header fields too large"},
    {RequestReadStatus::kBadContentLength, 400, "Invalid Content-Length"},
    {RequestReadStatus::kBodyTooLarge, 413, "Request body too large"},
    // Only the bytes that came with the header block would be read, so a chunked upload would
    // be stored cut off and still framed, and answered as if stored whole.
    {RequestReadStatus::kBadTransferCoding, 400, "Chunked request bodies are not supported"},
    // A folded line or a blank before the colon: another server would read such a header
    // differently (a key, a length), so no reading of it is taken.
    {RequestReadStatus::kMalformedHeader, 400, "Malformed header line"},
};
constexpr const char* kInvalidApiKey = "Invalid API key";
constexpr const char* kCrossOriginRefused = "Cross-origin request refused";

// Bytes of a file download moved per step. A download never holds more of its file in the
// daemon's memory than this (none at all where the kernel sends from the file itself), so the
// memory for a client is bounded whatever the file's size.
constexpr size_t kDownloadChunkBytes = 256 * 1024;

// Content type sent in place of one that could not be a header value.
constexpr const char* kSafeContentType = "application/octet-stream";

bool hasControlCharacters(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

const char* reasonPhrase(int status_code) {
    switch (status_code) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 500:
            return "Internal Server Error";
        default:
            return "Unknown";
    }
}

// Status line and header lines of a response whose body is `body_bytes` long.
std::string responseHead(int status_code, const std::string& content_type, uint64_t body_bytes,
                         const std::string& extra_headers) {
    std::string head =
        "HTTP/1.1 " + std::to_string(status_code) + " " + reasonPhrase(status_code) + "\r\n";
    // A content type can come from stored data; one holding control characters (which could
    // end the header line and start another) is never written.
    head +=
        "Content-Type: " + (hasControlCharacters(content_type) ? kSafeContentType : content_type) +
        "\r\n";
    head += "Content-Length: " + std::to_string(body_bytes) + "\r\n";
    head += extra_headers;
    head += "Connection: close\r\n\r\n";
    return head;
}

// Sends `size` bytes from `data` (waiting for the socket until `deadline`); the bytes sent, or
// -1 when the client stopped reading or is gone.
ssize_t sendChunk(int client_fd, const char* data, size_t size,
                  std::chrono::steady_clock::time_point deadline) {
    size_t sent = 0;
    while (sent < size) {
        if (awaitSocket(client_fd, POLLOUT, deadline, kSendTimeout) != SocketWait::kReady) {
            return -1;
        }
        const ssize_t n = send(client_fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
}

}  // namespace

thread_local bool ZaveVozava::response_sent_ = false;

bool ZaveVozava::openListener() {
    const int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        logError("[ZaveVozava] Failed to create socket: " + errnoText(errno));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(listen_mutex_);
        server_fd = listen_fd;
    }
    int reuse = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(config.port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!config.bind_address.empty() && config.bind_address != "0.0.0.0" &&
        inet_pton(AF_INET, config.bind_address.c_str(), &address.sin_addr) != 1) {
        // Text that is no IPv4 address must not widen the server to every interface.
        logError("[ZaveVozava] Failed to bind to port " + std::to_string(config.port) +
                 ": not an IPv4 address: " + config.bind_address);
        closeListeningSocket();
        return false;
    }
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        logError("[ZaveVozava] Failed to bind to port " + std::to_string(config.port) + ": " +
                 errnoText(errno));
        closeListeningSocket();
        return false;
    }
    if (listen(listen_fd, kListenBacklog) < 0) {
        logError("[ZaveVozava] Failed to listen: " + errnoText(errno));
        closeListeningSocket();
        return false;
    }
    const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0 || fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK) < 0) {
        logError("[ZaveVozava] Failed to listen: " + errnoText(errno));
        if (wake_fd >= 0) {
            close(wake_fd);
        }
        closeListeningSocket();
        return false;
    }
    std::lock_guard<std::mutex> lock(listen_mutex_);
    wake_fd_ = wake_fd;
    // A deadline left from an earlier stop of this object must not cut the requests of this run.
    drain_deadline_ = {};
    if (request_workers_) {
        request_workers_->reopen();
    } else {
        WorkerPoolLimits limits;
        limits.core_threads = kCoreRequestWorkers;
        limits.cpu_threads =
            std::max<size_t>(kCoreRequestWorkers, std::thread::hardware_concurrency());
        limits.max_threads = std::max(limits.cpu_threads, kMaxRequestWorkers);
        limits.grow_delay = kRequestWorkerGrowDelay;
        limits.idle_lifetime = kIdleWorkerLifetime;
        request_workers_ = std::make_unique<WorkerPool>(limits);
    }
    return true;
}

void ZaveVozava::httpServerLoop() {
    int listen_fd = -1;
    int wake_fd = -1;
    {
        std::lock_guard<std::mutex> lock(listen_mutex_);
        listen_fd = server_fd;
        wake_fd = wake_fd_;
    }
    if (listen_fd < 0 || wake_fd < 0) {
        return;
    }
    server_running = true;
    runEventLoop(listen_fd, wake_fd);
    closeListeningSocket();
}

namespace {

using Clock = std::chrono::steady_clock;

// A connection whose request is still being read.
struct PendingRequest {
    RequestReader reader;
    Clock::time_point last_received;
    bool watched = false;  // registered with epoll
};

}  // namespace

void ZaveVozava::runEventLoop(int listen_fd, int wake_fd) {
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
        logError("[ZaveVozava] Failed to create the event loop: " + errnoText(errno));
        return;
    }
    auto watch = [epoll_fd](int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
    };
    watch(wake_fd);
    bool accepting = watch(listen_fd);
    Clock::time_point accept_resume{};
    std::unordered_map<int, PendingRequest> pending;
    const RequestReadLimits limits = requestReadLimits();
    const RequestBodyPolicy* const body_policy = requestBodyPolicy();
    char buffer[kReceiveChunkBytes];

    // Takes a connection out of the loop: a request that was read (or refused, or cut off) goes
    // to a worker; a connection that sent nothing is closed.
    auto handOver = [&](int fd) {
        const auto it = pending.find(fd);
        if (it->second.watched) {
            epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        }
        const RequestReadStatus status = it->second.reader.status();
        std::string request = std::move(it->second.reader.request());
        std::shared_ptr<ReceivedBody> body = it->second.reader.takeBody();
        pending.erase(it);
        if (status == RequestReadStatus::kNothing) {
            close(fd);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(connections_mutex_);
            open_connections_.insert(fd);
        }
        auto job = [this, fd, status, request = std::move(request), body]() mutable {
            const CurrentRequestBody answering(std::move(body));
            serveRequest(fd, status, request);
        };
        if (!request_workers_->submit(std::move(job))) {
            // No worker for it (the daemon is stopping): drop the connection.
            std::lock_guard<std::mutex> lock(connections_mutex_);
            open_connections_.erase(fd);
            close(fd);
            connections_done_.notify_all();
        }
    };
    // Reads what the connection has; hands it over once its request is decided.
    auto readFrom = [&](int fd) {
        PendingRequest& connection = pending.find(fd)->second;
        RequestReader& reader = connection.reader;
        for (;;) {
            const ssize_t received = recv(fd, buffer, sizeof(buffer), 0);
            if (received < 0 && errno == EINTR) {
                continue;
            }
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!connection.watched) {
                    connection.watched = watch(fd);
                    if (!connection.watched) {
                        reader.finish();
                        handOver(fd);
                    }
                }
                return;
            }
            if (received <= 0) {
                reader.finish();  // closed or failed
                handOver(fd);
                return;
            }
            connection.last_received = Clock::now();
            reader.feed(buffer, static_cast<size_t>(received));
            if (reader.takeContinueRequest()) {
                // Decided here, from the header block alone: a refusal instead of the line.
                // The line goes out whole into an empty send buffer; a client whose window is
                // shut gets none rather than holding up every other connection.
                if (refusalByHeaders(reader.headerBlock())) {
                    reader.refuseBeforeBody();
                } else {
                    (void)send(fd, kContinueLine, std::char_traits<char>::length(kContinueLine),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
            if (reader.done()) {
                handOver(fd);
                return;
            }
        }
    };
    auto acceptAll = [&]() {
        for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
            const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) {
                    return;
                }
                if (error == EINTR || error == ECONNABORTED) {
                    continue;
                }
                logError("[ZaveVozava] Accept failed");
                if (outOfResources(error)) {
                    // The pending connection stays queued: stop watching the listener for a
                    // moment instead of failing again at once, spinning and flooding the log.
                    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
                    accepting = false;
                    accept_resume = Clock::now() + kAcceptRetryPause;
                }
                return;
            }
            PendingRequest& connection =
                pending
                    .emplace(
                        fd, PendingRequest{RequestReader(limits, body_policy), Clock::now(), false})
                    .first->second;
            (void)connection;
            // The request often comes with the connection: read it now, and watch the socket
            // only when it has not.
            readFrom(fd);
        }
    };

    epoll_event events[kEventsPerWait];
    Clock::time_point next_sweep = Clock::now() + kTimeoutSweepInterval;
    bool stopping = false;
    Clock::time_point drain_deadline{};
    for (;;) {
        if (!stopping && (!running || !server_running)) {
            stopping = true;
            {
                std::lock_guard<std::mutex> lock(listen_mutex_);
                drain_deadline = drain_deadline_;
            }
            if (drain_deadline == Clock::time_point{}) {
                drain_deadline = Clock::now() + kConnectionDrainGrace;  // stop has not set it yet
            }
            if (accepting) {
                epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
                accepting = false;
            }
            // No new connections: the ones queued by the kernel are refused from here on.
            closeListeningSocket();
        }
        if (stopping && (pending.empty() || Clock::now() >= drain_deadline)) {
            break;
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now());
        const int ready = epoll_wait(epoll_fd, events, kEventsPerWait,
                                     static_cast<int>(std::max<int64_t>(wait.count(), 0)) + 1);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wake_fd) {
                uint64_t count = 0;
                (void)read(wake_fd, &count, sizeof(count));
            } else if (fd == listen_fd) {
                if (!stopping) {
                    acceptAll();
                }
            } else if (pending.count(fd) != 0) {
                readFrom(fd);
            }
        }
        const Clock::time_point now = Clock::now();
        if (!accepting && !stopping && now >= accept_resume) {
            accepting = watch(listen_fd);
            if (accepting) {
                acceptAll();
            }
        }
        if (now >= next_sweep) {
            next_sweep = now + kTimeoutSweepInterval;
            // Silent for the whole receive time-out, or past the request's deadline: decided
            // from what arrived (and refused unless that was a whole request).
            std::vector<int> expired;
            for (const auto& [fd, connection] : pending) {
                if (now >= connection.reader.deadline() ||
                    now - connection.last_received >= limits.receive_timeout) {
                    expired.push_back(fd);
                }
            }
            for (int fd : expired) {
                pending.find(fd)->second.reader.finish();
                handOver(fd);
            }
        }
    }
    // Requests still arriving at the drain deadline are cut.
    for (const auto& entry : pending) {
        close(entry.first);
    }
    close(epoll_fd);
}

void ZaveVozava::shutdownListeningSocket() {
    std::lock_guard<std::mutex> lock(listen_mutex_);
    drain_deadline_ = std::chrono::steady_clock::now() + kConnectionDrainGrace;
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        (void)write(wake_fd_, &one, sizeof(one));
    }
}

void ZaveVozava::closeListeningSocket() {
    std::lock_guard<std::mutex> lock(listen_mutex_);
    int fd = server_fd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
    if (wake_fd_ >= 0) {
        close(wake_fd_);
        wake_fd_ = -1;
    }
}

void ZaveVozava::serveRequest(int client_fd, RequestReadStatus status, std::string& request) {
    tl_input_left_unread = false;
    tl_send_abandoned = false;
    try {
        dispatchRequest(client_fd, status, request);
    } catch (...) {
        // Outside the route guard only the refusals can fail (memory, say): that connection
        // ends without an answer, the process goes on.
    }
    int pending = 0;
    if (tl_send_abandoned) {
        // The client stopped reading: reset the connection, so the kernel drops the answer's
        // bytes still queued for it instead of holding them until the client reads.
        linger abort_on_close{1, 0};
        setsockopt(client_fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
    } else if (tl_input_left_unread || (ioctl(client_fd, FIONREAD, &pending) == 0 && pending > 0)) {
        drainBeforeClose(client_fd);
    }
    {
        // Taken off the list before it is closed, so that stop never cuts a descriptor number
        // already reused; closed outside the lock, as closing a socket sends its last segments.
        std::lock_guard<std::mutex> lock(connections_mutex_);
        open_connections_.erase(client_fd);
    }
    close(client_fd);
    connections_done_.notify_all();
}

void ZaveVozava::drainConnections() {
    std::chrono::steady_clock::time_point drain_deadline;
    {
        std::lock_guard<std::mutex> lock(listen_mutex_);
        drain_deadline = drain_deadline_;
    }
    if (!request_workers_) {
        return;
    }
    std::unique_lock<std::mutex> lock(connections_mutex_);
    if (!connections_done_.wait_until(lock, drain_deadline,
                                      [this] { return open_connections_.empty(); })) {
        // Requests still being answered after the grace period: cut their sockets, so their
        // workers finish and none outlives the services (or the daemon object) it uses.
        for (int fd : open_connections_) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    lock.unlock();
    const bool all_ended =
        request_workers_->drain(std::chrono::steady_clock::now() + kConnectionCutWait);
    lock.lock();
    if (!all_ended && !open_connections_.empty()) {
        logError("[ZaveVozava] Stopping with " + std::to_string(open_connections_.size()) +
                 " request(s) still being handled");
    }
}

void ZaveVozava::dispatchRequest(int client_fd, RequestReadStatus status, std::string& request) {
    response_sent_ = false;
    tl_input_left_unread = status != RequestReadStatus::kDispatchable;
    if (status == RequestReadStatus::kBodyRefused) {
        const ReceivedBody& body = currentRequestBody();
        sendError(client_fd, body.refusal_status, body.refusal);
        return;
    }
    for (const Refusal& refusal : kRefusals) {
        if (refusal.status == status) {
            sendError(client_fd, refusal.code, refusal.message);
            return;
        }
    }
    // Refused at its header block, instead of "100 Continue" (the body was never read); and
    // every other request the same way once it is whole, before anything acts on it.
    RequestIdentity identity;
    if (const auto refusal = refusalByHeaders(headerBlockOf(request), &identity)) {
        sendError(client_fd, refusal->code, refusal->message);
        return;
    }
    // The body leaves the request text in place (no second copy of a large upload); what stays
    // is the request line and header lines with their blank line.
    std::string body;
    const size_t header_end = request.find("\r\n\r\n");
    if (header_end != std::string::npos) {
        body = std::move(request);
        request.assign(body, 0, header_end + 4);
        body.erase(0, header_end + 4);
    }
    std::string method;
    std::string path;
    std::string no_body;
    parseRequest(request, method, path, no_body);
    tl_current_tenant_id = std::move(identity.tenant_id);
    routeRequest(client_fd, method, path, body, request);
}

std::optional<ZaveVozava::HeaderRefusal> ZaveVozava::refusalByHeaders(
    const std::string& header_block, RequestIdentity* identity_out) const {
    // A page of another origin that the operator opens must not drive the daemon: the browser
    // marks its requests, and one that would change something goes no further.
    if (isCrossOriginStateChange(header_block)) {
        return HeaderRefusal{403, kCrossOriginRefused};
    }
    // A key or token that names a tenant must be one of that tenant's API keys; a request that
    // presents a wrong one goes no further.
    const RequestIdentity identity = identifyRequest(header_block);
    if (!identity.credential.empty() &&
        !verifyTenantApiKey(identity.tenant_id, identity.credential)) {
        return HeaderRefusal{401, kInvalidApiKey};
    }
    if (identity_out != nullptr) {
        *identity_out = identity;
    }
    return std::nullopt;
}

void ZaveVozava::parseRequest(const std::string& request, std::string& method, std::string& path,
                              std::string& body) {
    // Method and target are the first two words of the request line; header lines are never
    // taken for them, and the (possibly large) body is not copied to find them.
    const size_t line_end = std::min(request.find('\n'), request.size());
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    size_t at = 0;
    const auto nextWord = [&](std::string& word) {
        while (at < line_end && blank(request[at])) {
            ++at;
        }
        const size_t begin = at;
        while (at < line_end && !blank(request[at])) {
            ++at;
        }
        word.assign(request, begin, at - begin);
    };
    nextWord(method);
    nextWord(path);
    size_t header_end = request.find("\r\n\r\n");
    if (header_end != std::string::npos) {
        body = request.substr(header_end + 4);
    }
}

void ZaveVozava::sendAll(int client_fd, const std::string& data) {
    sendPieces(client_fd, {&data});
}

void ZaveVozava::sendPieces(int client_fd, std::initializer_list<const std::string*> pieces) {
    response_sent_ = true;
    // The pieces go out together, in one call while the socket takes them all (a small answer:
    // head and body in the same packets, no copy of a large body behind the head).
    std::vector<iovec> left;
    size_t total = 0;
    for (const std::string* piece : pieces) {
        if (!piece->empty()) {
            left.push_back(iovec{const_cast<char*>(piece->data()), piece->size()});
            total += piece->size();
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kSendTimeout +
                          std::chrono::seconds(total / kMinSendBytesPerSecond);
    size_t first = 0;  // the first piece not yet sent whole
    while (first < left.size()) {
        msghdr message{};
        message.msg_iov = left.data() + first;
        message.msg_iovlen = left.size() - first;
        const ssize_t n = sendmsg(client_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waited for here rather than inside send: a blocked send that moved a few bytes
            // returns them only after its whole time-out, so a client that took one buffer's
            // worth and then stopped would hold the thread twice as long.
            if (awaitSocket(client_fd, POLLOUT, deadline, kSendTimeout) != SocketWait::kReady) {
                // It took nothing for kSendTimeout, or reads too slowly to be worth a thread.
                tl_send_abandoned = true;
                return;
            }
            continue;
        }
        if (n <= 0) {
            tl_send_abandoned = true;  // the client is gone
            return;
        }
        size_t sent = static_cast<size_t>(n);
        while (first < left.size() && sent >= left[first].iov_len) {
            sent -= left[first].iov_len;
            ++first;
        }
        if (first < left.size()) {
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + sent;
            left[first].iov_len -= sent;
        }
    }
}

void ZaveVozava::sendResponse(int client_fd, int status_code, const std::string& body,
                              const std::string& content_type, const std::string& extra_headers) {
    const std::string head = responseHead(status_code, content_type, body.size(), extra_headers);
    // Sent in two pieces: a large body is not copied behind the head first.
    sendPieces(client_fd, {&head, &body});
}

void ZaveVozava::sendFileResponse(int client_fd, int status_code, int file_fd, int64_t size,
                                  const std::string& content_type,
                                  const std::string& extra_headers) {
    const uint64_t total = size > 0 ? static_cast<uint64_t>(size) : 0;
    const std::string head = responseHead(status_code, content_type, total, extra_headers);
    if (total <= kDownloadChunkBytes) {
        // One piece: read at once and sent with the head, in the fewest packets.
        std::string body(static_cast<size_t>(total), '\0');
        size_t got = 0;
        while (got < body.size()) {
            const ssize_t n =
                pread(file_fd, body.data() + got, body.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                tl_send_abandoned = true;  // shrunk since it was opened: no short body
                return;
            }
            got += static_cast<size_t>(n);
        }
        sendPieces(client_fd, {&head, &body});
        return;
    }
    sendPieces(client_fd, {&head});
    if (tl_send_abandoned) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kSendTimeout +
                          std::chrono::seconds(total / kMinSendBytesPerSecond);
    off_t offset = 0;
    bool use_sendfile = true;
    std::unique_ptr<char[]> buffer;  // only where the kernel cannot send from the file itself
    while (static_cast<uint64_t>(offset) < total) {
        if (awaitSocket(client_fd, POLLOUT, deadline, kSendTimeout) != SocketWait::kReady) {
            tl_send_abandoned = true;
            return;
        }
        const size_t piece =
            static_cast<size_t>(std::min<uint64_t>(kDownloadChunkBytes, total - offset));
        ssize_t n = -1;
        if (use_sendfile) {
            n = sendfile(client_fd, file_fd, &offset, piece);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                use_sendfile = false;
                continue;
            }
        } else {
            if (!buffer) {
                buffer = std::make_unique<char[]>(kDownloadChunkBytes);
            }
            n = pread(file_fd, buffer.get(), piece, offset);
            if (n > 0) {
                n = sendChunk(client_fd, buffer.get(), static_cast<size_t>(n), deadline);
                offset += n > 0 ? n : 0;
            }
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n <= 0) {
            // The client is gone, or the file ended before the length already announced: the
            // connection is cut so the client cannot take a short body for the whole file.
            tl_send_abandoned = true;
            return;
        }
    }
}

void ZaveVozava::sendError(int client_fd, int status_code, const std::string& message) {
    nlohmann::json error = {{"error", message}};
    sendResponse(client_fd, status_code, error.dump(), "application/json");
}

}  // namespace korvax::data
