// The bytes an NFS client sends on a connection, framed into records and answered as the
// endpoint does: no read past a record, and every reply leaves properly framed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "nfs/nfs_server_config.h"
#include "nfs/rpc_replies.h"

namespace {

constexpr uint32_t kFuzzNowSeconds = 1700000000u;

// Aborts (a finding) unless `output` is a run of last-fragment records that fills it exactly.
void checkFraming(const korvax::data::RpcBytes& output) {
    using namespace korvax::data;
    size_t at = 0;
    while (at < output.size()) {
        if (output.size() - at < kRpcRecordMarkBytes) {
            std::abort();
        }
        const uint8_t* mark = output.data() + at;
        if (((uint32_t{mark[0]} << 24) & kRpcLastFragment) == 0) {
            std::abort();
        }
        const size_t length = recordLengthFromMark(mark);
        at += kRpcRecordMarkBytes;
        if (length > output.size() - at) {
            std::abort();
        }
        at += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvax::data;
    NFSServerConfig config;
    config.export_path = "/srv/korvax-fuzz";
    // The first byte picks the write answer, so both forms get exercised.
    config.read_only = size > 0 && (data[0] & 1) != 0;
    const RpcStreamResult result = serveRpcStream(data, size, config, kFuzzNowSeconds);
    if (result.records > size / kRpcRecordMarkBytes) {  // every record costs at least its mark
        std::abort();
    }
    checkFraming(result.output);
    return 0;
}
