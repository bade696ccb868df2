// The bytes a client sends on a connection, read and split as the server does before routing.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/cross_origin.h"
#include "daemon/data_daemon.h"
#include "daemon/http_request.h"
#include "daemon/route_paths.h"

namespace {

// Larger inputs would not fit the socket buffer in one write and add nothing the chunked reads
// of smaller ones do not reach.
constexpr size_t kMaxInputBytes = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using korvax::data::ZaveVozava;
    if (size > kMaxInputBytes) {
        return -1;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return 0;
    }
    int buffer_bytes = 2 * kMaxInputBytes;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes));
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fds[1], data + written, size - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);  // the client is done: the reader sees the end of the stream

    std::string request;
    const auto status = korvax::data::readHttpRequest(fds[0], request);
    close(fds[0]);
    close(fds[1]);
    if (status != korvax::data::RequestReadStatus::kDispatchable) {
        return 0;
    }
    const std::string header_block = korvax::data::headerBlockOf(request);
    (void)korvax::data::headerValues(header_block, "Transfer-Encoding");
    (void)korvax::data::declaredContentLength(header_block);
    std::string method;
    std::string path;
    std::string body;
    ZaveVozava::parseRequest(request, method, path, body);
    (void)ZaveVozava::identifyRequest(request);
    (void)korvax::data::decodePathSegments(path);
    static const korvax::data::OwnHostNames kOwnNames({"dashboard.example"});
    (void)korvax::data::isRequestToForeignHost(header_block, kOwnNames);
    return 0;
}
