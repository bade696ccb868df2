#include "daemon/http_request.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace korvax::data {
namespace {

constexpr const char* kHeaderEnd = "\r\n\r\n";
constexpr size_t kHeaderEndLength = 4;

}  // namespace

std::optional<uint64_t> declaredContentLength(const std::string& header_block) {
    static const std::string kName = "Content-Length:";
    static const std::string kLowerName = "content-length:";
    size_t pos = header_block.find(kName);
    if (pos == std::string::npos) {
        pos = header_block.find(kLowerName);
    }
    if (pos == std::string::npos) {
        return std::nullopt;
    }
    size_t value_start = pos + kName.size();
    size_t value_end = header_block.find("\r\n", value_start);
    std::string value = header_block.substr(
        value_start, value_end == std::string::npos ? std::string::npos : value_end - value_start);
    value.erase(0, value.find_first_not_of(" \t"));
    errno = 0;
    char* end = nullptr;
    unsigned long length = std::strtoul(value.c_str(), &end, 10);
    if (end == value.c_str() || errno == ERANGE) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(length);
}

bool declaresTransferCoding(const std::string& request) {
    std::string header_block = request.substr(0, request.find(kHeaderEnd));
    std::transform(header_block.begin(), header_block.end(), header_block.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return header_block.find("\r\ntransfer-encoding:") != std::string::npos;
}

RequestReadStatus readHttpRequest(int client_fd, std::string& request) {
    timeval timeout{};
    timeout.tv_sec = kReceiveTimeoutSeconds;
    timeout.tv_usec = 0;
    setsockopt(client_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    char buffer[kReceiveChunkBytes + 1];
    size_t header_end = std::string::npos;
    std::optional<uint64_t> body_length;
    bool complete = false;
    while (!complete) {
        ssize_t received = recv(client_fd, buffer, kReceiveChunkBytes, 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            break;  // closed, failed, or silent for the whole time-out
        }
        // The blank line may straddle two chunks: resume the search just before the new bytes.
        size_t search_from =
            request.size() >= kHeaderEndLength - 1 ? request.size() - (kHeaderEndLength - 1) : 0;
        request.append(buffer, static_cast<size_t>(received));
        if (header_end == std::string::npos) {
            header_end = request.find(kHeaderEnd, search_from);
            if (header_end != std::string::npos) {
                body_length = declaredContentLength(request.substr(0, header_end));
                if (!body_length) {
                    complete = true;
                }
            }
        }
        if (body_length && request.size() - header_end - kHeaderEndLength >= *body_length) {
            complete = true;
        }
        if (request.size() > kMaxRequestBytes) {
            break;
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
    if (body_length && !complete) {
        return RequestReadStatus::kBodyIncomplete;
    }
    return RequestReadStatus::kDispatchable;
}

}  // namespace korvax::data
