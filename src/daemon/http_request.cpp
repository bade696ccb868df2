#include "daemon/http_request.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "common/resource_shortage.h"

namespace korvax::data {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHeaderEnd = "\r\n\r\n";
constexpr size_t kHeaderEndLength = 4;
// A view, so that finding it measures no C string each time.
constexpr std::string_view kLineEnd = "\r\n";
constexpr size_t kLineEndLength = kLineEnd.size();
// Body bytes set aside when a header block declares its length; the rest of a larger body is
// reserved once more than this has arrived.
constexpr uint64_t kUnprovenBodyReserveBytes = 1024 * 1024;
constexpr const char* kBodyNotStored = "Failed to store the request body: ";
// A spool buffer never grows beyond a full one and the receive that passes it.
constexpr size_t kMostSpoolBufferBytes = kSpoolBufferBytes + kReceiveChunkBytes;

// The room `text` has once it holds `bytes`: its own, or what growing gives it (the library
// doubles the room at least, as a reservation does).
size_t roomHolding(const std::string& text, size_t bytes) {
    const size_t room = text.capacity();
    return bytes <= room ? room : std::max(bytes, 2 * room);
}

size_t roomOf(const std::shared_ptr<std::string>& buffer) {
    return buffer ? buffer->capacity() : 0;
}

// ASCII letters in lower case, every other byte as it is (std::tolower of the "C" locale, which
// the daemon keeps, without a library call per byte of every header line).
char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(const std::string& text, size_t pos, std::string_view word) {
    if (pos > text.size() || text.size() - pos < word.size()) {
        return false;
    }
    for (size_t i = 0; i < word.size(); ++i) {
        if (asciiLower(text[pos + i]) != asciiLower(word[i])) {
            return false;
        }
    }
    return true;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// A Content-Length value: one or more digits and nothing else, within range.
bool parseLength(const std::string& value, uint64_t& bytes) {
    if (value.empty()) {
        return false;
    }
    uint64_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    bytes = result;
    return true;
}

// A token character of a header field name.
bool isTokenChar(unsigned char c) {
    constexpr std::string_view kSeparators = "!#$%&'*+-.^_`|~";
    return std::isalnum(c) != 0 || kSeparators.find(static_cast<char>(c)) != std::string_view::npos;
}

// The protocol versions a request line may name.
constexpr const char* kHttpVersions[] = {"HTTP/1.0", "HTTP/1.1"};

// A byte a request target may hold: visible ASCII, or a byte from 0x80 up (the path check
// judges those as UTF-8). Blanks and control bytes would split the line differently elsewhere.
bool isTargetByte(unsigned char c) {
    return c > 0x20 && c != 0x7f;
}

// A byte that may not stand inside a header value: it ends a line (or the text) for some other
// reader of the same bytes.
bool isLineBreakingByte(char c) {
    return c == '\r' || c == '\n' || c == '\0';
}

// Calls `line(start, end)` for each header line of `header_block` (where its text starts and
// ends) until it returns false; false then, else true.
template <typename Line>
bool forEachHeaderLine(const std::string& header_block, Line line) {
    // Every header line starts right after a line end; the request line never does.
    for (size_t line_start = header_block.find(kLineEnd); line_start != std::string::npos;) {
        line_start += kLineEndLength;
        const size_t line_end = header_block.find(kLineEnd, line_start);
        if (!line(line_start, line_end == std::string::npos ? header_block.size() : line_end)) {
            return false;
        }
        line_start = line_end;
    }
    return true;
}

// The value of the header line from `line_start` to `end` when its name is `name`: the rest of
// the line with blanks and tabs removed at both ends.
std::optional<std::string> valueIfNamed(const std::string& header_block, size_t line_start,
                                        size_t end, std::string_view name) {
    const size_t colon = line_start + name.size();
    if (colon >= end || header_block[colon] != ':' ||
        !equalsIgnoringCase(header_block, line_start, name)) {
        return std::nullopt;
    }
    size_t value_start = colon + 1;
    size_t value_end = end;
    while (value_start < value_end && isBlank(header_block[value_start])) {
        ++value_start;
    }
    while (value_end > value_start && isBlank(header_block[value_end - 1])) {
        --value_end;
    }
    return header_block.substr(value_start, value_end - value_start);
}

}  // namespace

SocketWait awaitSocket(int fd, short events, std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds idle_timeout) {
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return SocketWait::kDeadline;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // Rounded up, so a wait never ends a fraction of a millisecond before the deadline.
        const auto wait = std::min(idle_timeout, left + std::chrono::milliseconds(1));
        pollfd watched{};
        watched.fd = fd;
        watched.events = events;
        const int ready = poll(&watched, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0 && wait == idle_timeout) {
            return SocketWait::kIdle;
        }
        if (ready != 0) {
            // An error or a hang-up counts as ready: the read or write that follows reports it.
            return SocketWait::kReady;
        }
        // Otherwise the deadline is due: the next turn finds it passed.
    }
}

std::string headerBlockOf(const std::string& request) {
    return request.substr(0, request.find(kHeaderEnd));
}

