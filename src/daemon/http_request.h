#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/memory_account.h"

namespace korvax::data {

// A connection that stays silent this long ends the reading of its request.
inline constexpr int kReceiveTimeoutSeconds = 5;
// Bytes taken from the socket per receive call.
inline constexpr size_t kReceiveChunkBytes = 8191;
// A request text longer than this ends the reading (what arrived so far is judged as is).
inline constexpr uint64_t kMaxRequestBytes = 2147483648ULL;
// The request line and header lines together, blank line included, may not be longer: a header
// block that never ends would otherwise be read up to kMaxRequestBytes.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Time a whole request may take from the moment its connection was accepted, so a client that
// trickles bytes (each within the receive time-out) cannot hold its thread for ever...
inline constexpr std::chrono::seconds kRequestDeadline{30};
// ...extended by one second for every this many body bytes received, so a large upload on an
// ordinary link is never cut off by that deadline while a trickle gains next to nothing...
inline constexpr uint64_t kMinBodyBytesPerSecond = 64 * 1024;
// ...but never beyond this, however many bytes came: a client that keeps just ahead of the rate
// with a huge declared length would otherwise hold its connection (and a file or memory) for
// hours. At this ceiling a 2 GiB upload needs about 2.3 MB/s.
inline constexpr std::chrono::seconds kMaxRequestDeadline{15 * 60};
// Request bytes (header blocks and bodies) that all requests being read or answered may hold in
// memory together. A request whose bytes would pass it is answered 503 (kRequestMemoryBusy);
// uploads that go to a file (storage, workspace files, model uploads) hold none of their body.
inline constexpr uint64_t kRequestMemoryBudgetBytes = 1024ULL * 1024 * 1024;
inline constexpr const char* kRequestMemoryBusy =
    "Server busy: request memory budget exhausted, try again later";
// The answer of a request whose memory ran out after its work acted outside the daemon (a
// statement sent to a database, a change asked of a peer), which a second run would repeat: what
// it did may have taken effect, so it invites no retry. Whatever the request was found to need:
// 413, like 503, would tell its client that nothing was done.
inline const std::string kRequestMemoryActedOutside =
    std::string(
        "Request stopped: request memory budget exhausted after its work acted outside "
        "the daemon (a statement sent to a database, a change asked of a peer), which ") +
    kMayHaveTakenEffect;
// The status of that answer.
inline constexpr int kRequestMemoryActedOutsideStatus = 500;
// The interim answer a client that sent "Expect: 100-continue" waits for before its body.
inline constexpr const char* kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// How long a request may take to arrive; the defaults are the daemon's, tests shorten them.
struct RequestReadLimits {
    std::chrono::milliseconds receive_timeout{std::chrono::seconds(kReceiveTimeoutSeconds)};
    std::chrono::milliseconds deadline{kRequestDeadline};
    uint64_t min_body_bytes_per_second = kMinBodyBytesPerSecond;
    std::chrono::milliseconds max_deadline{kMaxRequestDeadline};
};

// The part of a shared budget (request memory, upload spool) one client address may hold at
// once, its share, is half of what all others leave of the budget: half of it while the address
// holds alone, a third each for two that fill their shares together (a quarter for three), and
// hardly less than half for one beside clients that hold little. However many connections each
// opens, clients do not fill the budget before a newcomer comes: after one holding half, a second
// takes at most a quarter, a third an eighth, each leaving as much as it takes. What an address
// holds when others come is kept until given back, but it takes no more past its share. A single
// request never uses more than the share of an address alone (the limit of its 413s).
// The part of the request memory budget only requests to the status routes (/health, /info,
// /metrics, the dashboard) may use: a probe is answered however full the rest of the budget is.
inline constexpr uint64_t kStatusReserveDivisor = 16;
// A client whose request the budget stopped before the request had shown what it needs is owed
// a turn: in the order they were stopped, the client at the head of the turns may take up to the
// share of an address alone, and no other takes the room it still lacks of that, so that while
// others' work ends its room builds up. The stopped request waits for that turn and runs again
// (see kMostRequestRuns): it ends as it would alone, answered for what it needs or 413 past that
// share, never refused for ever beside others stopped the same way. The turn is the stopped
// request's: it ends once no request of the client waits for it or runs in it, so as soon as
// that request is answered (a 503 included) or has found its client gone, and with the client's
// requests whose work took memory and was not stopped by others (or was found never to fit). A
// turn at the head whose client's work has taken nothing for kMemoryTurnLifetime is passed on.
inline constexpr std::chrono::seconds kMemoryTurnLifetime{10};
// How often a request waiting for its client's turn asks whether its client is still there: one
// that has gone gives the turn up then, instead of keeping the room of an address from the
// others.
inline constexpr std::chrono::milliseconds kTurnWaitClientCheckInterval{100};
// The most clients owed a turn at once; a client stopped beyond them is owed none.
inline constexpr size_t kMostMemoryTurns = 1024;
// The most times one request runs: a request stopped by others runs once more in its client's
// turn, where others cannot stop it; stopped again (only the slack of the accounts' chunks can do
// that) it is answered 503.
inline constexpr unsigned kMostRequestRuns = 2;
// The longest a stopped request waits for its client's turn and the room of an address alone
// while the turns do not move (no turn ahead of it ends), before it is answered 503 instead of
// running again: requests ahead of it that each take a while to meet their need do not make
// it give up, one held up by memory that is not given back does.
inline constexpr std::chrono::seconds kLongestMemoryTurnWait = kRequestDeadline;
// A request body that the request memory budget could never hold (more than one client's share)
// is answered 413 with this text, followed by the figures, instead of 503.
inline constexpr const char* kBodyBeyondMemoryBudget =
    "Request body too large for the request memory budget";

// A shared count of bytes held (request bytes in memory, upload bytes in temporary files)
// against a fixed limit, with a share per client address and a reserve for the status routes.
// Thread-safe.
class RequestMemoryBudget {
  public:
    // `status_reserve` bytes of the limit are kept for status routes; each client holds at most
    // its share (see above).
    // The clock of the turns' lifetimes (tests set their own).
    using TurnClock = std::chrono::steady_clock::time_point (*)();
    explicit RequestMemoryBudget(uint64_t limit_bytes, uint64_t status_reserve = 0,
                                 TurnClock clock = &std::chrono::steady_clock::now);
    // Counts `bytes` in for `client` (empty: a holder outside any connection, held only to the
    // limit); false (and nothing counted) when that would pass the limit, the client's share or,
    // unless `status_route`, the part outside the status reserve. Bytes a connection holds (its
    // request text, its spool buffers) are taken so: they never keep a turn alive.
    bool take(uint64_t bytes, const std::string& client = std::string(), bool status_route = false);
    // The same for the memory a request's work makes: a turn `client` has is renewed by it.
    bool takeForWork(uint64_t bytes, const std::string& client, bool status_route);
    // Counts `bytes` in for `client` whatever the limit and the share say: memory already
    // made that must be kept (an answer built, waiting for its client). While it is counted,
    // that client's (and everyone's) next take finds the room gone.
    void takeAnyway(uint64_t bytes, const std::string& client = std::string());
    void give(uint64_t bytes, const std::string& client = std::string());
    uint64_t limit() const { return limit_; }
    // The most one client (and so one request) may hold: its share while no other holds any.
    uint64_t clientShare() const { return client_share_; }
    // The most one request of `client` may hold (for an empty client: the limit outside the
    // status reserve).
    uint64_t mostForOneRequest(const std::string& client) const {
        return client.empty() ? limit_ - status_reserve_ : client_share_;
    }
    uint64_t inUse() const;
    // A request of `client` was stopped by others before it showed its need: it is owed a turn
    // (see kMemoryTurnLifetime). Nothing for an empty client.
    void oweTurn(const std::string& client);
    // A request of `client` ended, or needs no turn any more (its work took memory and was not
    // stopped by others, or it could never fit): the turn `client` is owed is over, wherever it
    // stands, unless a request of `client` waits for it or runs in it (awaitTurn).
    void endTurn(const std::string& client);
    // For a request of `client` stopped by others that is to run again: waits until the turn is
    // `client`'s and the room of an address alone is free for it (renewing the turn meanwhile),
    // true then: the request runs in the turn until it calls leaveTurn. False, at once, when
    // `most_waiting` requests wait already or one of `client` does, or when no turn can be owed
    // to it; false once the turns have not moved for `patience` (the turn whose client comes
    // first has stayed the same), and once `client_gone` (when given, asked every
    // kTurnWaitClientCheckInterval) says the request's client has gone.
    bool awaitTurn(const std::string& client, size_t most_waiting,
                   std::chrono::steady_clock::duration patience,
                   const std::function<bool()>& client_gone = {});
    // A request of `client` that ran in its turn (awaitTurn was true) has ended: the turn ends
    // as endTurn says.
    void leaveTurn(const std::string& client);
    // While stopped, every wait ends at once (false) and none begins: the daemon is stopping,
    // and a waiting request would hold its worker past the drain.
    void stopWaits(bool stopped);
    // Whether `client` is owed a turn, and whether a request of `client` waits for it (tests).
    bool owesTurn(const std::string& client) const;
    bool awaits(const std::string& client) const;

