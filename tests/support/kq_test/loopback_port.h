#pragma once

// Picks a TCP port on 127.0.0.1 for a server a test is about to start. Header-only, so test
// programs that link none of the test support libraries can use it too.
//
// The port comes from below the kernel's ephemeral range: the outgoing connections of tests
// running alongside take their local ports from that range, and one of them could take a port
// between the pick and the server's bind (under heavy parallel load that happened several times
// in a row). Two tests may still pick the same port; starters retry on a bind failure.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace kq_test {

inline constexpr int kLowestTestPort = 10000;
inline constexpr int kPortPicks = 64;

// True when nothing is bound to 127.0.0.1:`port` right now (a port 0 asks the kernel for one and
// stores it in `port`).
inline bool bindsOnLoopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof(address);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (bound)
        port = ntohs(address.sin_port);
    close(fd);
    return bound;
}

// A port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
inline int pickLoopbackPort() {
    int first_ephemeral = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_ephemeral;
    if (first_ephemeral > kLowestTestPort + 1000) {
        thread_local std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> pick(kLowestTestPort, first_ephemeral - 1);
        for (int attempt = 0; attempt < kPortPicks; ++attempt) {
            int port = pick(random);
            if (bindsOnLoopback(port))
                return port;
        }
    }
    int port = 0;
    return bindsOnLoopback(port) ? port : 0;
}

}  // namespace kq_test
