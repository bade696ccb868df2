#pragma once

// Picks a TCP port on 127.0.0.1 for a server a test is about to start. Header-only, so test
// programs that link none of the test support libraries can use it too.
//
// The port comes from below the kernel's ephemeral range: the outgoing connections of tests
// running alongside take their local ports from that range, and one of them could take a port
// between the pick and the server's bind (under heavy parallel load that happened several times
// in a row). Test processes running at the same time take their ports in turn from one counter
// in a shared file, so two of them never pick the same port between a pick and a bind (the
// counter wraps only after every port of the range was handed out). Starters still retry on a
// bind failure: a port can be taken by something else.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace kq_test {

inline constexpr int kLowestTestPort = 10000;
inline constexpr int kPortPicks = 64;
// Holds the next ticket (8 bytes); shared by every test process of the machine.
inline constexpr const char* kPortCounterFile = "/tmp/kq-test-port-counter";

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

// The next number of the counter shared by every test process (random when the file cannot be
// used).
inline uint64_t nextPortTicket() {
    thread_local std::mt19937_64 random(std::random_device{}());
    const int fd = open(kPortCounterFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return random();
    uint64_t ticket = 0;
    bool counted = false;
    if (flock(fd, LOCK_EX) == 0) {
        if (pread(fd, &ticket, sizeof(ticket), 0) != static_cast<ssize_t>(sizeof(ticket)))
            ticket = random();  // a new file: start anywhere in the range
        const uint64_t next = ticket + 1;
        counted = pwrite(fd, &next, sizeof(next), 0) == static_cast<ssize_t>(sizeof(next));
        flock(fd, LOCK_UN);
    }
    close(fd);
    return counted ? ticket : random();
}

// A port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
inline int pickLoopbackPort() {
    int first_ephemeral = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_ephemeral;
    if (first_ephemeral > kLowestTestPort + 1000) {
        const auto span = static_cast<uint64_t>(first_ephemeral - kLowestTestPort);
        for (int attempt = 0; attempt < kPortPicks; ++attempt) {
            int port = kLowestTestPort + static_cast<int>(nextPortTicket() % span);
            if (bindsOnLoopback(port))
                return port;
        }
    }
    int port = 0;
    return bindsOnLoopback(port) ? port : 0;
}

// A socket listening on 127.0.0.1 at a port the kernel picks, for a stand-in a test runs in its own
// process (bound at once, so nothing can take the port first): the socket, and its port in
// `port`; -1 when none could be made.
inline int listenOnLoopback(int& port, int backlog) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace kq_test
