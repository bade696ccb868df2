#pragma once

// The built-in NFS endpoint's side of ONC RPC (RFC 5531) on TCP: record marking, the call
// header, and the fixed XDR replies to NFS version 3 and MOUNT version 3 calls (RFC 1813).
//
// Everything here but RpcRecordAssembler is a pure function of its arguments (and, for GETATTR,
// the time passed in): no sockets, no state, safe on any thread. The bytes it reads are untrusted;
// every read is bounded by the given length and nothing here can fail on any input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nfs/nfs_server_config.h"

namespace korvax::data {

using RpcBytes = std::vector<uint8_t>;

inline constexpr uint32_t kRpcLastFragment = 0x80000000u;  // top bit of a record mark
inline constexpr size_t kRpcRecordMarkBytes = 4;
// Most bytes of one record, all of its fragments together; a larger record ends the connection.
inline constexpr size_t kRpcMaxRecordBytes = 65536;
// Most fragments of one record: empty fragments add no record bytes, so without this count a
// client could make a record's marks grow without end. More end the connection as well.
inline constexpr size_t kRpcMaxRecordFragments = 256;
inline constexpr size_t kRpcCallHeaderBytes = 24;  // shorter records get no reply
inline constexpr uint32_t kNfsProgram = 100003;
inline constexpr uint32_t kMountProgram = 100005;
inline constexpr uint32_t kServedVersion = 3;

// ---- XDR ---------------------------------------------------------------------------------
void appendUint32(RpcBytes& buffer, uint32_t value);  // big-endian
void appendUint64(RpcBytes& buffer, uint64_t value);  // high word, then low word
// Length word, the bytes, zero bytes up to a multiple of 4.
void appendString(RpcBytes& buffer, const std::string& text);

// ---- Framing -----------------------------------------------------------------------------
// The fragment length a mark announces (last-fragment flag cleared).
uint32_t recordLengthFromMark(const uint8_t mark[kRpcRecordMarkBytes]);
// Whether a mark ends its record (its last-fragment flag is set).
bool isLastFragment(const uint8_t mark[kRpcRecordMarkBytes]);
// The mark (last-fragment flag plus length) followed by the reply.
RpcBytes frameRecord(const RpcBytes& reply);

// Joins the fragments of records as a stream delivers them (RFC 5531 record marking): a record
// ends with the fragment whose mark has the last-fragment flag, and kRpcMaxRecordBytes bounds
// the whole record, not each fragment. A record that would pass it is refused as soon as the
// mark that passes it is read, so none of its fragments is ever answered. One per connection;
// not for use by two threads at once.
class RpcRecordAssembler {
  public:
    enum class Next {
        kNeedMore,  // no whole record is held yet
        kRecord,    // the next record was taken
        kTooLarge,  // the record passes kRpcMaxRecordBytes or kRpcMaxRecordFragments: the stream
                    // cannot go on
    };
    // Appends received bytes. Take every whole record (next until kNeedMore) before feeding
    // more: then no more than one record's bytes and one feed are ever held.
    void feed(const uint8_t* data, size_t size);
    // Takes the next whole record into `record` (its fragments joined) and the bytes it took on
    // the stream, marks included, into `wire_bytes`.
    Next next(RpcBytes& record, size_t& wire_bytes);
    // Bytes held of a record not yet whole; 0 between records.
    size_t pending() const { return buffer_.size() - start_; }
    // After kTooLarge: the record bytes announced when it was refused, and whether a single
    // fragment announced them.
    size_t refusedBytes() const { return refused_bytes_; }
    bool refusedInOneFragment() const { return refused_in_one_fragment_; }

  private:
    RpcBytes buffer_;
    size_t start_ = 0;  // first byte of buffer_ not yet taken
    size_t refused_bytes_ = 0;
    bool refused_in_one_fragment_ = false;
};

// The six words at the start of a call.
struct RpcCallHeader {
    uint32_t xid = 0;
    uint32_t message_type = 0;  // 0: CALL
    uint32_t rpc_version = 0;
    uint32_t program = 0;
    uint32_t program_version = 0;
    uint32_t procedure = 0;
};
// False when the record is shorter than kRpcCallHeaderBytes.
bool readCallHeader(const uint8_t* record, size_t length, RpcCallHeader& header);

// ---- Replies -----------------------------------------------------------------------------
// Each starts with the accepted header (xid, REPLY, MSG_ACCEPTED, AUTH_NONE, 0, SUCCESS).
RpcBytes buildNfsNullReply(uint32_t xid);  // also MOUNT NULL and UMNT
// The header and an NFS status; the caller appends the procedure's failure arm.
RpcBytes buildNfsErrorReply(uint32_t xid, uint32_t status);
RpcBytes buildNfsLookupReply(uint32_t xid);                 // NFS3ERR_NOENT
RpcBytes buildNfsReadReply(uint32_t xid);                   // NFS3ERR_ACCES
RpcBytes buildNfsWriteReply(uint32_t xid, bool read_only);  // NFS3ERR_ROFS or NFS3ERR_ACCES
// A 0755 directory owned by uid/gid with all three times at `now_seconds`.
RpcBytes buildNfsGetAttrReply(uint32_t xid, uint32_t uid, uint32_t gid, uint32_t now_seconds);
RpcBytes buildNfsReaddirReply(uint32_t xid);  // empty, end of directory
RpcBytes buildNfsFsInfoReply(uint32_t xid);
RpcBytes buildNfsFsStatReply(uint32_t xid);
RpcBytes buildMountReply(uint32_t xid);  // MNT3_OK with a 32-byte zero handle, AUTH_UNIX
RpcBytes buildExportReply(uint32_t xid, const std::string& export_path);  // group "*"
// MSG_DENIED with `stat` and the served RPC version range 2..2.
RpcBytes buildRpcRejectedReply(uint32_t xid, uint32_t stat);
// Accepted replies refusing the call at the RPC level.
RpcBytes buildProgUnavailReply(uint32_t xid);
RpcBytes buildProgMismatchReply(uint32_t xid);  // served versions 3..3
RpcBytes buildProcUnavailReply(uint32_t xid);

// The answer to one received record.
struct RpcAnswer {
    bool has_reply = false;  // records shorter than a call header get none
    // False for the RPC version mismatch reply, which the endpoint's byte counters leave out.
    bool counted = true;
    RpcBytes reply;  // unframed
};
RpcAnswer answerRecord(const uint8_t* record, size_t length, const NFSServerConfig& config,
                       uint32_t now_seconds);

// ---- A whole incoming byte stream ----------------------------------------------------------
// What a connection would do with `data` as everything it receives: records are joined from
// their fragments and answered one by one, until the bytes run out or a record passes
// kRpcMaxRecordBytes (or kRpcMaxRecordFragments).
// The pure entry point for testing and fuzzing the framing and decoding.
enum class RpcStreamEnd {
    kEndOfInput,      // the bytes ended exactly after a record
    kShortRecord,     // the bytes ended inside a mark or a record (or before its last fragment)
    kRecordTooLarge,  // a record's marks announced more than kRpcMaxRecordBytes
};
struct RpcStreamResult {
    RpcStreamEnd end = RpcStreamEnd::kEndOfInput;
    size_t records = 0;  // records read whole (answered or not)
    RpcBytes output;     // every framed reply, in order
};
RpcStreamResult serveRpcStream(const uint8_t* data, size_t size, const NFSServerConfig& config,
                               uint32_t now_seconds);

}  // namespace korvax::data
