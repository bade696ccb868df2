#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvax::data {

// A connection that stays silent this long ends the reading of its request.
inline constexpr int kReceiveTimeoutSeconds = 5;
// Bytes taken from the socket per receive call.
inline constexpr size_t kReceiveChunkBytes = 8191;
// A request text longer than this ends the reading (what arrived so far is judged as is).
inline constexpr uint64_t kMaxRequestBytes = 2147483648ULL;

enum class RequestReadStatus {
    kNothing,           // the peer sent nothing: close without a reply
    kDispatchable,      // complete, or without a declared body length: parse and dispatch
    kBodyIncomplete,    // a declared body length was not fully received: never dispatch
    kHeaderIncomplete,  // the header block never ended (cut off or silent): never dispatch
};

// Reads one request from a connected socket into `request`: up to the end of the header block
// and then the declared Content-Length bytes of body (bytes beyond it that arrived in the
// same chunk are kept). Sets a receive time-out of kReceiveTimeoutSeconds on the socket.
RequestReadStatus readHttpRequest(int client_fd, std::string& request);

// The body length declared in a header block (the text before the blank line): the value of
// the first "Content-Length:" (else the first "content-length:") read as strtoul reads it.
// Empty when there is no such header or its value has no digits or is out of range.
std::optional<uint64_t> declaredContentLength(const std::string& header_block);

// True when the request text (header block and body) names a "Transfer-Encoding" header line
// in its header block, in any letter case. Such bodies are never decoded: only the framed bytes
// that arrived with the header block would be passed on.
bool declaresTransferCoding(const std::string& request);

}  // namespace korvax::data