  private:
    // The share of an address while others hold `others` bytes.
    uint64_t shareBeside(uint64_t others) const;
    // What `client` holds. With mutex_ held.
    uint64_t heldBy(const std::string& client) const;
    bool takeLocked(uint64_t bytes, const std::string& client, bool status_route, bool work);
    // The room kept for the client whose turn it is, which `client` may not take (none for that
    // client itself and for status routes). With mutex_ held.
    uint64_t keptForTurn(const std::string& client, bool status_route);
    // Passes on the turn at the head when its client has taken nothing for its lifetime. With
    // mutex_ held.
    void passLapsedTurn();
    // Takes `at` out of the turns; whose turn it is next begins now. With mutex_ held.
    void dropTurn(std::deque<std::string>::iterator at);
    // endTurn with mutex_ held.
    void endTurnLocked(const std::string& client);
    void wakeWaiters();  // with mutex_ held

    const uint64_t limit_;
    const uint64_t status_reserve_;
    const uint64_t client_share_;  // the share of an address alone
    const TurnClock clock_;
    // Guards in_use_, by_client_, turns_, turn_taken_, waiting_, in_turn_ and waits_stopped_;
    // turn_changed_ waits on it.
    mutable std::mutex mutex_;
    uint64_t in_use_ = 0;  // bytes counted in and not yet given back
    std::unordered_map<std::string, uint64_t> by_client_;  // of in_use_, by client address
    std::deque<std::string> turns_;  // clients owed a turn, the one whose turn it is first
    // How many clients turns_ holds, read without mutex_ so that a request of a budget that owes
    // no turn ends without taking the lock.
    std::atomic<size_t> turn_count_{0};
    std::chrono::steady_clock::time_point turn_taken_;  // the first's turn began or last took
    // Clients with a request waiting in awaitTurn; woken through turn_changed_ when memory is
    // given back or the turns change, which is only signalled while some wait.
    std::vector<std::string> waiting_;
    // Clients with a request running in its turn (one entry per request): their turns are not
    // ended by their other requests.
    std::vector<std::string> in_turn_;
    bool waits_stopped_ = false;
    std::condition_variable turn_changed_;
};
// The 413 text of a body `budget` could never hold for `client`: kBodyBeyondMemoryBudget with
// the most one request may hold and the whole budget, in MiB.
std::string bodyBeyondMemoryBudget(const RequestMemoryBudget& budget, const std::string& client);
// The same with another text before the figures.
std::string bodyBeyondBudget(const char* text, const RequestMemoryBudget& budget,
                             const std::string& client);
// A request whose work would allocate more than one client's share is answered 413 with this
// text and the same figures; one that would fit once others are done, 503 (kRequestMemoryBusy).
inline constexpr const char* kWorkBeyondMemoryBudget =
    "Request needs more memory than the request memory budget gives one request";
std::string workBeyondMemoryBudget(const RequestMemoryBudget& budget, const std::string& client);
// The second use of that class: bytes of upload bodies in temporary files.
using UploadSpoolBudget = RequestMemoryBudget;

// Bytes one request holds of a RequestMemoryBudget; given back when it goes out of scope.
class BudgetHold {
  public:
    BudgetHold() = default;
    explicit BudgetHold(RequestMemoryBudget* budget, std::string client = std::string())
        : budget_(budget), client_(std::move(client)) {}
    ~BudgetHold() { release(); }
    BudgetHold(BudgetHold&& other) noexcept;
    BudgetHold& operator=(BudgetHold&& other) noexcept;
    BudgetHold(const BudgetHold&) = delete;
    BudgetHold& operator=(const BudgetHold&) = delete;
    // Holds at least `bytes` in all; false when the budget cannot give the difference. Without a
    // budget every size is granted.
    bool growTo(uint64_t bytes);
    // Holds at least `bytes` in all, the difference counted whatever the budget says (see
    // RequestMemoryBudget::takeAnyway).
    void growAnywayTo(uint64_t bytes);
    // Gives back what it holds beyond `bytes`.
    void shrinkTo(uint64_t bytes);
    void release();
    uint64_t bytes() const { return bytes_; }
    // A request to a status route may use the budget's status reserve.
    void setStatusRoute(bool status_route) { status_route_ = status_route; }
    bool statusRoute() const { return status_route_; }
    const std::string& client() const { return client_; }
    RequestMemoryBudget* budget() const { return budget_; }

