#include "daemon/http_request.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>

namespace korvax::data {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHeaderEnd = "\r\n\r\n";
constexpr size_t kHeaderEndLength = 4;
constexpr const char* kLineEnd = "\r\n";
constexpr size_t kLineEndLength = 2;
// Body bytes set aside when a header block declares its length; the rest of a larger body is
// reserved once more than this has arrived.
constexpr uint64_t kUnprovenBodyReserveBytes = 1024 * 1024;

bool equalsIgnoringCase(const std::string& text, size_t pos, const std::string& word) {
    if (text.size() - pos < word.size()) {
        return false;
    }
    for (size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[pos + i])) !=
            std::tolower(static_cast<unsigned char>(word[i]))) {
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

// Sends the interim "100 Continue" line; a failure shows up as the body never arriving.
void sendContinue(int client_fd) {
    const std::string line = kContinueLine;
    size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = send(client_fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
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
    // Every header line starts right after a line end; the request line never does.
    for (size_t line_start = header_block.find(kLineEnd); line_start != std::string::npos;) {
        line_start += kLineEndLength;
        size_t line_end = header_block.find(kLineEnd, line_start);
        const size_t end = line_end == std::string::npos ? header_block.size() : line_end;
        const size_t colon = line_start + name.size();
        if (colon < end && header_block[colon] == ':' &&
            equalsIgnoringCase(header_block, line_start, name)) {
            size_t value_start = colon + 1;
            size_t value_end = end;
            while (value_start < value_end && isBlank(header_block[value_start])) {
                ++value_start;
            }
            while (value_end > value_start && isBlank(header_block[value_end - 1])) {
                --value_end;
            }
            values.push_back(header_block.substr(value_start, value_end - value_start));
        }
        line_start = line_end;
    }
    return values;
}

std::string headerValue(const std::string& header_block, const std::string& name) {
    std::vector<std::string> values = headerValues(header_block, name);
    return values.empty() ? std::string() : std::move(values.front());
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

RequestReadStatus readHttpRequest(int client_fd, std::string& request,
                                  const RequestReadLimits& limits) {
    Clock::time_point deadline = Clock::now() + limits.deadline;
    char buffer[kReceiveChunkBytes];
    size_t header_end = std::string::npos;
    DeclaredLength body_length;
    size_t full_size = 0;  // header block and declared body, once the header block is read
    uint64_t body_bytes_credited = 0;  // body bytes that have extended the deadline so far
    bool complete = false;
    while (!complete) {
        if (awaitSocket(client_fd, POLLIN, deadline, limits.receive_timeout) !=
            SocketWait::kReady) {
            break;  // silent for the whole receive time-out, or the deadline has come
        }
        const ssize_t received = recv(client_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (received <= 0) {
            break;  // closed or failed
        }
        // The blank line may straddle two chunks: resume the search just before the new bytes.
        const size_t search_from =
            request.size() >= kHeaderEndLength - 1 ? request.size() - (kHeaderEndLength - 1) : 0;
        if (request.size() + static_cast<size_t>(received) > request.capacity() &&
            request.capacity() < full_size) {
            // The body has outgrown the first reservation: one allocation of the final size,
            // since growing by doubling would hold up to three times a large body while the
            // text is moved.
            request.reserve(full_size);
        }
        request.append(buffer, static_cast<size_t>(received));
        if (header_end == std::string::npos) {
            header_end = request.find(kHeaderEnd, search_from);
            if (header_end == std::string::npos) {
                if (request.size() > kMaxHeaderBytes) {
                    return RequestReadStatus::kHeaderTooLarge;
                }
                continue;
            }
            if (header_end + kHeaderEndLength > kMaxHeaderBytes) {
                return RequestReadStatus::kHeaderTooLarge;
            }
            const std::string header_block = request.substr(0, header_end);
            if (!headerValues(header_block, "Transfer-Encoding").empty()) {
                return RequestReadStatus::kBadTransferCoding;
            }
            body_length = declaredContentLength(header_block);
            if (!body_length.present) {
                complete = true;
                break;
            }
            if (!body_length.valid) {
                return RequestReadStatus::kBadContentLength;
            }
            if (body_length.bytes > kMaxRequestBytes - header_end - kHeaderEndLength) {
                return RequestReadStatus::kBodyTooLarge;
            }
            // The declared length is only a claim: a client that declares gigabytes and sends
            // nothing gets no more than kUnprovenBodyReserveBytes set aside for it.
            full_size = header_end + kHeaderEndLength + body_length.bytes;
            request.reserve(header_end + kHeaderEndLength +
                            std::min<uint64_t>(body_length.bytes, kUnprovenBodyReserveBytes));
            const uint64_t arrived = request.size() - header_end - kHeaderEndLength;
            if (arrived < body_length.bytes &&
                equalsIgnoringCase(headerValue(header_block, "Expect"), 0, "100-continue")) {
                sendContinue(client_fd);
            }
        }
        const uint64_t arrived = request.size() - header_end - kHeaderEndLength;
        if (arrived >= body_length.bytes) {
            complete = true;
        } else if (limits.min_body_bytes_per_second > 0) {
            const uint64_t seconds_earned =
                (arrived - body_bytes_credited) / limits.min_body_bytes_per_second;
            deadline += std::chrono::seconds(seconds_earned);
            body_bytes_credited += seconds_earned * limits.min_body_bytes_per_second;
        }
    }
    if (request.empty()) {
        return RequestReadStatus::kNothing;
    }
    if (header_end == std::string::npos) {
        // Without its blank line the request may have lost its path's end or every header: a
        // cut-off "DELETE /api/v1/storage/t1/docs/a" would remove the tenant's whole tree.
        return RequestReadStatus::kHeaderIncomplete;
    }
    if (body_length.present) {
        if (!complete) {
            return RequestReadStatus::kBodyIncomplete;
        }
        // Bytes after the declared length (a pipelined request, say) are no part of this one.
        request.resize(header_end + kHeaderEndLength + body_length.bytes);
    }
    return RequestReadStatus::kDispatchable;
}

}  // namespace korvax::data
