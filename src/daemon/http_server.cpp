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
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/peer_gone.h"
#include "common/resource_shortage.h"
#include "daemon/cross_origin.h"
#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "daemon/http_request.h"
#include "daemon/request_lanes.h"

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
// An accept failure that repeats is logged once per interval, with the count of those left out.
constexpr std::chrono::seconds kAcceptErrorLogInterval{10};

std::string errnoText(int error) {
    return std::system_category().message(error);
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
// While the oldest waiting request has waited kRequestWorkerGrowDelay, a lane adds workers up
// to one per CPU (requests that only compute keep every core busy), and beyond that, while the
// workers also make no progress (handlers blocked on SQL, a peer, a disk), up to its share of
// kMaxRequestWorkers; requests beyond it wait in arrival order for the first worker of their
// lane that finishes. Connections still being read, and answers still being sent, take no
// worker at all (the event loop does both).
constexpr size_t kMaxRequestWorkers = 256;
// The share of kMaxRequestWorkers for requests that wait on peers, SQL or commands
// (RequestLane::kWaiting); the rest is the general lane's. While this share is full, the
// general lane's requests keep their own workers.
constexpr size_t kWaitingRequestWorkers = 128;
static_assert(kWaitingRequestWorkers < kMaxRequestWorkers, "the general lane needs workers");
// Requests stopped by others that may wait for their client's memory turn at once (see
// RequestMemoryBudget::awaitTurn), one per client address: each holds its worker while it
// waits, so they are a part of the general lane's workers, and those beyond are answered 503.
constexpr size_t kMostRequestsAwaitingTurns = (kMaxRequestWorkers - kWaitingRequestWorkers) / 8;
// Workers of the waiting lane that may wait their turn for a pooled connection stepped aside
// (SteppedAside) at once, beside kWaitingRequestWorkers: a request waiting for its tenant's share
// of a pool holds none of the lane's workers, which other tenants and other sources need; so do
// a request's transfers to peers, counted by the client's address (performPeerTransfer). One
// tenant (or the requests without a key together), or one address's transfers, holds at most half
// of what the others leave of them (kStepAsideShareDivisor); its requests beyond that would hold a
// worker while they wait, so they are answered 503 at once instead. Bounded, as each is a thread
// (a stack).
constexpr size_t kSteppedAsideWaitingWorkers = 512;
// Workers of the status lane (/health, /info, /metrics, the dashboard's pages), beside
// kMaxRequestWorkers: a probe is answered whatever the other lanes are doing.
constexpr size_t kStatusRequestWorkers = 4;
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
// Threads that write upload bodies to their files (beside kMaxRequestWorkers): the disk is one
// resource, so a few keep it busy; more would only queue in the kernel.
constexpr size_t kSpoolWriterThreads = 4;

// Before closing a connection whose request was not read to its end, the event loop reads and
// drops what the client still sends: closing with unread bytes would reset the connection, and
// the client could lose the answer already sent. Many clients send a whole body before they
// read anything, however far past its route's limit, so the dropping is bounded by time alone,
// as common servers bound it: it ends when the client closes, after kLingerTime, or after
// kLingerIdleTime without a byte; the event loop does it, no worker waits on it.
constexpr std::chrono::seconds kLingerTime{30};
constexpr std::chrono::seconds kLingerIdleTime{5};
// Reads of dropped input per readiness event of one lingering connection, so that a client
// sending fast does not hold up the other connections.
constexpr int kLingerReadsPerWake = 64;
// Pieces of an answer (kDownloadChunkBytes each at most) the event loop sends to one
// connection per readiness event, so that one fast reader of a large file does not hold up the
// other connections; the socket stays writable, so the rest goes next round.
constexpr int kSendStepsPerWake = 16;

// Set on a worker when its request was not read to its end (refused early, or more
// bytes came than it declared), and when its answer was given up because the client stopped
// reading; both say how the connection is to be closed.
thread_local bool tl_input_left_unread = false;
thread_local bool tl_send_abandoned = false;
// The runs of the request a worker answers (see kMostRequestRuns): whether an answer of 503 for
// a request stopped by others may be held back for another run, and whether this run's was.
struct RequestRun {
    bool may_run_again = false;
    bool held_back = false;
};
thread_local RequestRun tl_run;
// What the worker's answer left for the event loop to send.
thread_local ZaveVozava::UnsentAnswer tl_unsent;

// A request's body as it was before a run, so that a run stopped by others can be made again
// from it: the text of a body that came in memory (a handler may move it out), or the file of a
// JSON document that came in a file (read into memory and set aside, or read where it is).
class BodyAsItCame {
  public:
    BodyAsItCame(const ReceivedBody& received, const std::string& body)
        : file_(received.file),
          spooled_(received.spooled_document),
          streamed_(received.streamed_document),
          text_(body.data()),
          size_(body.size()),
          offset_(file_ >= 0 ? ::lseek(file_, 0, SEEK_CUR) : 0) {}

    // Puts the request back as it came for its next run: its whole text in `request` and its
    // body's file as the handler first saw it. False when the run took the body away (moved its
    // text out, or used an upload's file, which a handler may have changed): then it cannot run
    // again.
    bool restore(ReceivedBody& received, std::string& body, std::string& request) const {
        if (file_ < 0) {
            if (body.size() != size_ || body.data() != text_) {
                return false;
            }
            // The header block goes back before the body within the room the text had when it
            // was split (dispatchRequest), so nothing is allocated or copied beyond it.
            body.insert(0, request);
            request.swap(body);
            return true;
        }
        if (!spooled_ && !streamed_) {
            return false;
        }
        if (received.kept_file == file_) {
            received.file = std::exchange(received.kept_file, -1);
            received.spool = std::move(received.kept_spool);
        } else if (received.file != file_) {
            return false;
        }
        if (offset_ < 0 || ::lseek(file_, offset_, SEEK_SET) != offset_) {
            return false;
        }
        received.spooled_document = spooled_;
        received.streamed_document = streamed_;
        body = std::string();  // what was read of the file is read again
        return true;
    }

  private:
    const int file_;
    const bool spooled_;
    const bool streamed_;
    const char* const text_;
    const size_t size_;
    const off_t offset_;
};

void closeAnswerFile(ZaveVozava::UnsentAnswer& answer) {
    if (answer.file_fd >= 0) {
        close(answer.file_fd);
        answer.file_fd = -1;
    }
}

// Leaves the worker's answer empty: a fresh one only when something is in it (after a move its
// descriptor is still set), so that the usual answer, sent whole, costs no reset.
void dropUnsentAnswer() {
    if (!tl_unsent.empty() || tl_unsent.memory.bytes() > 0) {
        tl_unsent = ZaveVozava::UnsentAnswer();
    }
}

// Counts what `answer` keeps in memory for the event loop in the share of the client whose
// request text `text` held, until the answer is done. Counted whatever the share says: the
// answer is made and must go. A stored file's bytes the answer shares are the store's, counted
// in the tenant's usage (see MemoryBackend) also when only the answer keeps them.
void keepAnswerCharged(ZaveVozava::UnsentAnswer& answer, const BudgetHold& text) {
    // An empty text keeps no buffer of its own (its capacity is the string's inner room).
    const uint64_t kept = (answer.bytes.empty() ? 0 : answer.bytes.capacity()) +
                          (answer.after_shared.empty() ? 0 : answer.after_shared.capacity());
    if (kept == 0 || text.budget() == nullptr) {
        return;
    }
    answer.memory = BudgetHold(text.budget(), text.client());
    answer.memory.growAnywayTo(kept);
}

// Closes a connection whose answer was given up: reset, so the kernel drops the answer's bytes
// still queued for the client instead of holding them until it reads.
void resetConnection(int fd) {
    linger abort_on_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
    close(fd);
}

// Sends what the socket takes now of the pieces, without waiting; the bytes sent. *gone when
// the client is gone.
size_t sendWhatFits(int fd, std::vector<iovec> pieces, bool* gone) {
    size_t sent_total = 0;
    size_t first = 0;  // the first piece not yet sent whole
    *gone = false;
    while (first < pieces.size()) {
        msghdr message{};
        message.msg_iov = pieces.data() + first;
        message.msg_iovlen = pieces.size() - first;
        const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (n <= 0) {
            *gone = true;
            break;
        }
        size_t sent = static_cast<size_t>(n);
        sent_total += sent;
        while (first < pieces.size() && sent >= pieces[first].iov_len) {
            sent -= pieces[first].iov_len;
            ++first;
        }
        if (first < pieces.size()) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + sent;
            pieces[first].iov_len -= sent;
        }
    }
    return sent_total;
}

