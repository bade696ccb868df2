#pragma once

// Helpers of the NFS tests: RPC words as bytes and a free loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "kq_test/loopback_port.h"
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
    return kq_test::pickLoopbackPort();
}

}  // namespace korvax::data::testing