  private:
    RequestMemoryBudget* budget_ = nullptr;
    std::string client_;
    bool status_route_ = false;
    uint64_t bytes_ = 0;
};

// The memory account of the request whose text `hold` holds: what its work allocates is drawn
// from the same budget, within the same client's share (and, for a status route, from the status
// reserve); a request that holds its text and its work's memory beyond the share could never
// fit. Empty without a budget: nothing is counted.
std::shared_ptr<MemoryAccount> requestMemoryAccount(const BudgetHold& hold);

// What a request's body is to its handler: a file stored as sent, a JSON document, or a JSON
// document of a route whose documents are large by nature (parsed with its memory bounded).
enum class BodyKind { kFile, kDocument, kLargeDocument };

// How the body of one request is taken, decided from its header block.
struct BodyPlan {
    uint64_t limit = kMaxRequestBytes;  // a longer declared body is refused before it is read
    // The 413 text naming that limit: one of the constant texts, so that making a plan (twice
    // for every request) copies none.
    std::string_view too_large;
    bool to_file = false;  // the body goes to an anonymous file, not to memory
    BodyKind kind = BodyKind::kFile;
    // A document its handler reads in one streaming pass from the file a large one goes to: it
    // is not read into memory first, so its length needs no room in the request memory.
    bool streamed = false;
    // ...but of which the handler still holds about its length (an ingest's text): one longer
    // than a request may hold is refused from its head, as one read into memory is.
    bool streamed_held = false;
};

// Body bytes that would pass the spool budget (bytes written to temporary files) end the
// reading of their request: refused 503 with this text.
inline constexpr const char* kUploadSpoolBusy =
    "Server busy: temporary upload space exhausted, try again later";
// A body whose declared length is beyond what one client may hold of the spool budget could
// never be stored: refused 413 from its head with this text, followed by the figures.
inline constexpr const char* kBodyBeyondUploadSpool =
    "Request body too large for the temporary upload space";
// A JSON document body longer than this is not held in memory while it arrives (a client that
// trickles it would hold that memory for as long as it likes): it goes to a temporary file as
// uploads do, and is read into memory only when its handler runs. Smaller ones, the most
// requests, stay in memory and cost no file.
inline constexpr uint64_t kMaxInMemoryDocumentBodyBytes = 64 * 1024;
// A body that stops arriving is cut at the receive time-out, as a silent one is: a receive
// brings it forward (resets that time-out) only once at least this many body bytes came since
// the last one that did (or 1/kBodyProgressParts of a smaller body). A client that sends a byte
// now and then keeps no connection (and none of its memory or file) for the whole deadline
// earned by what it sent before.
inline constexpr uint64_t kMinBodyProgressBytes = 4096;
inline constexpr uint64_t kBodyProgressParts = 16;

// Upload body bytes that may wait in memory, for one connection, to be written to its file off
// the reading thread (see RequestBodyPolicy::write_files_elsewhere); while this many wait, the
// connection is not read. A client that sends faster than the disk takes its bytes fills two
// such buffers (one filling, one being written) and they are reused for the rest of its body, so
// a fast upload of any size costs no allocation per write; a client whose bytes are written as
// they come keeps a buffer only from a receive to the end of its write, sized to what came
// (from kReceiveChunkBytes up, in steps of kSpoolBufferGrowth). What the buffers hold room for is
// charged to the client's share of the request memory budget before they grow.
inline constexpr size_t kSpoolBufferBytes = 256 * 1024;
inline constexpr size_t kSpoolBufferGrowth = 4;

// Why a request is answered from its header block alone, before any of its body is read.
struct HeadRefusal {
    int status = 0;
    std::string text;
    // The answer's JSON document when the route answers this refusal with more than
    // {"error": text} (a quota refusal is the refused write's result); empty: that one.
    std::string answer;
};

// The daemon's rules for request bodies; a reader without them keeps every body in memory up to
// kMaxRequestBytes.
struct RequestBodyPolicy {
    std::function<BodyPlan(const std::string& header_block)> plan;
    // A fresh anonymous file open for reading and writing, or -1 to keep the body in memory.
    std::function<int()> open_body_file;
    RequestMemoryBudget* budget = nullptr;  // none: memory is not counted
    // Bytes of bodies in their files (counted as they are taken to be written, until the
    // request is answered); none: not counted.
    UploadSpoolBudget* spool = nullptr;
    // A body that goes to a file is left for the caller to write (wantsWrite, takeUnwritten,
    // written) instead of being written by feed on the reading thread.
    bool write_files_elsewhere = false;
    // Whether a request line ("METHOD target HTTP/1.x") is one of a status route.
    std::function<bool(const std::string& request_line)> status_route;
    // Checks a header block that declares a body (its key, origin, route, the tenant's room)
    // before any of the body is read: a refusal, or nothing to read the body.
    std::function<std::optional<HeadRefusal>(const std::string& header_block, const BodyPlan& plan,
                                             uint64_t declared_bytes)>
        refuse_head;
};

// What a request brought besides its text: the file its body went to, the memory it holds of
// the budget, or why it was refused before its body.
struct ReceivedBody {
    ReceivedBody() = default;
    ~ReceivedBody();
    ReceivedBody(const ReceivedBody&) = delete;
    ReceivedBody& operator=(const ReceivedBody&) = delete;