std::vector<std::string> headerValues(const std::string& header_block, const std::string& name) {
    std::vector<std::string> values;
    forEachHeaderLine(header_block, [&](size_t start, size_t end) {
        if (std::optional<std::string> value = valueIfNamed(header_block, start, end, name)) {
            values.push_back(std::move(*value));
        }
        return true;
    });
    return values;
}

std::string headerValue(const std::string& header_block, const std::string& name) {
    std::vector<std::string> values = headerValues(header_block, name);
    return values.empty() ? std::string() : std::move(values.front());
}

void findHeaders(const std::string& header_block, HeaderLookup* lookups, size_t count) {
    forEachHeaderLine(header_block, [&](size_t start, size_t end) {
        for (size_t i = 0; i < count; ++i) {
            HeaderLookup& lookup = lookups[i];
            if (std::optional<std::string> value =
                    valueIfNamed(header_block, start, end, lookup.name)) {
                if (lookup.count++ == 0) {
                    lookup.first = std::move(*value);
                }
            }
        }
        return true;
    });
}

DeclaredLength declaredContentLength(const std::string& header_block) {
    DeclaredLength declared;
    const std::vector<std::string> values = headerValues(header_block, "Content-Length");
    declared.present = !values.empty();
    declared.valid = declared.present;
    for (size_t i = 0; i < values.size() && declared.valid; ++i) {
        uint64_t bytes = 0;
        declared.valid = parseLength(values[i], bytes) && (i == 0 || bytes == declared.bytes);
        declared.bytes = bytes;
    }
    if (!declared.valid) {
        declared.bytes = 0;
    }
    return declared;
}

void sendContinue(int client_fd) {
    const std::string line = kContinueLine;
    size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = send(client_fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking socket whose buffer is full: the client has not read what it was
            // sent, so it can wait for its line a moment.
            pollfd watched{client_fd, POLLOUT, 0};
            if (poll(&watched, 1, kReceiveTimeoutSeconds * 1000) <= 0) {
                return;
            }
            continue;
        }
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

bool headerLinesWellFormed(const std::string& header_block) {
    return forEachHeaderLine(header_block, [&header_block](size_t start, size_t end) {
        size_t name_end = start;
        while (name_end < end && isTokenChar(static_cast<unsigned char>(header_block[name_end]))) {
            ++name_end;
        }
        if (name_end == start || name_end == end || header_block[name_end] != ':') {
            return false;
        }
        return std::none_of(header_block.begin() + static_cast<std::ptrdiff_t>(name_end),
                            header_block.begin() + static_cast<std::ptrdiff_t>(end),
                            isLineBreakingByte);
    });
}

std::optional<RequestLine> parseRequestLine(const std::string& header_block) {
    const std::string line = header_block.substr(0, header_block.find(kLineEnd));
    const size_t method_end = line.find(' ');
    if (method_end == std::string::npos || method_end == 0) {
        return std::nullopt;
    }
    const size_t target_end = line.find(' ', method_end + 1);
    if (target_end == std::string::npos || target_end == method_end + 1) {
        return std::nullopt;
    }
    RequestLine parsed{line.substr(0, method_end),
                       line.substr(method_end + 1, target_end - method_end - 1),
                       line.substr(target_end + 1)};
    const bool method_ok = std::all_of(parsed.method.begin(), parsed.method.end(), [](char c) {
        return isTokenChar(static_cast<unsigned char>(c));
    });
    const bool target_ok = std::all_of(parsed.target.begin(), parsed.target.end(), [](char c) {
        return isTargetByte(static_cast<unsigned char>(c));
    });
    const bool version_ok =
        std::any_of(std::begin(kHttpVersions), std::end(kHttpVersions),
                    [&parsed](const char* version) { return parsed.version == version; });
    if (!method_ok || !target_ok || !version_ok) {
        return std::nullopt;
    }
    return parsed;
}

bool hasHeaderNamePrefix(const std::string& header_block, const std::string& prefix) {
    const bool none = forEachHeaderLine(header_block, [&](size_t start, size_t /*end*/) {
        return !equalsIgnoringCase(header_block, start, prefix);
    });
    return !none;
}

RequestMemoryBudget::RequestMemoryBudget(uint64_t limit_bytes, uint64_t status_reserve,
                                         TurnClock clock)
    : limit_(limit_bytes),
      status_reserve_(std::min(status_reserve, limit_bytes)),
      client_share_(std::min(limit_bytes - status_reserve_, limit_bytes / 2)),
      clock_(clock) {}

uint64_t RequestMemoryBudget::shareBeside(uint64_t others) const {
    return std::min(client_share_, (limit_ - std::min(others, limit_)) / 2);
}

uint64_t RequestMemoryBudget::heldBy(const std::string& client) const {
    const auto found = by_client_.find(client);
    return found == by_client_.end() ? 0 : found->second;
}

void RequestMemoryBudget::wakeWaiters() {
    if (!waiting_.empty()) {
        turn_changed_.notify_all();
    }
}

void RequestMemoryBudget::dropTurn(std::deque<std::string>::iterator at) {
    const bool head = at == turns_.begin();
    turns_.erase(at);
    turn_count_.store(turns_.size(), std::memory_order_relaxed);
    if (head) {
        turn_taken_ = clock_();
        wakeWaiters();
    }
}

void RequestMemoryBudget::passLapsedTurn() {
    if (!turns_.empty() && clock_() - turn_taken_ > kMemoryTurnLifetime) {
        dropTurn(turns_.begin());  // its client did not try again
    }
}

uint64_t RequestMemoryBudget::keptForTurn(const std::string& client, bool status_route) {
    if (turns_.empty() || status_route) {
        return 0;
    }
    passLapsedTurn();
    if (turns_.empty() || turns_.front() == client) {
        return 0;
    }
    return client_share_ - std::min(heldBy(turns_.front()), client_share_);
}

void RequestMemoryBudget::oweTurn(const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (client.empty() || turns_.size() >= kMostMemoryTurns ||
        std::find(turns_.begin(), turns_.end(), client) != turns_.end()) {
        return;
    }
    turns_.push_back(client);
    turn_count_.store(turns_.size(), std::memory_order_relaxed);
    if (turns_.size() == 1) {
        turn_taken_ = clock_();
    }
}

void RequestMemoryBudget::endTurn(const std::string& client) {
    // Most requests end while no turn is owed: they take no lock for it.
    if (turn_count_.load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    endTurnLocked(client);
}

void RequestMemoryBudget::endTurnLocked(const std::string& client) {
    // The turn is still needed by the client's request that waits for it or runs in it.
    if (std::find(waiting_.begin(), waiting_.end(), client) != waiting_.end() ||
        std::find(in_turn_.begin(), in_turn_.end(), client) != in_turn_.end()) {
        return;
    }
    const auto found = std::find(turns_.begin(), turns_.end(), client);
    if (found != turns_.end()) {
        dropTurn(found);
    }
}

void RequestMemoryBudget::leaveTurn(const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto running = std::find(in_turn_.begin(), in_turn_.end(), client);
    if (running != in_turn_.end()) {
        in_turn_.erase(running);
    }
    endTurnLocked(client);
}

bool RequestMemoryBudget::owesTurn(const std::string& client) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(turns_.begin(), turns_.end(), client) != turns_.end();
}

bool RequestMemoryBudget::awaits(const std::string& client) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(waiting_.begin(), waiting_.end(), client) != waiting_.end();
}