// When an answer of `total` bytes begun now must have gone: kSendTimeout plus one second per
// kMinSendBytesPerSecond, so a client that reads only a trickle cannot pin it for ever.
std::chrono::steady_clock::time_point answerDeadline(uint64_t total) {
    return std::chrono::steady_clock::now() + kSendTimeout +
           std::chrono::seconds(total / kMinSendBytesPerSecond);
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
    // A folded line, a blank before the colon, a bare CR, LF or NUL: another server would read
    // such a header differently (a key, a length), so no reading of it is taken.
    {RequestReadStatus::kMalformedHeader, 400, "Malformed header line"},
    // Words split at tabs, two spaces or a fourth word: the target another server (or a log)
    // sees would not be the one acted on.
    {RequestReadStatus::kBadRequestLine, 400, "Malformed request line"},
};
constexpr const char* kInvalidApiKey = "Invalid API key";
constexpr const char* kRepeatedCredential = "More than one X-API-Key or Authorization header";
constexpr const char* kRepeatedTenantHeader = "More than one X-Tenant-Id or X-Korvax-Org-Id header";
constexpr const char* kConflictingCredentials =
    "X-API-Key and Authorization bearer token are not the same credential";
// A valid key of a tenant that is disabled, or whose API access is switched off.
constexpr const char* kTenantApiAccessOff = "API access disabled for tenant";

// Bytes of a file download moved per step. A download never holds more of its file in the
// daemon's memory than this (none at all where the kernel sends from the file itself), so the
// memory for a client is bounded whatever the file's size.
constexpr size_t kDownloadChunkBytes = 256 * 1024;

// The failure injection of tests that run the daemon in a process of its own: started with this
// variable set (to anything), the daemon refuses the N-th C library allocation that may be
// refused of a request that names N in kRefusalHookHeader (MemoryAccount::injectRefusal), once,
// on the request's first run. Without the variable the header is an ordinary unknown one.
constexpr const char* kRefusalHookVariable = "KQ_TEST_REFUSAL_HOOK";
constexpr const char* kRefusalHookHeader = "X-Test-Refuse-Allocation";

// The allocation kRefusalHookHeader names in `request`; 0 when none (or not a number).
uint64_t refusalHookAllocation(const std::string& request) {
    const std::string value = headerValue(headerBlockOf(request), kRefusalHookHeader);
    uint64_t nth = 0;
    for (const char c : value) {
        if (c < '0' || c > '9' || nth > UINT64_MAX / 10 - 1) {
            return 0;
        }
        nth = nth * 10 + static_cast<uint64_t>(c - '0');
    }
    return nth;
}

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

// The standard reason phrase of a status code; "Unknown" only for a code no standard names.
const char* reasonPhrase(int status_code) {
    switch (status_code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 511:
            return "Network Authentication Required";
        default:
            return "Unknown";
    }
}