    int file = -1;  // the body's file (read from its start), or -1: the body is in the text
    uint64_t file_bytes = 0;  // bytes written to it
    // The file holds a JSON document (see kMaxInMemoryDocumentBodyBytes), for the worker to
    // read into memory (takeSpooledDocument) before the request goes to its handler.
    bool spooled_document = false;
    // ...which its handler reads from the file itself (BodyPlan::streamed): not read into memory.
    bool streamed_document = false;
    BudgetHold memory;  // the request text's share of the budget
    BudgetHold spool;   // the bytes taken for the file, of the spool budget
    // A JSON document's file once takeSpooledDocument has read it, with its bytes of the spool
    // budget: kept to the end of the request, so that a request stopped by others can run again
    // from its body as it came (-1: none).
    int kept_file = -1;
    BudgetHold kept_spool;
    int refusal_status = 0;      // 413 or 503 when refused before or while its body came
    std::string refusal;         // the error text of that refusal
    std::string refusal_answer;  // its JSON document, when not {"error": refusal}
};
// The body length a header block declares.
struct DeclaredLength {
    bool present = false;  // at least one Content-Length line
    bool valid = false;    // every one is all digits, within range, and all agree
    uint64_t bytes = 0;    // the length, when present and valid
};
DeclaredLength declaredContentLength(const std::string& header_block);

enum class RequestReadStatus {
    kNothing,            // the peer sent nothing: close without a reply
    kDispatchable,       // complete, or without a declared body length: parse and dispatch
    kBodyIncomplete,     // a declared body length was not fully received: never dispatch
    kHeaderIncomplete,   // the header block never ended (cut off or silent): never dispatch
    kHeaderTooLarge,     // no blank line within kMaxHeaderBytes: never dispatch
    kBadContentLength,   // Content-Length not all digits, or two that disagree: never dispatch
    kBodyTooLarge,       // the declared length is beyond kMaxRequestBytes: never dispatch
    kBadTransferCoding,  // a Transfer-Encoding header: the body's framing is not supported
    kMalformedHeader,    // a header line that is no "name: value" (blank before the colon, a
                         // folded continuation line, no colon, a bare CR, LF or NUL in the
                         // value): never dispatch
    kBadRequestLine,     // a request line that is not exactly "METHOD SP target SP HTTP/1.x":
                         // never dispatch
    kRefusedBeforeBody,  // the header gate refused a request that waited for "100 Continue":
                         // the body was not read; answer the gate's refusal
    kBodyRefused,        // its body passes the route's limit, or its bytes the memory budget, or
                         // its file could not be written: answer ReceivedBody's refusal
};

// 500 of a body whose file could not be read where it is parsed, followed by the reason.
inline constexpr const char* kBodyNotRead = "Failed to read the request body: ";

// Reads a body that went to its file as a JSON document (ReceivedBody::spooled_document) into
// `text`, its memory charged to the thread's current memory account (the request's), and sets
// the file aside (ReceivedBody::kept_file). Status 0 when read (or no such body), 413 when the
// account could never give it, 503 when it has no room now, 500 when the file could not be read;
// `error` tells why.
int takeSpooledDocument(ReceivedBody& body, std::string& text, std::string& error);

// The body of the request this thread is answering, set by CurrentRequestBody around each
// answer (an empty one, file -1, outside of that).
ReceivedBody& currentRequestBody();
class CurrentRequestBody {
  public:
    explicit CurrentRequestBody(std::shared_ptr<ReceivedBody> body);
    ~CurrentRequestBody();
    CurrentRequestBody(const CurrentRequestBody&) = delete;
    CurrentRequestBody& operator=(const CurrentRequestBody&) = delete;