bool RequestMemoryBudget::awaitTurn(const std::string& client, size_t most_waiting,
                                    std::chrono::steady_clock::duration patience,
                                    const std::function<bool()>& client_gone) {
    // A waiting request renews its client's turn at least this often, well within its lifetime.
    constexpr auto kTurnRenewal =
        std::chrono::duration_cast<std::chrono::milliseconds>(kMemoryTurnLifetime) / 4;
    std::unique_lock<std::mutex> lock(mutex_);
    if (client.empty() || waits_stopped_ || waiting_.size() >= most_waiting ||
        std::find(waiting_.begin(), waiting_.end(), client) != waiting_.end()) {
        return false;
    }
    waiting_.push_back(client);
    auto until = std::chrono::steady_clock::now() + patience;
    std::string first;  // whose turn it was when `until` was set
    bool ready = false;
    while (!waits_stopped_) {
        if (client_gone && client_gone()) {
            break;
        }
        passLapsedTurn();
        auto found = std::find(turns_.begin(), turns_.end(), client);
        if (found == turns_.end()) {
            // Ended meanwhile by another request of the client: owed again, as the stopped
            // request still needs the turn.
            if (turns_.size() >= kMostMemoryTurns) {
                break;
            }
            turns_.push_back(client);
            turn_count_.store(turns_.size(), std::memory_order_relaxed);
            if (turns_.size() == 1) {
                turn_taken_ = clock_();
            }
            found = std::prev(turns_.end());
        }
        const uint64_t room = limit_ - status_reserve_;
        const uint64_t free = room - std::min(in_use_, room);
        if (found == turns_.begin()) {
            turn_taken_ = clock_();  // waiting keeps the turn
            if (free >= client_share_ - std::min(heldBy(client), client_share_)) {
                ready = true;
                break;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (*turns_.begin() != first) {
            first = *turns_.begin();
            until = now + patience;  // a turn ahead has ended: the turns move
        } else if (now >= until) {
            break;
        }
        auto wake = std::min(until, now + std::chrono::steady_clock::duration(kTurnRenewal));
        if (client_gone) {
            wake = std::min(
                wake, now + std::chrono::steady_clock::duration(kTurnWaitClientCheckInterval));
        }
        turn_changed_.wait_until(lock, wake);
    }
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), client));
    if (ready) {
        // The turn is the request's while it runs again (until leaveTurn).
        try {
            in_turn_.push_back(client);
        } catch (const std::bad_alloc&) {
            ready = false;  // no room to note it: answered as a wait that gave up
        }
    }
    if (!ready) {
        // Given up: the request is answered without its turn, which others need.
        endTurnLocked(client);
    }
    return ready;
}

void RequestMemoryBudget::stopWaits(bool stopped) {
    std::lock_guard<std::mutex> lock(mutex_);
    waits_stopped_ = stopped;
    turn_changed_.notify_all();
}

bool RequestMemoryBudget::take(uint64_t bytes, const std::string& client, bool status_route) {
    std::lock_guard<std::mutex> lock(mutex_);
    return takeLocked(bytes, client, status_route, false);
}