// Status line and header lines of a response whose body is `body_bytes` long.
std::string responseHead(int status_code, const std::string& content_type, uint64_t body_bytes,
                         const std::string& extra_headers) {
    // A failure met for want of descriptors or memory is answered as the daemon's, not the
    // request's, whatever status its handler chose.
    status_code = statusAfterResourceShortage(status_code);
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
    std::vector<std::string> own_names = machineHostNames(getHostname());
    own_names.insert(own_names.end(), config.allowed_hosts.begin(), config.allowed_hosts.end());
    own_host_names_ = OwnHostNames(own_names);
    std::lock_guard<std::mutex> lock(listen_mutex_);
    wake_fd_ = wake_fd;
    // A deadline left from an earlier stop of this object must not cut the requests of this run.
    drain_deadline_ = {};
    if (request_memory_) {
        request_memory_->stopWaits(false);
    }
    if (request_workers_) {
        for (WorkerPool* pool : {request_workers_.get(), waiting_workers_.get(),
                                 status_workers_.get(), spool_writers_.get()}) {
            pool->reopen();
        }
    } else {
        const auto lane = [](size_t core, size_t most, size_t stepped_aside = 0) {
            WorkerPoolLimits limits;
            limits.max_stepped_aside = stepped_aside;
            limits.core_threads = core;
            limits.cpu_threads =
                std::min(most, std::max<size_t>(core, std::thread::hardware_concurrency()));
            limits.max_threads = most;
            limits.grow_delay = kRequestWorkerGrowDelay;
            limits.idle_lifetime = kIdleWorkerLifetime;
            return std::make_unique<WorkerPool>(limits);
        };
        request_workers_ = lane(kCoreRequestWorkers, kMaxRequestWorkers - kWaitingRequestWorkers);
        waiting_workers_ = lane(1, kWaitingRequestWorkers, kSteppedAsideWaitingWorkers);
        status_workers_ = lane(1, kStatusRequestWorkers);
        spool_writers_ = lane(1, kSpoolWriterThreads);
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
    Clock::time_point last_received;  // of the last receive that counted as progress
    bool watched = false;             // registered with epoll
    uint64_t body_progress = 0;       // body bytes taken at last_received
    uint64_t serial = 0;              // tells this connection from a later one on its descriptor
    bool paused = false;  // not read while its body bytes wait for the disk (kSpoolBufferBytes)
    // Not read while its client's share of the request memory has no room for its next bytes
    // (RequestReader::makeRoomToReceive); tried again each sweep, until its deadline.
    bool waiting_for_memory = false;
};

// A connection whose worker is done (or that never needed one): the event loop sends the rest
// of its answer, lingers when input was left unread, and closes it.
struct ClosingConnection {
    ZaveVozava::UnsentAnswer answer;
    size_t bytes_sent = 0;     // of answer.bytes
    bool use_sendfile = true;  // false once the kernel could not send from the file
    bool linger = false;       // read and drop the client's bytes before closing
    bool lingering = false;    // the answer is sent and our side shut: dropping input
    uint32_t watched = 0;      // the epoll events registered, 0 when not registered
    Clock::time_point last_progress;
    Clock::time_point linger_until{};
};

// What one step of sending an answer came to.
enum class SendProgress { kDone, kWaiting, kGone };

// What a worker leaves for the event loop of an answer of `head` and `total` body bytes once
// `sent` of them went at once (`gone`: the client is gone): nothing when all went or there is
// nobody left to send to (the answer is then given up); else the rest of the head and the
// answer's deadline, with *body_sent the body bytes that went, for the caller to add the rest
// of the body from where it is.
std::optional<ZaveVozava::UnsentAnswer> restOfAnswer(const std::string& head, uint64_t total,
                                                     uint64_t sent, bool gone,
                                                     uint64_t* body_sent) {
    if (gone) {
        tl_send_abandoned = true;
        return std::nullopt;
    }
    if (sent == head.size() + total) {
        return std::nullopt;
    }
    ZaveVozava::UnsentAnswer rest;
    rest.deadline = answerDeadline(head.size() + total);
    if (sent < head.size()) {
        rest.bytes = head.substr(static_cast<size_t>(sent));
    }
    *body_sent = sent > head.size() ? sent - head.size() : 0;
    return rest;
}

// One send of what the socket takes now of the `size` bytes at `data`, without waiting; what
// went is added to *sent. Nothing when the sending goes on (bytes went, or a signal came first),
// else what ends this step: kWaiting or kGone.
std::optional<SendProgress> sendSome(int fd, const char* data, size_t size, size_t* sent,
                                     ClosingConnection& connection) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) {
        return std::nullopt;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return SendProgress::kWaiting;
    }
    if (n <= 0) {
        return SendProgress::kGone;
    }
    *sent += static_cast<size_t>(n);
    connection.last_progress = Clock::now();
    return std::nullopt;
}

// Sends what the socket takes of the rest of `connection`'s answer, at most kSendStepsPerWake
// pieces of a file or shared bytes.
SendProgress sendAnswer(int fd, ClosingConnection& connection) {
    ZaveVozava::UnsentAnswer& answer = connection.answer;
    for (int step = 0; step < kSendStepsPerWake;) {
        if (connection.bytes_sent < answer.bytes.size()) {
            if (const auto ended = sendSome(fd, answer.bytes.data() + connection.bytes_sent,
                                            answer.bytes.size() - connection.bytes_sent,
                                            &connection.bytes_sent, connection)) {
                return *ended;
            }
            continue;
        }
        if (answer.shared) {
            const std::string& shared = *answer.shared;
            if (answer.shared_offset >= shared.size()) {
                answer.shared.reset();  // sent: its keeper may free it
                // What follows it goes out as the first bytes did.
                answer.bytes = std::move(answer.after_shared);
                answer.after_shared = std::string();
                connection.bytes_sent = 0;
                continue;
            }
            ++step;
            const size_t piece =
                std::min(kDownloadChunkBytes, shared.size() - answer.shared_offset);
            if (const auto ended = sendSome(fd, shared.data() + answer.shared_offset, piece,
                                            &answer.shared_offset, connection)) {
                return *ended;
            }
            continue;
        }
        if (answer.file_fd < 0 || answer.file_offset >= answer.file_end) {
            return SendProgress::kDone;
        }
        ++step;
        const size_t piece = static_cast<size_t>(
            std::min<int64_t>(kDownloadChunkBytes, answer.file_end - answer.file_offset));
        if (connection.use_sendfile) {
            off_t offset = static_cast<off_t>(answer.file_offset);
            const ssize_t n = sendfile(fd, answer.file_fd, &offset, piece);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                connection.use_sendfile = false;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return SendProgress::kWaiting;
            }
            if (n <= 0) {
                // The client is gone, or the file ended before the length already announced:
                // the connection is cut so the client cannot take a short body for the whole.
                return SendProgress::kGone;
            }
            answer.file_offset = offset;
            connection.last_progress = Clock::now();
            continue;
        }
        // Where the kernel cannot send from the file itself: one piece through memory.
        answer.bytes.resize(piece);
        connection.bytes_sent = 0;
        ssize_t n = -1;
        do {
            n = pread(answer.file_fd, answer.bytes.data(), piece,
                      static_cast<off_t>(answer.file_offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            return SendProgress::kGone;
        }
        answer.bytes.resize(static_cast<size_t>(n));
        answer.file_offset += n;
    }
    return SendProgress::kWaiting;
}

}  // namespace

bool ZaveVozava::handBack(Handback& handback) {
    {
        std::lock_guard<std::mutex> lock(handback_mutex_);
        if (!handbacks_open_) {
            return false;
        }
        // The connection leaves the workers' list as it joins the loop's, in one step: the
        // stopping loop never sees it in neither, and the loop cannot close it (and its number
        // be reused) before it has left the list.
        {
            std::lock_guard<std::mutex> connections_lock(connections_mutex_);
            open_connections_.erase(handback.fd);
        }
        handbacks_.push_back(std::move(handback));
        const uint64_t one = 1;
        (void)write(handback_wake_fd_, &one, sizeof(one));
    }
    return true;
}