  private:
    std::shared_ptr<ReceivedBody> body_;
};

// Decides, from the header block alone, whether a client that asked for "100 Continue" may send
// its body: true lets it, false refuses the request before its body (see kRefusedBeforeBody).
using ContinueGate = std::function<bool(const std::string& header_block)>;

// Reads one request incrementally from whatever bytes arrive, so that one thread can read many
// connections. The framing rules are readHttpRequest's. Not thread-safe; one per connection.
class RequestReader {
  public:
    // `client` is the peer's address: its requests together hold at most a share of the
    // policy's budgets.
    explicit RequestReader(const RequestReadLimits& limits = RequestReadLimits(),
                           const RequestBodyPolicy* policy = nullptr,
                           const std::string& client = std::string());

    // Takes the bytes that arrived. True once the request is decided (see status()); bytes
    // after that are not taken.
    bool feed(const char* data, size_t size);
    // The peer closed, failed or stayed silent, or the deadline came: decides the request from
    // what arrived.
    void finish();

    bool done() const { return done_; }
    RequestReadStatus status() const { return status_; }
    // The request text: header block, blank line and the declared body (or what arrived).
    std::string& request() { return request_; }
    // When the whole request must have arrived; body bytes move it later.
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }
    // True once, right after a header block that asked for "100 Continue" (HTTP/1.1 only) while
    // body bytes are still to come: the caller asks its gate and then either sends
    // kContinueLine or calls refuseBeforeBody.
    bool takeContinueRequest();
    // Ends the reading with kRefusedBeforeBody; the body is left unread.
    void refuseBeforeBody();
    // The header block (without its blank line), once it has arrived.
    std::string headerBlock() const;
    // The body's file, memory hold and refusal, for whoever answers the request (never null).
    std::shared_ptr<ReceivedBody> takeBody() { return body_; }
    // With the policy's write_files_elsewhere: true while body bytes wait to be written and no
    // write is under way. takeUnwritten hands them over (to be appended to the body's file, one
    // write at a time, in order) and written reports the end of that write: 0, or the errno
    // that stopped it. The request is whole only once every byte is written. The bytes handed
    // over stay as they are until written is called; then their buffer is the reader's again
    // (it fills it with later bytes), so the writer keeps no reference to them past that.
    bool wantsWrite() const { return !done_ && writing_ == 0 && unwrittenBytes() > 0; }
    std::shared_ptr<const std::string> takeUnwritten();
    void written(int error);
    // False while kSpoolBufferBytes wait to be written: the caller reads no more until then.
    bool canTakeMore() const { return unwrittenBytes() < kSpoolBufferBytes; }
    // Before each receive of at most kReceiveChunkBytes: makes (and charges to the client's
    // share) the room a body going to its file needs to take them. False when the share has no
    // room for it now: the caller reads no more of the connection until memory is given back
    // (its client's bytes wait in the kernel), and asks again. True at once in any other state.
    bool makeRoomToReceive() {
        return done_ || header_end_ == std::string::npos || body_->file < 0 ||
               !policy_->write_files_elsewhere || makeSpoolRoom();
    }
    // After a receive found nothing more: gives back the room made for bytes that did not come.
    void giveBackUnusedRoom() {
        if (!done_ && unwritten_ && unwritten_->empty()) {
            releaseUnusedSpoolRoom();
        }
    }
    // Ends the reading with a 503 (kRequestMemoryBusy): the connection waited for room in its
    // client's share (makeRoomToReceive) until its deadline.
    void refuseForWantOfMemory();
    // The whole body has arrived (writes of it may still be under way).
    bool bodyArrived() const {
        return header_end_ != std::string::npos && body_bytes_ >= body_length_.bytes;
    }
    // Whether the body bytes taken since `mark` body bytes count as progress (see
    // kMinBodyProgressBytes); header bytes always do.
    bool progressSince(uint64_t mark) const {
        return !headerEnded() ||
               body_bytes_ - mark >=
                   std::min(kMinBodyProgressBytes, body_length_.bytes / kBodyProgressParts + 1);
    }
    // Body bytes taken so far; nothing before the header block has ended.
    uint64_t bodyBytes() const { return body_bytes_; }
    bool headerEnded() const { return header_end_ != std::string::npos; }

