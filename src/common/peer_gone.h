#pragma once

// Whether the client of a connection has gone while its request is still being worked on, so
// that long work done for it (a query, say) can be stopped. Header-only, so any library of the
// project can use it; it only looks at the socket and never takes bytes from it.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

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

}  // namespace korvax::data
