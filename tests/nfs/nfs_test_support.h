#pragma once

// Helpers of the NFS tests: RPC words as bytes and a free loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "nfs/rpc_replies.h"

namespace korvax::data::testing {

// The words, big-endian, one after another.
inline RpcBytes bytesOf(const std::vector<uint32_t>& words) {
    RpcBytes bytes;
    for (uint32_t word : words) {
        appendUint32(bytes, word);
    }
    return bytes;
}

// A port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
inline int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

}  // namespace korvax::data::testing