  private:
    void decide(RequestReadStatus status);
    void refuseBody(int status, const std::string& text, const std::string& answer = "");
    // Checks the header block that just ended; false when that decided the request.
    bool acceptHeaderBlock();
    // Body bytes that arrived after the header block: kept in memory, or written to the file.
    bool takeBodyBytes(const char* data, size_t size);
    // How many of the bytes that arrived belong to the header block: up to its blank line, or
    // all of them while it has not come.
    size_t headerBytesIn(const char* data, size_t size) const;
    // Bytes the reader holds in memory: the room of its text and of its spool buffers.
    uint64_t heldBytes() const;
    // Grows the spool buffer that fills to take `more` bytes, charged first; false (nothing
    // grown) when the share has no room.
    bool growSpoolBuffer(size_t more);
    bool makeSpoolRoom();
    void releaseUnusedSpoolRoom();

    RequestReadLimits limits_;
    const RequestBodyPolicy* policy_;
    std::shared_ptr<ReceivedBody> body_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point latest_deadline_;  // kMaxRequestDeadline from the start
    std::string request_;
    size_t header_end_ = std::string::npos;
    DeclaredLength body_length_;
    uint64_t body_bytes_credited_ = 0;  // body bytes that have extended the deadline so far
    uint64_t body_bytes_ = 0;           // body bytes taken so far (in memory or in the file)
    size_t unwrittenBytes() const { return unwritten_ ? unwritten_->size() : 0; }
    // The two buffers of file body bytes (see kSpoolBufferBytes), made on first use: one
    // waiting to be handed to a write, one handed to the write under way (empty between
    // writes). Shared with the writer, which may still hold its copy after the reader is gone.
    std::shared_ptr<std::string> unwritten_;
    std::shared_ptr<std::string> in_write_;
    uint64_t writing_ = 0;  // bytes of the write under way
    bool continue_wanted_ = false;
    bool route_known_ = false;  // the request line has been put to the policy's status_route
    bool route_is_status_ = false;
    bool done_ = false;
    RequestReadStatus status_ = RequestReadStatus::kNothing;
};

