#pragma once

// Helpers of the NFS tests: RPC words as bytes and a free loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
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

// `record` cut into fragments of the given sizes, each behind its record mark, the last one
// marked last.
inline RpcBytes fragmented(const RpcBytes& record, const std::vector<size_t>& sizes) {
    RpcBytes out;
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const uint32_t flag = i + 1 == sizes.size() ? kRpcLastFragment : 0;
        appendUint32(out, flag | static_cast<uint32_t>(sizes[i]));
        out.insert(out.end(), record.begin() + static_cast<std::ptrdiff_t>(at),
                   record.begin() + static_cast<std::ptrdiff_t>(at + sizes[i]));
        at += sizes[i];
    }
    return out;
}

// A port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
inline int freeLoopbackPort() {
    return kq_test::pickLoopbackPort();
}

}  // namespace korvax::data::testing