void ZaveVozava::finishSpoolWrite(const SpoolWrite& write) {
    std::lock_guard<std::mutex> lock(handback_mutex_);
    if (!handbacks_open_) {
        return;
    }
    spool_writes_.push_back(write);
    const uint64_t one = 1;
    (void)::write(handback_wake_fd_, &one, sizeof(one));
}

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
    RepeatedFailureLog accept_failures("[ZaveVozava] Accept failed", kAcceptErrorLogInterval);
    std::unordered_map<int, PendingRequest> pending;
    std::unordered_map<int, ClosingConnection> closing;
    uint64_t next_serial = 0;
    const RequestReadLimits limits = requestReadLimits();
    const RequestBodyPolicy* const body_policy = requestBodyPolicy();
    char buffer[kReceiveChunkBytes];
    // Workers wake the loop through a descriptor of its own: wake_fd is closed with the
    // listening socket at stop, while the loop still takes the answers of requests in progress.
    const int handback_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (handback_wake_fd < 0 || !watch(handback_wake_fd)) {
        logError("[ZaveVozava] Failed to create the event loop: " + errnoText(errno));
        if (handback_wake_fd >= 0) {
            close(handback_wake_fd);
        }
        close(epoll_fd);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(handback_mutex_);
        handbacks_open_ = true;
        handback_wake_fd_ = handback_wake_fd;
    }

    // Ends a connection of `closing`: reset when its answer was given up.
    auto finish = [&](int fd, bool reset) {
        const auto it = closing.find(fd);
        closeAnswerFile(it->second.answer);
        closing.erase(it);
        // Closing drops it from the epoll set.
        if (reset) {
            resetConnection(fd);
        } else {
            close(fd);
        }
    };
    // Registers `fd` for `events` (EPOLLIN or EPOLLOUT) unless it is registered so already;
    // false when epoll would not take it.
    auto watchFor = [&](int fd, ClosingConnection& connection, uint32_t events) {
        if (connection.watched == events) {
            return true;
        }
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        const int op = connection.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        if (epoll_ctl(epoll_fd, op, fd, &event) != 0) {
            return false;
        }
        connection.watched = events;
        return true;
    };
    // Takes the next step of a closing connection: sends what its socket takes, then lingers
    // or closes.
    auto advance = [&](int fd) {
        ClosingConnection& connection = closing.find(fd)->second;
        if (!connection.lingering) {
            const SendProgress progress = sendAnswer(fd, connection);
            if (progress == SendProgress::kGone) {
                finish(fd, true);
                return;
            }
            if (progress == SendProgress::kWaiting) {
                if (!watchFor(fd, connection, EPOLLOUT)) {
                    finish(fd, true);
                }
                return;
            }
            closeAnswerFile(connection.answer);
            connection.answer.bytes = std::string();
            connection.answer.memory.release();
            int unread = 0;
            if (!connection.linger && (ioctl(fd, FIONREAD, &unread) != 0 || unread == 0)) {
                finish(fd, false);
                return;
            }
            // Our side is done: the client sees the end of the answer, and what it still sends
            // is read and dropped for a moment.
            shutdown(fd, SHUT_WR);
            connection.lingering = true;
            connection.last_progress = Clock::now();
            connection.linger_until = connection.last_progress + kLingerTime;
            if (!watchFor(fd, connection, EPOLLIN)) {
                finish(fd, false);
                return;
            }
        }
        for (int step = 0; step < kLingerReadsPerWake; ++step) {
            const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            if (n <= 0) {
                finish(fd, false);  // the client closed (or the connection failed)
                return;
            }
            connection.last_progress = Clock::now();
        }
        // The socket stays readable: the rest is dropped next round.
    };
    // Makes `fd` a closing connection of the loop and takes its first step.
    auto startClosing = [&](int fd, UnsentAnswer answer, bool linger) {
        ClosingConnection& connection = closing[fd];
        connection.answer = std::move(answer);
        connection.linger = linger;
        connection.last_progress = Clock::now();
        advance(fd);
    };
    // Connections workers handed back.
    auto takeHandbacks = [&]() {
        std::vector<Handback> taken;
        {
            std::lock_guard<std::mutex> lock(handback_mutex_);
            taken.swap(handbacks_);
        }
        for (Handback& handback : taken) {
            startClosing(handback.fd, std::move(handback.answer), handback.linger);
        }
    };
    // Takes a connection out of the loop: a request that was read goes to a worker of its lane;
    // one that is refused as it was read (cut off, too large, malformed) is answered here, as
    // no handler needs to see it; a connection that sent nothing is closed.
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
        auto refuse = [&](int code, const std::string& message, const std::string& document = "") {
            const std::string text =
                document.empty() ? nlohmann::json{{"error", message}}.dump() : document;
            UnsentAnswer answer;
            answer.bytes = responseHead(code, "application/json", text.size(), "");
            answer.bytes += text;
            answer.deadline = answerDeadline(answer.bytes.size());
            startClosing(fd, std::move(answer), true);
        };
        if (status == RequestReadStatus::kBodyRefused) {
            refuse(body->refusal_status, body->refusal, body->refusal_answer);
            return;
        }
        for (const Refusal& refusal : kRefusals) {
            if (refusal.status == status) {
                refuse(refusal.code, refusal.message);
                return;
            }
        }
        std::string method;
        std::string target;
        std::string no_body;
        parseRequest(request.substr(0, request.find('\n')), method, target, no_body);
        const RequestLane lane = requestLaneOf(method, target);
        WorkerPool& workers = lane == RequestLane::kStatus    ? *status_workers_
                              : lane == RequestLane::kWaiting ? *waiting_workers_
                                                              : *request_workers_;
        {
            std::lock_guard<std::mutex> lock(connections_mutex_);
            open_connections_.insert(fd);
        }
        auto job = [this, fd, status, request = std::move(request), body]() mutable {
            const CurrentRequestBody answering(std::move(body));
            serveRequest(fd, status, request);
        };
        if (!workers.submit(std::move(job))) {
            // No worker for it (the daemon is stopping): drop the connection.
            std::lock_guard<std::mutex> lock(connections_mutex_);
            open_connections_.erase(fd);
            close(fd);
            connections_done_.notify_all();
        }
    };
    // Stops watching a connection that is not to be read for now.
    auto unwatch = [&](int fd, PendingRequest& connection) {
        if (connection.watched) {
            epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
            connection.watched = false;
        }
    };
    // Hands the body bytes waiting for the connection's file to a spool writer, unless one of
    // its writes is under way (they go in order, one at a time).
    auto startWrite = [&](int fd, PendingRequest& connection) {
        if (!connection.reader.wantsWrite()) {
            return;
        }
        std::shared_ptr<ReceivedBody> body = connection.reader.takeBody();
        auto job = [this, fd, serial = connection.serial, body = std::move(body),
                    bytes = connection.reader.takeUnwritten()]() {
            SpoolWrite done{fd, serial, 0};
            size_t at = 0;
            while (at < bytes->size()) {
                const ssize_t n = ::write(body->file, bytes->data() + at, bytes->size() - at);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    done.error = n < 0 ? errno : ENOSPC;
                    break;
                }
                at += static_cast<size_t>(n);
            }
            finishSpoolWrite(done);
        };
        if (!spool_writers_->submit(std::move(job))) {
            connection.reader.written(ECANCELED);  // the daemon is stopping
        }
    };
    // Reads what the connection has; hands it over once its request is decided.
    std::function<void(int)> readFrom;
    // Takes the writes spool writers have ended: a body whose last bytes are written is handed
    // over, the next bytes go to be written, and a paused connection is read again.
    auto takeSpoolWrites = [&]() {
        std::vector<SpoolWrite> taken;
        {
            std::lock_guard<std::mutex> lock(handback_mutex_);
            taken.swap(spool_writes_);
        }
        for (const SpoolWrite& write : taken) {
            const auto it = pending.find(write.fd);
            if (it == pending.end() || it->second.serial != write.serial) {
                continue;  // answered (refused, cut off) while its write was under way
            }
            PendingRequest& connection = it->second;
            connection.reader.written(write.error);
            if (connection.reader.done()) {
                handOver(write.fd);
                continue;
            }
            startWrite(write.fd, connection);
            if (connection.paused && connection.reader.canTakeMore()) {
                // The pause was the disk's, not the client's silence.
                connection.paused = false;
                connection.last_received = Clock::now();
                readFrom(write.fd);
            }
        }
    };
    readFrom = [&](int fd) {
        PendingRequest& connection = pending.find(fd)->second;
        RequestReader& reader = connection.reader;
        for (;;) {
            if (!reader.canTakeMore()) {
                // Its bytes wait for the disk: not read (nor swept as silent) until written.
                unwatch(fd, connection);
                connection.paused = true;
                return;
            }
            if (!reader.makeRoomToReceive()) {
                // Its client's share holds no more now: the client's bytes wait in the kernel
                // (and then in the client) rather than in the daemon's memory.
                unwatch(fd, connection);
                connection.waiting_for_memory = true;
                return;
            }
            const ssize_t received = recv(fd, buffer, sizeof(buffer), 0);
            if (received < 0 && errno == EINTR) {
                continue;
            }
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                reader.giveBackUnusedRoom();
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
                if (reader.done()) {
                    handOver(fd);
                } else {
                    // Whole, its last bytes still being written: handed over once they are.
                    unwatch(fd, connection);
                    connection.paused = true;
                }
                return;
            }
            const bool in_body = reader.headerEnded();
            reader.feed(buffer, static_cast<size_t>(received));
            // Header bytes always count; body bytes only in pieces (kMinBodyProgressBytes), so
            // a body that has all but stopped is cut at the receive time-out.
            if (!in_body || reader.progressSince(connection.body_progress)) {
                connection.last_received = Clock::now();
                connection.body_progress = reader.bodyBytes();
            }
            if (reader.takeContinueRequest()) {
                // The header block passed its checks (the reader refuses from it otherwise).
                // The line goes out whole into an empty send buffer; a client whose window is
                // shut gets none rather than holding up every other connection.
                (void)send(fd, kContinueLine, std::char_traits<char>::length(kContinueLine),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            startWrite(fd, connection);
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
                accept_failures.report(error);
                if (isResourceShortage(error)) {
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
                    .emplace(fd, PendingRequest{RequestReader(limits, body_policy, peerAddress(fd)),
                                                Clock::now(), false, 0, ++next_serial, false})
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
        if (stopping) {
            // Done once nothing is read, answered or sent any more. Workers hand a connection
            // back before they let go of it, so one that let go of its last one was taken in.
            bool workers_idle = false;
            {
                std::lock_guard<std::mutex> lock(connections_mutex_);
                workers_idle = open_connections_.empty();
            }
            takeHandbacks();
            // Answers already sent: what their clients still send is not waited for.
            std::vector<int> lingering;
            for (const auto& [fd, connection] : closing) {
                if (connection.lingering) {
                    lingering.push_back(fd);
                }
            }
            for (int fd : lingering) {
                finish(fd, false);
            }
            if ((workers_idle && pending.empty() && closing.empty()) ||
                Clock::now() >= drain_deadline) {
                break;
            }
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now());
        const int ready = epoll_wait(epoll_fd, events, kEventsPerWait,
                                     static_cast<int>(std::max<int64_t>(wait.count(), 0)) + 1);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wake_fd || fd == handback_wake_fd) {
                uint64_t count = 0;
                (void)read(fd, &count, sizeof(count));
            } else if (fd == listen_fd) {
                if (!stopping) {
                    acceptAll();
                }
            } else if (pending.count(fd) != 0) {
                readFrom(fd);
            } else if (closing.count(fd) != 0) {
                advance(fd);
            }
        }
        takeHandbacks();
        takeSpoolWrites();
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
            // Waiting for room in the request memory: tried again, or refused 503 at the
            // deadline (the client was not silent; its bytes were not taken).
            std::vector<int> waiting;
            for (const auto& [fd, connection] : pending) {
                if (connection.paused) {
                    continue;  // waiting for its writes, not for the client
                }
                if (connection.waiting_for_memory) {
                    waiting.push_back(fd);
                } else if (now >= connection.reader.deadline() ||
                           now - connection.last_received >= limits.receive_timeout) {
                    expired.push_back(fd);
                }
            }
            for (int fd : expired) {
                pending.find(fd)->second.reader.finish();
                handOver(fd);
            }
            for (int fd : waiting) {
                PendingRequest& connection = pending.find(fd)->second;
                if (now >= connection.reader.deadline()) {
                    connection.reader.refuseForWantOfMemory();
                    handOver(fd);
                    continue;
                }
                connection.waiting_for_memory = false;
                connection.last_received = now;
                readFrom(fd);
            }
            // Answers that made no progress for kSendTimeout or are past their deadline are
            // given up (the client stopped reading); lingering ends at its time.
            std::vector<std::pair<int, bool>> ended;  // descriptor, reset
            for (const auto& [fd, connection] : closing) {
                if (connection.lingering) {
                    if (now >= connection.linger_until ||
                        now - connection.last_progress >= kLingerIdleTime) {
                        ended.emplace_back(fd, false);
                    }
                } else if (now - connection.last_progress >= kSendTimeout ||
                           now >= connection.answer.deadline) {
                    ended.emplace_back(fd, true);
                }
            }
            for (const auto& [fd, reset] : ended) {
                finish(fd, reset);
            }
        }
    }
    // Workers that finish from here on close their connections themselves.
    {
        std::lock_guard<std::mutex> lock(handback_mutex_);
        handbacks_open_ = false;
        handback_wake_fd_ = -1;
    }
    takeHandbacks();
    // Requests still arriving, and answers still being sent, at the drain deadline are cut.
    for (const auto& entry : pending) {
        close(entry.first);
    }
    while (!closing.empty()) {
        const int fd = closing.begin()->first;
        finish(fd, !closing.begin()->second.lingering);
    }
    close(handback_wake_fd);
    close(epoll_fd);
}