// Reads one request from a connected socket into `request`: up to the end of the header block
// and then exactly the declared Content-Length bytes of body (bytes beyond them are dropped).
// A request without a declared length is complete at its blank line, keeping whatever arrived
// with it; one with a Transfer-Encoding header is refused at its blank line, as is a header block
// with a malformed line. An HTTP/1.1 request with "Expect: 100-continue" whose body is still to
// come is first put to `gate` (none: always let through): kContinueLine is sent when it lets the
// body come, and the reading ends with kRefusedBeforeBody when it does not. Each wait for data
// lasts at most `limits.receive_timeout`, and the whole read ends at the deadline counted from
// the call (see RequestReadLimits).
RequestReadStatus readHttpRequest(int client_fd, std::string& request,
                                  const RequestReadLimits& limits = RequestReadLimits(),
                                  const ContinueGate& gate = ContinueGate());

// Sends the interim "100 Continue" line; a failure shows up as the body never arriving.
void sendContinue(int client_fd);

// True when every header line of the header block (after its request line) is a field name of
// token characters directly followed by ":", and its value holds no CR, LF or NUL. A line that
// starts with a blank (the obsolete line folding), has a blank before its colon or carries a
// bare CR, LF or NUL is malformed: another server could read such a line differently (as two
// lines, or cut at the NUL), and a header a check skipped could then act elsewhere.
bool headerLinesWellFormed(const std::string& header_block);