bool RequestMemoryBudget::takeForWork(uint64_t bytes, const std::string& client,
                                      bool status_route) {
    std::lock_guard<std::mutex> lock(mutex_);
    return takeLocked(bytes, client, status_route, true);
}

bool RequestMemoryBudget::takeLocked(uint64_t bytes, const std::string& client, bool status_route,
                                     bool work) {
    const uint64_t room = status_route ? limit_ : limit_ - status_reserve_;
    const uint64_t kept = keptForTurn(client, status_route);
    if (in_use_ > room || kept > room - in_use_ || bytes > room - in_use_ - kept) {
        return false;
    }
    if (!client.empty()) {
        auto found = by_client_.find(client);
        const uint64_t held = found == by_client_.end() ? 0 : found->second;
        const bool has_turn = !turns_.empty() && turns_.front() == client;
        // A status route's few bytes are counted for its client but never refused for its share.
        if (!status_route) {
            // Whose turn it is may hold the share of an address alone.
            const uint64_t share =
                has_turn ? client_share_ : shareBeside(in_use_ - std::min(held, in_use_));
            if (held > share || bytes > share - held) {
                return false;
            }
        }
        if (has_turn && work) {
            turn_taken_ = clock_();
        }
        if (found == by_client_.end()) {
            found = by_client_.emplace(client, 0).first;
        }
        found->second += bytes;
    }
    in_use_ += bytes;
    return true;
}

void RequestMemoryBudget::takeAnyway(uint64_t bytes, const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!client.empty()) {
        by_client_[client] += bytes;
    }
    in_use_ += bytes;
}

void RequestMemoryBudget::give(uint64_t bytes, const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    in_use_ -= std::min(bytes, in_use_);
    if (!client.empty()) {
        const auto it = by_client_.find(client);
        if (it != by_client_.end()) {
            it->second -= std::min(bytes, it->second);
            if (it->second == 0) {
                by_client_.erase(it);
            }
        }
    }
    wakeWaiters();
}

uint64_t RequestMemoryBudget::inUse() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_use_;
}

std::string bodyBeyondMemoryBudget(const RequestMemoryBudget& budget, const std::string& client) {
    return bodyBeyondBudget(kBodyBeyondMemoryBudget, budget, client);
}

std::string bodyBeyondBudget(const char* text, const RequestMemoryBudget& budget,
                             const std::string& client) {
    constexpr uint64_t kMiB = 1024 * 1024;
    return std::string(text) + " (at most " +
           std::to_string(budget.mostForOneRequest(client) / kMiB) + " MiB per client of " +
           std::to_string(budget.limit() / kMiB) + " MiB)";
}

std::string workBeyondMemoryBudget(const RequestMemoryBudget& budget, const std::string& client) {
    return bodyBeyondBudget(kWorkBeyondMemoryBudget, budget, client);
}

namespace {

// A request's part of the request memory budget, as its account draws on it.
class RequestMemoryLimit : public MemoryAccountLimit {
  public:
    RequestMemoryLimit(RequestMemoryBudget* budget, std::string client, bool status_route,
                       uint64_t text_bytes)
        : budget_(budget),
          client_(std::move(client)),
          status_route_(status_route),
          text_bytes_(text_bytes) {}
    // A request whose work took memory and was not stopped by others, or that could never fit,
    // needs its client's turn no more.
    ~RequestMemoryLimit() override {
        if ((took_ && !stopped_by_others_) || never_fits_) {
            budget_->endTurn(client_);
        }
    }
    RequestMemoryLimit(const RequestMemoryLimit&) = delete;
    RequestMemoryLimit& operator=(const RequestMemoryLimit&) = delete;
    bool take(uint64_t bytes) override {
        const bool taken = budget_->takeForWork(bytes, client_, status_route_);
        took_ = took_ || taken;
        return taken;
    }
    void give(uint64_t bytes) override { budget_->give(bytes, client_); }
    bool neverFits(uint64_t bytes) const override {
        return memoryRefusalFor(bytes + text_bytes_, budget_->mostForOneRequest(client_)) ==
               MemoryRefusal::kNeverFits;
    }
    // Stopped by others before it showed its need, its client is owed a turn.
    void refused(MemoryRefusal refusal) override {
        if (refusal == MemoryRefusal::kNeverFits) {
            never_fits_ = true;
        } else if (refusal == MemoryRefusal::kBusy && !status_route_) {
            stopped_by_others_ = true;
            budget_->oweTurn(client_);
        }
    }

  private:
    RequestMemoryBudget* const budget_;
    const std::string client_;
    const bool status_route_;
    const uint64_t text_bytes_;  // the request text held beside the account
    // Called under the account's mutex only (take and refused), read once the account has gone.
    bool took_ = false;
    bool stopped_by_others_ = false;
    bool never_fits_ = false;
};

}  // namespace

std::shared_ptr<MemoryAccount> requestMemoryAccount(const BudgetHold& hold) {
    if (hold.budget() == nullptr) {
        return nullptr;
    }
    return std::make_shared<MemoryAccount>(std::make_unique<RequestMemoryLimit>(
        hold.budget(), hold.client(), hold.statusRoute(), hold.bytes()));
}