void ZaveVozava::shutdownListeningSocket() {
    // Requests waiting for their client's memory turn are answered 503 now, before anything the
    // stop does next (the data sources' statements interrupted) gives memory back: woken by it,
    // they would run again on sources that are closing.
    if (request_memory_) {
        request_memory_->stopWaits(true);
    }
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
    // Every request served here leaves the worker's answer empty again; one that a handler run
    // outside serveRequest left behind is not this request's.
    dropUnsentAnswer();
    // What the request's work allocates on this thread (and any it hands work to) is charged to
    // its own account, which draws on the budget its text is held in; a fresh one for each run.
    std::optional<MemoryAccountScope> accounted;
    const BudgetHold& text = currentRequestBody().memory;
    bool ran_in_turn = false;  // a run after the first: the client's turn was this request's
    static const bool refusal_hook = std::getenv(kRefusalHookVariable) != nullptr;
    const uint64_t injected = refusal_hook ? refusalHookAllocation(request) : 0;
    for (unsigned run = 1;; ++run) {
        // Status routes are never stopped by others' turns, so never wait for one.
        tl_run = RequestRun{run < kMostRequestRuns && !text.statusRoute(), false};
        accounted.emplace(requestMemoryAccount(text));
        if (MemoryAccount* account = currentMemoryAccount();
            account != nullptr && run == 1 && injected > 0) {
            account->injectRefusal(injected);
        }
        try {
            // Work that waits on something outside for the request (a peer's transfer) asks
            // after its client while the handler runs.
            const RequestClientScope client(client_fd);
            dispatchRequest(client_fd, status, request);
        } catch (...) {
            // Outside the route guard only the refusals can fail (memory, say): that connection
            // ends without an answer, the process goes on.
        }
        if (!tl_run.held_back) {
            break;
        }
        // Stopped by others with nothing sent or stored: what the run holds goes back to the
        // budget, and the request runs again from the start once its client's turn has the room
        // of an address alone, where only its own need can stop it.
        accounted.reset();
        tl_run = RequestRun{};
        tl_send_abandoned = false;
        response_sent_ = false;
        if (text.budget() == nullptr ||
            !text.budget()->awaitTurn(text.client(), kMostRequestsAwaitingTurns,
                                      kLongestMemoryTurnWait,
                                      [client_fd] { return peerHasGone(client_fd); })) {
            try {
                sendError(client_fd, 503, kRequestMemoryBusy);
            } catch (...) {
                // As above: the connection ends without an answer.
            }
            break;
        }
        ran_in_turn = true;
    }
    tl_run = RequestRun{};
    // Answered: a turn this request was owed (stopped by others, whether it then waited, ran in
    // the turn or was answered 503) is given up now, unless another request of its client waits
    // for it, so that the room it keeps goes to the next turn at once.
    if (text.budget() != nullptr && !text.statusRoute()) {
        if (ran_in_turn) {
            text.budget()->leaveTurn(text.client());
        } else {
            text.budget()->endTurn(text.client());
        }
    }
    int unread = 0;
    const bool linger =
        !tl_send_abandoned &&
        (tl_input_left_unread || (ioctl(client_fd, FIONREAD, &unread) == 0 && unread > 0));
    const bool give_to_loop = !tl_send_abandoned && (!tl_unsent.empty() || linger);
    // Most answers went whole while the worker sent them: only an answer with a rest (or a
    // connection to linger on) is moved on to the event loop, and charged while it waits there.
    if (give_to_loop) {
        Handback handback{client_fd, std::move(tl_unsent), linger};
        tl_unsent = UnsentAnswer();
        keepAnswerCharged(handback.answer, currentRequestBody().memory);
        if (handBack(handback)) {
            connections_done_.notify_all();
            return;
        }
        closeAnswerFile(handback.answer);
    }
    closeAnswerFile(tl_unsent);
    dropUnsentAnswer();
    {
        // Taken off the list before it is closed, so that stop never cuts a descriptor number
        // already reused.
        std::lock_guard<std::mutex> lock(connections_mutex_);
        open_connections_.erase(client_fd);
    }
    // Nothing left to send and nothing to read: closed at once. An answer the client stopped
    // reading (or that the stopping loop can no longer take) is reset instead. Closed outside
    // the lock, as closing a socket sends its last segments.
    if (tl_send_abandoned || give_to_loop) {
        resetConnection(client_fd);
    } else {
        close(client_fd);
    }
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
    // Requests waiting for their client's memory turn were answered when the stop began
    // (shutdownListeningSocket); this holds for a drain without it.
    if (request_memory_) {
        request_memory_->stopWaits(true);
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
    const auto cut_wait_end = std::chrono::steady_clock::now() + kConnectionCutWait;
    bool all_ended = true;
    for (WorkerPool* pool : {request_workers_.get(), waiting_workers_.get(), status_workers_.get(),
                             spool_writers_.get()}) {
        all_ended = pool->drain(cut_wait_end) && all_ended;
    }
    lock.lock();
    if (!all_ended && !open_connections_.empty()) {
        logError("[ZaveVozava] Stopping with " + std::to_string(open_connections_.size()) +
                 " request(s) still being handled");
    }
}

void ZaveVozava::dispatchRequest(int client_fd, RequestReadStatus status, std::string& request) {
    response_sent_ = false;
    clearResourceShortage();  // an earlier request's on this thread is not this one's
    tl_input_left_unread = status != RequestReadStatus::kDispatchable;
    if (status == RequestReadStatus::kBodyRefused) {
        const ReceivedBody& body = currentRequestBody();
        if (!body.refusal_answer.empty()) {
            sendResponse(client_fd, body.refusal_status, body.refusal_answer, "application/json");
        } else {
            sendError(client_fd, body.refusal_status, body.refusal);
        }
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
    // A document that went to a file while it arrived is read into memory now, as its
    // handler's work begins.
    ReceivedBody& received = currentRequestBody();
    const BodyAsItCame as_it_came(received, body);
    std::string spool_error;
    if (const int refused = takeSpooledDocument(received, body, spool_error)) {
        MemoryAccount* account = currentMemoryAccount();
        if (refused != 503 || account == nullptr || !holdBackAnswer(*account)) {
            sendError(client_fd, refused, spool_error);
            return;
        }
    } else {
        std::string method;
        std::string path;
        std::string no_body;
        parseRequest(request, method, path, no_body);
        tl_request_by_key = !identity.credential.empty();
        tl_current_tenant_id = std::move(identity.tenant_id);
        routeRequest(client_fd, method, path, body, request);
    }
    if (tl_run.held_back && !as_it_came.restore(received, body, request)) {
        // Its body is no longer as it came: answered as a request stopped by others always was.
        tl_run.held_back = false;
        tl_send_abandoned = false;
        response_sent_ = false;
        sendError(client_fd, 503, kRequestMemoryBusy);
    }
}

std::optional<ZaveVozava::HeaderRefusal> ZaveVozava::refusalByHeaders(
    const std::string& header_block, RequestIdentity* identity_out) const {
    // A page of another origin that the operator opens must not drive the daemon: the browser
    // marks its requests, and one that would change something goes no further; nor any request
    // that came by a name that is not the daemon's (a rebound name makes a page same-origin,
    // and its same-origin reads carry no mark at all).
    if (std::optional<std::string> cross_origin = crossOriginRefusal(header_block)) {
        return HeaderRefusal{403, std::move(*cross_origin)};
    }
    if (std::optional<std::string> foreign = foreignHostRefusal(header_block, own_host_names_)) {
        return HeaderRefusal{403, std::move(*foreign)};
    }
    // A key or token that names a tenant must be one of that tenant's API keys; a request that
    // presents a wrong one goes no further.
    const RequestIdentity identity = identifyRequest(header_block);
    if (identity.repeated_credential) {
        return HeaderRefusal{400, kRepeatedCredential};
    }
    if (identity.repeated_tenant_header) {
        return HeaderRefusal{400, kRepeatedTenantHeader};
    }
    if (identity.conflicting_credentials) {
        return HeaderRefusal{401, kConflictingCredentials};
    }
    if (!identity.credential.empty()) {
        if (!verifyTenantApiKey(identity.tenant_id, identity.credential)) {
            return HeaderRefusal{401, kInvalidApiKey};
        }
        // The key is the tenant's, but a tenant switched off acts nowhere by its keys.
        const std::optional<TenantConfig> tenant = getTenant(identity.tenant_id);
        if (!tenant || !tenant->enabled || !tenant->api_access) {
            return HeaderRefusal{403, kTenantApiAccessOff};
        }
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

bool ZaveVozava::holdBackAnswer(const MemoryAccount& account) {
    // Running again is safe only where this run sent nothing, stored nothing and did nothing
    // outside the daemon that a second run would repeat (a row inserted, a peer's issue opened);
    // whether its body is still as it came is seen once the run has ended (dispatchRequest).
    if (!tl_run.may_run_again || response_sent_ || account.keptToTheEnd() ||
        account.actedOutside()) {
        return false;
    }
    tl_run.held_back = true;
    // Nothing more of this run goes out: whatever the handler still sends is dropped.
    response_sent_ = true;
    tl_send_abandoned = true;
    return true;
}

bool ZaveVozava::answerMemoryRefusal(int client_fd) {
    MemoryAccount* account = currentMemoryAccount();
    if (account == nullptr || response_sent_) {
        return false;
    }
    const MemoryRefusal refusal = account->refusal();
    if (refusal == MemoryRefusal::kNone) {
        return false;
    }
    // Whatever the handler made of the exception (a 400 of its what(), a 500, a partial result),
    // the answer is the refusal; building it never throws for the account it reports.
    const MemoryThrowSuspended answering;
    account->clearRefusal();
    clearResourceShortage();  // a std::bad_alloc, but the request's limit, not the daemon's want
    if (refusal == MemoryRefusal::kBusy && holdBackAnswer(*account)) {
        return true;
    }
    // Work that acted outside is not run again, and a retry of its client would repeat what it
    // did: the answer says so, however much the work needed, instead of saying it was not done.
    if (account->actedOutside()) {
        sendError(client_fd, kRequestMemoryActedOutsideStatus, kRequestMemoryActedOutside);
        return true;
    }
    const BudgetHold& text = currentRequestBody().memory;
    const std::string error = refusal == MemoryRefusal::kNeverFits && text.budget() != nullptr
                                  ? workBeyondMemoryBudget(*text.budget(), text.client())
                                  : std::string(kRequestMemoryBusy);
    sendError(client_fd, static_cast<int>(refusal), error);
    return true;
}

void ZaveVozava::sendPieces(int client_fd, std::initializer_list<const std::string*> pieces) {
    if (answerMemoryRefusal(client_fd)) {
        return;
    }
    // An answer begun is sent whole: what keeping its rest for the event loop takes is counted,
    // never thrown for (a client would see an answer cut short).
    const MemoryThrowSuspended sending;
    response_sent_ = true;
    if (tl_send_abandoned) {
        return;
    }
    if (tl_unsent.shared || tl_unsent.file_fd >= 0) {
        return;  // nothing follows a stored file's answer: its bytes would go out before it
    }
    if (!tl_unsent.empty()) {
        // Queued behind what is already waiting for the event loop, in order.
        for (const std::string* piece : pieces) {
            tl_unsent.bytes += *piece;
        }
        return;
    }
    // The pieces go out together, in one call while the socket takes them all (a small answer:
    // head and body in the same packets, no copy of a large body behind the head).
    std::vector<iovec> iov;
    size_t total = 0;
    for (const std::string* piece : pieces) {
        if (!piece->empty()) {
            iov.push_back(iovec{const_cast<char*>(piece->data()), piece->size()});
            total += piece->size();
        }
    }
    bool gone = false;
    size_t sent = sendWhatFits(client_fd, iov, &gone);
    if (gone) {
        tl_send_abandoned = true;
        return;
    }
    if (sent == total) {
        return;
    }
    // The client does not take it all now: the rest goes out from the event loop when the
    // socket is writable, and this worker is free for the next request.
    tl_unsent.deadline = answerDeadline(total);
    for (const std::string* piece : pieces) {
        if (sent >= piece->size()) {
            sent -= piece->size();
            continue;
        }
        tl_unsent.bytes.append(*piece, sent, std::string::npos);
        sent = 0;
    }
}

void ZaveVozava::sendResponse(int client_fd, int status_code, const std::string& body,
                              const std::string& content_type, const std::string& extra_headers) {
    const std::string head = responseHead(status_code, content_type, body.size(), extra_headers);
    // Sent in two pieces: a large body is not copied behind the head first.
    sendPieces(client_fd, {&head, &body});
}

bool ZaveVozava::beginWholeAnswer(int client_fd) {
    if (answerMemoryRefusal(client_fd)) {
        return false;
    }
    // As sendPieces: an answer begun is sent whole, what it takes counted but never thrown for
    // (a refusal here would leave the client with nothing).
    response_sent_ = true;
    return !tl_send_abandoned && tl_unsent.empty();  // a second answer never follows the first
}

void ZaveVozava::sendSharedResponse(int client_fd, int status_code,
                                    std::shared_ptr<const std::string> body,
                                    const std::string& content_type,
                                    const std::string& extra_headers) {
    sendSharedAnswer(client_fd, status_code, std::string(), std::move(body), std::string(),
                     content_type, extra_headers);
}

void ZaveVozava::sendSharedPieces(int client_fd, int status_code, const std::string& before,
                                  std::shared_ptr<const std::string> shared,
                                  const std::string& after, const std::string& content_type) {
    sendSharedAnswer(client_fd, status_code, before, std::move(shared), after, content_type, "");
}

void ZaveVozava::sendSharedAnswer(int client_fd, int status_code, const std::string& before,
                                  std::shared_ptr<const std::string> shared,
                                  const std::string& after, const std::string& content_type,
                                  const std::string& extra_headers) {
    const MemoryThrowSuspended sending;
    if (!beginWholeAnswer(client_fd)) {
        return;
    }
    const size_t shared_size = shared ? shared->size() : 0;
    const size_t total = before.size() + shared_size + after.size();
    std::string head = responseHead(status_code, content_type, total, extra_headers);
    // What comes before the shared text goes as the head does.
    head += before;
    std::vector<iovec> iov{iovec{const_cast<char*>(head.data()), head.size()}};
    for (const std::string* piece : {shared.get(), &after}) {
        if (piece != nullptr && !piece->empty()) {
            iov.push_back(iovec{const_cast<char*>(piece->data()), piece->size()});
        }
    }
    bool gone = false;
    const size_t sent = sendWhatFits(client_fd, iov, &gone);
    // The rest goes out from the event loop, from the same bytes: the answer keeps them, so no
    // worker waits on a slow reader and no copy of them is made.
    uint64_t body_sent = 0;
    std::optional<UnsentAnswer> rest =
        restOfAnswer(head, shared_size + after.size(), sent, gone, &body_sent);
    if (!rest) {
        return;
    }
    if (body_sent < shared_size) {
        rest->shared_offset = static_cast<size_t>(body_sent);
        rest->shared = std::move(shared);
        rest->after_shared = after;
    } else {
        rest->bytes += after.substr(static_cast<size_t>(body_sent - shared_size));
    }
    tl_unsent = std::move(*rest);
}

void ZaveVozava::sendOpenedFile(int client_fd, const OpenedFile& opened,
                                const std::string& content_type, const std::string& extra_headers) {
    if (opened.bytes) {
        sendSharedResponse(client_fd, 200, opened.bytes, content_type, extra_headers);
    } else {
        sendFileResponse(client_fd, 200, opened.file.get(), opened.entry.size_bytes, content_type,
                         extra_headers);
    }
}

void ZaveVozava::sendFileResponse(int client_fd, int status_code, int file_fd, int64_t size,
                                  const std::string& content_type,
                                  const std::string& extra_headers) {
    const MemoryThrowSuspended sending;
    if (!beginWholeAnswer(client_fd)) {
        return;
    }
    const uint64_t total = size > 0 ? static_cast<uint64_t>(size) : 0;
    const std::string head = responseHead(status_code, content_type, total, extra_headers);
    // How much of head and file went out, and whether the client is gone.
    uint64_t sent = 0;
    bool gone = false;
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
        sent = sendWhatFits(
            client_fd,
            {iovec{const_cast<char*>(head.data()), head.size()}, iovec{body.data(), body.size()}},
            &gone);
    } else {
        sent = sendWhatFits(client_fd, {iovec{const_cast<char*>(head.data()), head.size()}}, &gone);
        // Then from the file, as long as the socket takes it without waiting.
        while (!gone && sent >= head.size() && sent < head.size() + total) {
            off_t offset = static_cast<off_t>(sent - head.size());
            const size_t piece =
                static_cast<size_t>(std::min<uint64_t>(kDownloadChunkBytes, total - offset));
            const ssize_t n = sendfile(client_fd, file_fd, &offset, piece);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 &&
                (errno == EINVAL || errno == ENOSYS || errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;  // the event loop goes on (reading through memory where it must)
            }
            // The client is gone, or the file ended before the length already announced: the
            // connection is cut so the client cannot take a short body for the whole file.
            gone = n <= 0;
            sent += n > 0 ? static_cast<uint64_t>(n) : 0;
        }
    }
    // The rest goes out from the event loop when the socket is writable: what is left of the
    // head, then the rest of the file, read from a descriptor of its own (the caller closes
    // this one), so no worker waits on a slow reader and no memory holds the file.
    uint64_t body_sent = 0;
    std::optional<UnsentAnswer> rest = restOfAnswer(head, total, sent, gone, &body_sent);
    if (!rest) {
        return;
    }
    rest->file_offset = static_cast<int64_t>(body_sent);
    rest->file_end = static_cast<int64_t>(total);
    if (rest->file_offset < rest->file_end) {
        rest->file_fd = fcntl(file_fd, F_DUPFD_CLOEXEC, 0);
        if (rest->file_fd < 0) {
            tl_send_abandoned = true;  // no descriptor left: no short body either
            return;
        }
    }
    tl_unsent = std::move(*rest);
}

void ZaveVozava::sendError(int client_fd, int status_code, const std::string& message) {
    nlohmann::json error = {{"error", message}};
    sendResponse(client_fd, status_code, error.dump(), "application/json");
}

}  // namespace korvax::data