// The three words of a request line.
struct RequestLine {
    std::string method;
    std::string target;
    std::string version;
};
// Reads the request line of a header block (the text up to its first CRLF). It must be exactly
// a method of token characters, one space, a target of visible characters (bytes from 0x80 up
// included, no blank or control byte), one space and "HTTP/1.0" or "HTTP/1.1"; anything else
// (a tab, VT or FF between the words, two spaces, a fourth word, another version) gives
// nothing, since another server could split such a line into other words than this one does.
std::optional<RequestLine> parseRequestLine(const std::string& header_block);

// Whether the header block (after its request line) has a header whose name begins with
// `prefix`, in any letter case ("Sec-Fetch-" finds "sec-fetch-mode").
bool hasHeaderNamePrefix(const std::string& header_block, const std::string& prefix);

enum class SocketWait {
    kReady,     // ready (or failed, or closed: the next read or write tells)
    kIdle,      // nothing for the whole idle time-out
    kDeadline,  // the deadline came first
};
// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), `idle_timeout` passes without
// that, or `deadline` comes, whichever is first.
SocketWait awaitSocket(int fd, short events, std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds idle_timeout);

// The header block of a request text: everything before its first "\r\n\r\n" (the whole text
// when there is none).
std::string headerBlockOf(const std::string& request);

// Values of every header line named `name` in a header block (the text before the blank line;
// its first line is the request line and is never a header), in order. A line matches when it
// begins with the name in any letter case directly followed by ":"; the value is the rest of
// the line with blanks and tabs removed at both ends.
std::vector<std::string> headerValues(const std::string& header_block, const std::string& name);
// The first of headerValues, or an empty text when the header is absent.
std::string headerValue(const std::string& header_block, const std::string& name);

// A header that findHeaders looks up: how many lines carry `name`, and the value of the first,
// as headerValues reads them.
struct HeaderLookup {
    explicit HeaderLookup(std::string_view header_name) : name(header_name) {}
    std::string_view name;
    size_t count = 0;
    std::string first;
};
// Fills each of the `count` lookups at `lookups` in one pass over the header block's lines: the
// headers every request reads cost one walk of its header block, not one walk per name.
void findHeaders(const std::string& header_block, HeaderLookup* lookups, size_t count);

}  // namespace korvax::data