BudgetHold::BudgetHold(BudgetHold&& other) noexcept
    : budget_(other.budget_),
      client_(std::move(other.client_)),
      status_route_(other.status_route_),
      bytes_(std::exchange(other.bytes_, 0)) {}

BudgetHold& BudgetHold::operator=(BudgetHold&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        client_ = std::move(other.client_);
        status_route_ = other.status_route_;
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool BudgetHold::growTo(uint64_t bytes) {
    if (bytes <= bytes_) {
        return true;
    }
    if (budget_ != nullptr && !budget_->take(bytes - bytes_, client_, status_route_)) {
        return false;
    }
    bytes_ = bytes;
    return true;
}

void BudgetHold::growAnywayTo(uint64_t bytes) {
    if (bytes <= bytes_) {
        return;
    }
    if (budget_ != nullptr) {
        budget_->takeAnyway(bytes - bytes_, client_);
    }
    bytes_ = bytes;
}

void BudgetHold::shrinkTo(uint64_t bytes) {
    if (bytes < bytes_) {
        if (budget_ != nullptr) {
            budget_->give(bytes_ - bytes, client_);
        }
        bytes_ = bytes;
    }
}

void BudgetHold::release() {
    if (budget_ != nullptr && bytes_ > 0) {
        budget_->give(bytes_, client_);
    }
    bytes_ = 0;
}

namespace {
thread_local ReceivedBody* tl_request_body = nullptr;
}  // namespace

ReceivedBody& currentRequestBody() {
    static thread_local ReceivedBody none;
    return tl_request_body != nullptr ? *tl_request_body : none;
}

CurrentRequestBody::CurrentRequestBody(std::shared_ptr<ReceivedBody> body)
    : body_(std::move(body)) {
    tl_request_body = body_.get();
}

CurrentRequestBody::~CurrentRequestBody() {
    tl_request_body = nullptr;
}

ReceivedBody::~ReceivedBody() {
    for (const int open : {file, kept_file}) {
        if (open >= 0) {
            ::close(open);
        }
    }
}

RequestReader::RequestReader(const RequestReadLimits& limits, const RequestBodyPolicy* policy,
                             const std::string& client)
    : limits_(limits),
      policy_(policy),
      body_(std::make_shared<ReceivedBody>()),
      deadline_(Clock::now() + limits.deadline),
      latest_deadline_(Clock::now() + std::max(limits.deadline, limits.max_deadline)) {
    if (policy_ != nullptr) {
        body_->memory = BudgetHold(policy_->budget, client);
        body_->spool = BudgetHold(policy_->spool, client);
    }
}

void RequestReader::decide(RequestReadStatus status) {
    status_ = status;
    done_ = true;
}

void RequestReader::refuseBody(int status, const std::string& text, const std::string& answer) {
    body_->refusal_status = status;
    body_->refusal = text;
    body_->refusal_answer = answer;
    continue_wanted_ = false;
    // Whatever of the body arrived is of no use to the refusal: let it go at once.
    unwritten_.reset();
    in_write_.reset();
    if (header_end_ != std::string::npos && request_.size() > header_end_ + kHeaderEndLength) {
        request_.resize(header_end_ + kHeaderEndLength);
        request_.shrink_to_fit();
    }
    body_->memory.shrinkTo(heldBytes());
    decide(RequestReadStatus::kBodyRefused);
}

void RequestReader::refuseForWantOfMemory() {
    if (!done_) {
        refuseBody(503, kRequestMemoryBusy);
    }
}

uint64_t RequestReader::heldBytes() const {
    return request_.capacity() + roomOf(unwritten_) + roomOf(in_write_);
}

bool RequestReader::growSpoolBuffer(size_t more) {
    const size_t waiting = unwrittenBytes();
    if (unwritten_ && waiting + more <= unwritten_->capacity()) {
        return true;
    }
    // From one receive up in steps, never past a full buffer nor the rest of the body.
    const uint64_t rest = body_length_.bytes - body_bytes_;
    size_t room = std::max(roomOf(unwritten_), kReceiveChunkBytes);
    while (room < waiting + more && room < kMostSpoolBufferBytes) {
        room *= kSpoolBufferGrowth;
    }
    room = std::max(
        waiting + more,
        static_cast<size_t>(std::min<uint64_t>({room, kMostSpoolBufferBytes, waiting + rest})));
    if (!body_->memory.growTo(request_.capacity() + room + roomOf(in_write_))) {
        return false;
    }
    // A buffer of exactly that room, the waiting bytes moved in (growing the text in place
    // would double its room past what was charged).
    auto grown = std::make_shared<std::string>();
    grown->reserve(room);
    if (unwritten_) {
        grown->append(*unwritten_);
    }
    unwritten_ = std::move(grown);
    return true;
}

bool RequestReader::makeSpoolRoom() {
    const size_t arriving = static_cast<size_t>(
        std::min<uint64_t>(kReceiveChunkBytes, body_length_.bytes - body_bytes_));
    return arriving == 0 || growSpoolBuffer(arriving);
}

void RequestReader::releaseUnusedSpoolRoom() {
    unwritten_.reset();
    body_->memory.shrinkTo(heldBytes());
}

std::string RequestReader::headerBlock() const {
    return header_end_ == std::string::npos ? std::string() : request_.substr(0, header_end_);
}

bool RequestReader::takeContinueRequest() {
    const bool wanted = continue_wanted_;
    continue_wanted_ = false;
    return wanted;
}

void RequestReader::refuseBeforeBody() {
    continue_wanted_ = false;
    decide(RequestReadStatus::kRefusedBeforeBody);
}

bool RequestReader::acceptHeaderBlock() {
    if (header_end_ + kHeaderEndLength > kMaxHeaderBytes) {
        decide(RequestReadStatus::kHeaderTooLarge);
        return false;
    }
    const std::string header_block = request_.substr(0, header_end_);
    const std::optional<RequestLine> request_line = parseRequestLine(header_block);
    if (!request_line) {
        decide(RequestReadStatus::kBadRequestLine);
        return false;
    }
    if (!headerLinesWellFormed(header_block)) {
        decide(RequestReadStatus::kMalformedHeader);
        return false;
    }
    if (!headerValues(header_block, "Transfer-Encoding").empty()) {
        decide(RequestReadStatus::kBadTransferCoding);
        return false;
    }
    body_length_ = declaredContentLength(header_block);
    if (!body_length_.present) {
        decide(RequestReadStatus::kDispatchable);
        return false;
    }
    if (!body_length_.valid) {
        decide(RequestReadStatus::kBadContentLength);
        return false;
    }
    if (body_length_.bytes > kMaxRequestBytes - header_end_ - kHeaderEndLength) {
        decide(RequestReadStatus::kBodyTooLarge);
        return false;
    }
    const BodyPlan plan =
        policy_ != nullptr && policy_->plan ? policy_->plan(header_block) : BodyPlan();
    if (body_length_.bytes > plan.limit) {
        // Refused from its declared length alone: none of the body is read or held.
        refuseBody(413, std::string(plan.too_large));
        return false;
    }
    if (body_length_.bytes > 0 && policy_ != nullptr && policy_->refuse_head) {
        // A request its key, origin, route or tenant refuses is answered now, not after its
        // body has been read (into memory or a file) for nothing.
        if (const std::optional<HeadRefusal> refusal =
                policy_->refuse_head(header_block, plan, body_length_.bytes)) {
            refuseBody(refusal->status, refusal->text, refusal->answer);
            return false;
        }
    }
    // A body never takes from the status routes' reserve, whatever its route.
    body_->memory.setStatusRoute(route_is_status_ && body_length_.bytes == 0);
    const bool spool_document =
        plan.kind != BodyKind::kFile && body_length_.bytes > kMaxInMemoryDocumentBodyBytes;
    if ((plan.to_file || spool_document) && body_length_.bytes > 0 && policy_->open_body_file) {
        // The spool counts the bytes written, as they come: a declared length is only a claim,
        // and one that could fit holds nothing until its bytes arrive. Only a length that could
        // never fit is refused now.
        const RequestMemoryBudget* spool = body_->spool.budget();
        if (spool != nullptr &&
            body_length_.bytes > spool->mostForOneRequest(body_->spool.client())) {
            refuseBody(413,
                       bodyBeyondBudget(kBodyBeyondUploadSpool, *spool, body_->spool.client()));
            return false;
        }
        body_->file = policy_->open_body_file();
        if (body_->file < 0) {
            // The system could not make the file: the server's failure, not the request's, and
            // never a reason to hold the body in memory instead. A want of descriptors or memory
            // passes (503, as wherever it is met); anything else (no free inodes, no room) is
            // the server's error (500) with its cause.
            const int error = errno;
            if (isResourceShortage(error)) {
                refuseBody(kResourceShortageStatus, resourceShortageText(error));
            } else {
                refuseBody(500, kBodyNotStored + std::string(std::strerror(error)));
            }
            return false;
        }
        body_->spooled_document = !plan.to_file;
        body_->streamed_document = body_->spooled_document && plan.streamed;
    }
    const RequestMemoryBudget* budget = body_->memory.budget();
    // A document its handler reads into memory, from the text or its file, or holds about
    // whole, must fit there.
    if ((body_->file < 0 ||
         (body_->spooled_document && (!body_->streamed_document || plan.streamed_held))) &&
        budget != nullptr &&
        header_end_ + kHeaderEndLength + body_length_.bytes >
            budget->mostForOneRequest(body_->memory.client())) {
        // It could never be held, however long the client waited: not "busy" but too large.
        refuseBody(413, bodyBeyondMemoryBudget(*budget, body_->memory.client()));
        return false;
    }
    if (body_->file < 0) {
        // The declared length is only a claim: a client that declares gigabytes and sends
        // nothing gets no more than kUnprovenBodyReserveBytes set aside for it, charged as the
        // bytes it will hold are.
        const size_t reserved = header_end_ + kHeaderEndLength +
                                std::min<uint64_t>(body_length_.bytes, kUnprovenBodyReserveBytes);
        if (!body_->memory.growTo(roomHolding(request_, reserved))) {
            refuseBody(503, kRequestMemoryBusy);
            return false;
        }
        request_.reserve(reserved);
    }
    const uint64_t arrived = request_.size() - header_end_ - kHeaderEndLength;
    // An HTTP/1.0 client knows no interim answers: it sends its body without waiting.
    continue_wanted_ = arrived < body_length_.bytes &&
                       equalsIgnoringCase(headerValue(header_block, "Expect"), 0, "100-continue") &&
                       request_line->version == "HTTP/1.1";
    return true;
}

bool RequestReader::takeBodyBytes(const char* data, size_t size) {
    // Bytes after the declared length (a pipelined request, say) are no part of this one.
    const size_t taken =
        static_cast<size_t>(std::min<uint64_t>(size, body_length_.bytes - body_bytes_));
    if (body_->file >= 0 && !body_->spool.growTo(body_bytes_ + taken)) {
        refuseBody(503, kUploadSpoolBusy);
        return true;
    }
    if (body_->file >= 0 && policy_->write_files_elsewhere) {
        // Held (and their buffer's room counted) until the caller has written them. The room
        // is usually made already (makeRoomToReceive).
        if (taken > 0) {
            if (!growSpoolBuffer(taken)) {
                refuseBody(503, kRequestMemoryBusy);
                return true;
            }
            unwritten_->append(data, taken);
        }
    } else if (body_->file >= 0) {
        size_t written = 0;
        while (written < taken) {
            const ssize_t n = ::write(body_->file, data + written, taken - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                refuseBody(500,
                           kBodyNotStored + std::string(std::strerror(n < 0 ? errno : ENOSPC)));
                return true;
            }
            written += static_cast<size_t>(n);
        }
        body_->file_bytes += taken;
    } else {
        const size_t full_size = header_end_ + kHeaderEndLength + body_length_.bytes;
        // The body has outgrown the first reservation: one allocation of the final size,
        // since growing by doubling would hold up to three times a large body while the text
        // is moved.
        const bool outgrown =
            request_.size() + taken > request_.capacity() && request_.capacity() < full_size;
        if (!body_->memory.growTo(
                outgrown ? roomHolding(request_, full_size)
                         : std::max<uint64_t>(request_.capacity(), request_.size() + taken))) {
            refuseBody(503, kRequestMemoryBusy);
            return true;
        }
        if (outgrown) {
            request_.reserve(full_size);
        }
        request_.append(data, taken);
    }
    body_bytes_ += taken;
    if (body_bytes_ >= body_length_.bytes) {
        continue_wanted_ = false;
        if (unwrittenBytes() == 0 && writing_ == 0) {
            decide(RequestReadStatus::kDispatchable);
        }
    } else if (limits_.min_body_bytes_per_second > 0) {
        const uint64_t seconds_earned =
            (body_bytes_ - body_bytes_credited_) / limits_.min_body_bytes_per_second;
        deadline_ = std::min(deadline_ + std::chrono::seconds(seconds_earned), latest_deadline_);
        body_bytes_credited_ += seconds_earned * limits_.min_body_bytes_per_second;
    }
    return done_;
}

size_t RequestReader::headerBytesIn(const char* data, size_t size) const {
    const std::string_view blank_line(kHeaderEnd, kHeaderEndLength);
    // Begun in the bytes kept (at most its first three are there: it has not ended yet), the
    // one that begins furthest back first.
    for (size_t kept = std::min(request_.size(), kHeaderEndLength - 1); kept > 0; --kept) {
        const size_t rest = kHeaderEndLength - kept;
        if (rest <= size &&
            std::string_view(request_).substr(request_.size() - kept) ==
                blank_line.substr(0, kept) &&
            std::string_view(data, rest) == blank_line.substr(kept)) {
            return rest;
        }
    }
    const size_t at = std::string_view(data, size).find(blank_line);
    return at == std::string_view::npos ? size : at + kHeaderEndLength;
}

bool RequestReader::feed(const char* data, size_t size) {
    if (done_ || size == 0) {
        return done_;
    }
    if (header_end_ != std::string::npos) {
        return takeBodyBytes(data, size);
    }
    // The blank line may straddle two chunks: resume the search just before the new bytes.
    const size_t search_from =
        request_.size() >= kHeaderEndLength - 1 ? request_.size() - (kHeaderEndLength - 1) : 0;
    // Only the header block joins the text here. The body bytes that came with it are taken
    // from `data` as later ones are, once the body's room is made at its declared size: never
    // copied into the text, out of it and in again, nor into room that grew by doubling.
    const size_t header_bytes = headerBytesIn(data, size);
    if (!route_known_ && policy_ != nullptr && policy_->status_route) {
        // The status routes answer from a reserve of the budget that nothing else takes.
        const size_t before = request_.size();
        request_.append(data, header_bytes);
        const size_t line_end = request_.find(kLineEnd);
        if (line_end != std::string::npos) {
            route_known_ = true;
            route_is_status_ = policy_->status_route(request_.substr(0, line_end));
            body_->memory.setStatusRoute(route_is_status_);
        }
        request_.resize(before);
    }
    if (!body_->memory.growTo(std::max<uint64_t>(
            request_.size() + size, roomHolding(request_, request_.size() + header_bytes)))) {
        refuseBody(503, kRequestMemoryBusy);
        return true;
    }
    request_.append(data, header_bytes);
    header_end_ = request_.find(kHeaderEnd, search_from);
    if (header_end_ == std::string::npos) {
        if (request_.size() > kMaxHeaderBytes) {
            decide(RequestReadStatus::kHeaderTooLarge);
        }
        return done_;
    }
    if (!acceptHeaderBlock()) {
        // Decided from the header block alone; a request without a declared length keeps
        // whatever arrived with it (counted above).
        if (status_ != RequestReadStatus::kBodyRefused) {
            request_.append(data + header_bytes, size - header_bytes);
        }
        return true;
    }
    // What came with the header block is the body's start: taken as any later body bytes.
    body_->memory.shrinkTo(heldBytes());
    if (body_length_.bytes == 0) {
        decide(RequestReadStatus::kDispatchable);
        return true;
    }
    return takeBodyBytes(data + header_bytes, size - header_bytes);
}

std::shared_ptr<const std::string> RequestReader::takeUnwritten() {
    // The buffer of the last write, when kept (emptied, its room kept), takes the next bytes.
    std::swap(unwritten_, in_write_);
    writing_ = in_write_ ? in_write_->size() : 0;
    return in_write_;
}

void RequestReader::written(int error) {
    const uint64_t bytes = writing_;
    writing_ = 0;
    // A full buffer written says the client sends faster than the disk takes its bytes: the
    // buffer takes the next ones. Any other is let go, and so is an empty one waiting: a
    // connection whose bytes come slower keeps no room between them.
    if (in_write_ && bytes >= kSpoolBufferBytes && !done_) {
        in_write_->clear();
    } else {
        in_write_.reset();
        if (unwritten_ && unwritten_->empty()) {
            unwritten_.reset();
        }
    }
    if (done_) {
        return;  // decided meanwhile (refused, cut off): the bytes are of no use
    }
    if (error != 0) {
        refuseBody(500, kBodyNotStored + std::string(std::strerror(error)));
        return;
    }
    body_->file_bytes += bytes;
    if (body_bytes_ >= body_length_.bytes && unwrittenBytes() == 0) {
        in_write_.reset();
        unwritten_.reset();
        decide(RequestReadStatus::kDispatchable);
    }
    body_->memory.shrinkTo(heldBytes());
}

void RequestReader::finish() {
    if (done_) {
        return;
    }
    if (bodyArrived() && (writing_ > 0 || unwrittenBytes() > 0)) {
        return;  // whole: decided once its last bytes are written
    }
    if (request_.empty()) {
        decide(RequestReadStatus::kNothing);
    } else if (header_end_ == std::string::npos) {
        // Without its blank line the request may have lost its path's end or every header: a
        // cut-off "DELETE /api/v1/storage/t1/docs/a" would remove the tenant's whole tree.
        decide(RequestReadStatus::kHeaderIncomplete);
    } else {
        decide(RequestReadStatus::kBodyIncomplete);
    }
}

int takeSpooledDocument(ReceivedBody& body, std::string& text, std::string& error) {
    if (!body.spooled_document || body.streamed_document || body.file < 0) {
        return 0;
    }
    // Charged from here on to the request's memory account, where its handler's work is charged
    // (the request text's hold does not count it a second time); refused where it is allocated.
    try {
        const ArmedMemoryAccount armed;
        text.resize(static_cast<size_t>(body.file_bytes));
    } catch (const MemoryLimitExceeded& refused) {
        (void)recoverFromMemoryRefusal();
        const RequestMemoryBudget* budget = body.memory.budget();
        const bool never = refused.refusal() == MemoryRefusal::kNeverFits && budget != nullptr;
        error = never ? workBeyondMemoryBudget(*budget, body.memory.client())
                      : std::string(kRequestMemoryBusy);
        return never ? 413 : 503;
    }
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n =
            ::pread(body.file, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            text.clear();
            error = kBodyNotStored + std::string(std::strerror(n < 0 ? errno : EIO));
            return 500;
        }
        got += static_cast<size_t>(n);
    }
    // Out of the handler's sight (no file, no spool bytes of its own), but not gone.
    body.kept_file = std::exchange(body.file, -1);
    body.spooled_document = false;
    BudgetHold fresh(body.spool.budget(), body.spool.client());
    fresh.setStatusRoute(body.spool.statusRoute());
    body.kept_spool = std::exchange(body.spool, std::move(fresh));
    return 0;
}

RequestReadStatus readHttpRequest(int client_fd, std::string& request,
                                  const RequestReadLimits& limits, const ContinueGate& gate) {
    RequestReader reader(limits);
    char buffer[kReceiveChunkBytes];
    while (!reader.done()) {
        if (awaitSocket(client_fd, POLLIN, reader.deadline(), limits.receive_timeout) !=
            SocketWait::kReady) {
            reader.finish();  // silent for the whole receive time-out, or the deadline has come
            break;
        }
        const ssize_t received = recv(client_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (received <= 0) {
            reader.finish();  // closed or failed
            break;
        }
        reader.feed(buffer, static_cast<size_t>(received));
        if (reader.takeContinueRequest()) {
            if (!gate || gate(reader.headerBlock())) {
                sendContinue(client_fd);
            } else {
                reader.refuseBeforeBody();
            }
        }
    }
    request = std::move(reader.request());
    return reader.status();
}

}  // namespace korvax::data
