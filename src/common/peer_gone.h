#pragma once

// Whether the client of a connection has gone while its request is still being worked on, so
// that long work done for it (a query, say) can be stopped. Header-only, so any library of the
// project can use it; it only looks at the socket and never takes bytes from it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace korvax::data {

// True when the peer of the connected socket `fd` has closed it (its end of stream arrived,
// or it reset the connection). A client that half-closes its sending side after the request
// counts as gone too, as in other HTTP servers. Never blocks.
inline bool peerHasGone(int fd) {
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&entry, 1, 0) <= 0) {
        return false;
    }
    if ((entry.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0) {
        return true;
    }
    // Readable: more bytes from the client, or the end of the stream.
    char byte = 0;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The client address of a connected socket, as the budgets' shares count it (empty when the
// kernel cannot tell).
inline std::string peerAddress(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return std::string();
    }
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    if (peer.ss_family == AF_INET) {
        address = &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
    } else if (peer.ss_family == AF_INET6) {
        address = &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    }
    if (address == nullptr || inet_ntop(peer.ss_family, address, text, sizeof(text)) == nullptr) {
        return std::string();
    }
    return text;
}

// The connection (socket) of the client whose request this thread is working for, -1 when none:
// set by the server around each request's work (RequestClientScope), so that work which waits
// on something outside for it (a peer's transfer) can ask whether its client has gone.
// Constant-initialised plain data, so reading it costs no check for a first use.
inline thread_local int tl_request_client_fd = -1;

// Makes `fd` the client connection of the request this thread works for while it lives; none
// afterwards. Ends before the connection leaves the request (closed, or handed on), so nothing
// asks after a descriptor number reused since.
class RequestClientScope {
  public:
    explicit RequestClientScope(int fd) { tl_request_client_fd = fd; }
    ~RequestClientScope() { tl_request_client_fd = -1; }
    RequestClientScope(const RequestClientScope&) = delete;
    RequestClientScope& operator=(const RequestClientScope&) = delete;
};

// Whether the client of the request this thread works for has gone (false where none is set).
inline bool requestClientHasGone() {
    return tl_request_client_fd >= 0 && peerHasGone(tl_request_client_fd);
}

}  // namespace korvax::data
