/*
 * Turns the bytes of ONC RPC calls into fixed NFS version 3 and MOUNT version 3 replies, without
 * touching a real file system. RpcRecordAssembler joins stream fragments into a record,
 * answerRecord decodes its header and picks a builder, and frameRecord puts the mark on the
 * result; serveRpcStream runs that whole path over one buffer. Replies are built by appending
 * big-endian words, so the order of the appends is the wire format. The assembler is the one piece
 * that keeps state between calls: received bytes go in through feed, and next must be called until
 * it stops returning records.
 */
#include "nfs/rpc_replies.h"

namespace korvax::data {
namespace {

// ONC RPC message and status words.
constexpr uint32_t kMsgReply = 1;
constexpr uint32_t kMsgAccepted = 0;
constexpr uint32_t kMsgDenied = 1;
constexpr uint32_t kAuthNone = 0;
constexpr uint32_t kAcceptSuccess = 0;
constexpr uint32_t kAcceptProgUnavail = 1;
constexpr uint32_t kAcceptProgMismatch = 2;
constexpr uint32_t kAcceptProcUnavail = 3;
constexpr uint32_t kRejectRpcMismatch = 0;
constexpr uint32_t kRpcVersion = 2;
constexpr uint32_t kMessageCall = 0;

// NFS version 3 statuses and values.
constexpr uint32_t kNfs3Ok = 0;
constexpr uint32_t kNfs3ErrNoEnt = 2;
constexpr uint32_t kNfs3ErrAcces = 13;
constexpr uint32_t kNfs3ErrRofs = 30;
constexpr uint32_t kNfs3ErrNotSupp = 10006;
constexpr uint32_t kNf3Dir = 2;
constexpr uint32_t kDirectoryMode = 0755;
constexpr uint32_t kFalse = 0;
constexpr uint32_t kTrue = 1;

// MOUNT version 3.
constexpr uint32_t kMnt3Ok = 0;
constexpr uint32_t kFileHandleBytes = 32;
constexpr uint32_t kAuthUnix = 1;

// NFS version 3 procedures and MOUNT version 3 procedures.
enum NfsProcedure : uint32_t {
    kNfsNull = 0,
    kNfsGetAttr = 1,
    kNfsSetAttr = 2,
    kNfsLookup = 3,
    kNfsAccess = 4,
    kNfsReadLink = 5,
    kNfsRead = 6,
    kNfsWrite = 7,
    kNfsCreate = 8,
    kNfsMkdir = 9,
    kNfsSymlink = 10,
    kNfsMknod = 11,
    kNfsRemove = 12,
    kNfsRmdir = 13,
    kNfsRename = 14,
    kNfsLink = 15,
    kNfsReadDir = 16,
    kNfsReadDirPlus = 17,
    kNfsFsStat = 18,
    kNfsFsInfo = 19,
    kNfsPathConf = 20,
    kNfsCommit = 21,
};
// Numbers 2 and 4 have no name here, so answerMount sends them to its default arm and they get the
// procedure-unavailable reply.
enum MountProcedure : uint32_t {
    kMountNull = 0,
    kMountMnt = 1,
    kMountUmnt = 3,
    kMountExport = 5,
};

// The kAuthNone word and the zero after it are an empty verifier: its flavour and its length. The
// header is 24 bytes, a multiple of 4, which appendString relies on when it pads later fields.
RpcBytes acceptedHeader(uint32_t xid, uint32_t accept_status) {
    RpcBytes reply;
    for (uint32_t word : {xid, kMsgReply, kMsgAccepted, kAuthNone, 0u, accept_status}) {
        appendUint32(reply, word);
    }
    return reply;
}

void appendZeros(RpcBytes& buffer, int words) {
    for (int i = 0; i < words; ++i) {
        appendUint32(buffer, 0);
    }
}

// The error reply with the failure arm of the procedure: one FALSE word per absent optional
// attribute field.
RpcBytes failure(uint32_t xid, uint32_t status, int absent_attribute_words) {
    // The absent attributes must still be sent, because a client decodes the failure arm by
    // position. With one absent word the reply is 24 + 4 + 4 = 32 bytes.
    RpcBytes reply = buildNfsErrorReply(xid, status);
    appendZeros(reply, absent_attribute_words);
    return reply;
}

// Words of absent attributes in the failure arm of an unsupported NFS procedure.
int unsupportedArmWords(uint32_t procedure) {
    // Weak cache consistency data is two optional fields, before and after, so it costs two FALSE
    // words. LINK adds the file's own attributes to one such pair (1 + 2 = 3), and RENAME has a
    // pair for both directories (2 + 2 = 4).
    switch (procedure) {
        case kNfsLink:
            return 3;  // file attributes, the directory's before and after
        case kNfsRename:
            return 4;  // before and after of both directories
        case kNfsSetAttr:
        case kNfsCreate:
        case kNfsMkdir:
        case kNfsSymlink:
        case kNfsMknod:
        case kNfsRemove:
        case kNfsRmdir:
        case kNfsCommit:
            return 2;  // weak cache consistency data
        default:
            return 1;  // one post-operation attribute
    }
}

RpcBytes answerNfs(const RpcCallHeader& call, const NFSServerConfig& config, uint32_t now_seconds) {
    switch (call.procedure) {
        case kNfsNull:
            return buildNfsNullReply(call.xid);
        case kNfsGetAttr:
            return buildNfsGetAttrReply(call.xid, static_cast<uint32_t>(config.anon_uid),
                                        static_cast<uint32_t>(config.anon_gid), now_seconds);
        case kNfsLookup:
            return buildNfsLookupReply(call.xid);
        case kNfsRead:
            return buildNfsReadReply(call.xid);
        case kNfsWrite:
            return buildNfsWriteReply(call.xid, config.read_only);
        case kNfsReadDir:
            return buildNfsReaddirReply(call.xid);
        case kNfsFsStat:
            return buildNfsFsStatReply(call.xid);
        case kNfsFsInfo:
            return buildNfsFsInfoReply(call.xid);
        default:
            // Procedures up to 21 exist in NFS version 3, so an unserved one is refused with an
            // NFS status inside a successful RPC reply. Procedure 4 gets kNfs3ErrNotSupp and one
            // absent attribute, while 22 is unknown to the protocol and is refused at the RPC
            // level.
            if (call.procedure <= kNfsCommit) {
                return failure(call.xid, kNfs3ErrNotSupp, unsupportedArmWords(call.procedure));
            }
            return buildProcUnavailReply(call.xid);
    }
}

RpcBytes answerMount(const RpcCallHeader& call, const NFSServerConfig& config) {
    switch (call.procedure) {
        // Neither procedure returns a result, so the accepted header alone is the full reply.
        case kMountNull:
        case kMountUmnt:
            return buildNfsNullReply(call.xid);
        case kMountMnt:
            return buildMountReply(call.xid);
        case kMountExport:
            return buildExportReply(call.xid, config.export_path);
        default:
            return buildProcUnavailReply(call.xid);
    }
}

// Reads four bytes without a check, so callers must first make sure they are there. The casts come
// before the shifts because a byte of 0x80 or more, promoted to a signed int, would not fit when
// shifted by 24. Bytes 80 00 00 1C give 0x8000001C.
uint32_t readWord(const uint8_t* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

}  // namespace

// ---- XDR ---------------------------------------------------------------------------------------

void appendUint32(RpcBytes& buffer, uint32_t value) {
    // The narrowing cast keeps the low eight bits of each shifted value: 100003 is 0x000186A3 and
    // goes out as 00 01 86 A3.
    buffer.push_back(static_cast<uint8_t>(value >> 24));
    buffer.push_back(static_cast<uint8_t>(value >> 16));
    buffer.push_back(static_cast<uint8_t>(value >> 8));
    buffer.push_back(static_cast<uint8_t>(value));
}

void appendUint64(RpcBytes& buffer, uint64_t value) {
    appendUint32(buffer, static_cast<uint32_t>(value >> 32));
    appendUint32(buffer, static_cast<uint32_t>(value));
}

void appendString(RpcBytes& buffer, const std::string& text) {
    appendUint32(buffer, static_cast<uint32_t>(text.size()));
    buffer.insert(buffer.end(), text.begin(), text.end());
    // Padding is measured on the whole buffer, not on the text, so the buffer must already be a
    // multiple of 4 long on entry. "*" takes 8 bytes: the length 1, the character and three zeros.
    // An empty text adds just its length word.
    while (buffer.size() % 4 != 0) {
        buffer.push_back(0);
    }
}

// ---- Framing
// -------------------------------------------------------------------------------------

uint32_t recordLengthFromMark(const uint8_t mark[kRpcRecordMarkBytes]) {
    return readWord(mark) & ~kRpcLastFragment;
}

bool isLastFragment(const uint8_t mark[kRpcRecordMarkBytes]) {
    return (readWord(mark) & kRpcLastFragment) != 0;
}

void RpcRecordAssembler::feed(const uint8_t* data, size_t size) {
    // Bytes of records already taken are dropped here rather than in next, so taking several
    // records from one feed moves the remaining bytes once instead of once per record.
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + size);
}

RpcRecordAssembler::Next RpcRecordAssembler::next(RpcBytes& record, size_t& wire_bytes) {
    // Walk the marks from the record's start; nothing is taken until its last fragment is held.
    size_t at = start_;
    size_t record_bytes = 0;
    size_t fragments = 0;
    for (bool last = false; !last;) {
        // `at` never passes the end of the buffer, so this unsigned subtraction cannot wrap.
        // Returning here leaves start_ alone, and the next call walks the same record again from
        // its first mark.
        if (buffer_.size() - at < kRpcRecordMarkBytes) {
            return Next::kNeedMore;
        }
        const size_t length = recordLengthFromMark(buffer_.data() + at);
        last = isLastFragment(buffer_.data() + at);
        ++fragments;
        // Tested before the fragment's body has arrived, so an oversized record is refused without
        // buffering it. record_bytes never exceeds the limit, which keeps the subtraction from
        // wrapping. After 40000 bytes, a mark of 30000 exceeds the 25536 left and refused_bytes_
        // becomes 70000. The fragment count can also refuse a record whose bytes are within the
        // limit.
        if (length > kRpcMaxRecordBytes - record_bytes || fragments > kRpcMaxRecordFragments) {
            refused_bytes_ = record_bytes + length;
            refused_in_one_fragment_ = fragments == 1;
            return Next::kTooLarge;
        }
        at += kRpcRecordMarkBytes;
        if (buffer_.size() - at < length) {
            return Next::kNeedMore;
        }
        record_bytes += length;
        at += length;
    }
    record.clear();
    record.reserve(record_bytes);
    // A second walk over the same marks, without bounds checks because the first walk proved that
    // they and their bodies are held. Fragments of 10 and 20 bytes give a 30-byte record and a
    // wire_bytes of 38.
    for (size_t from = start_; from < at;) {
        const size_t length = recordLengthFromMark(buffer_.data() + from);
        const auto body = buffer_.begin() + static_cast<std::ptrdiff_t>(from + kRpcRecordMarkBytes);
        record.insert(record.end(), body, body + static_cast<std::ptrdiff_t>(length));
        from += kRpcRecordMarkBytes + length;
    }
    wire_bytes = at - start_;
    start_ = at;
    // With nothing left over, resetting here spares the next feed its erase.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return Next::kRecord;
}

RpcBytes frameRecord(const RpcBytes& reply) {
    RpcBytes framed;
    framed.reserve(kRpcRecordMarkBytes + reply.size());
    // The reply always goes out as one fragment. Its size has to stay below 2^31, since the top
    // bit of the mark is the flag; a 24-byte reply gets the mark 80 00 00 18.
    appendUint32(framed, kRpcLastFragment | static_cast<uint32_t>(reply.size()));
    framed.insert(framed.end(), reply.begin(), reply.end());
    return framed;
}

bool readCallHeader(const uint8_t* record, size_t length, RpcCallHeader& header) {
    // On failure `header` is left as it was. Only the first 24 bytes are decoded; the credentials,
    // verifier and arguments that follow in a call are not looked at.
    if (record == nullptr || length < kRpcCallHeaderBytes) {
        return false;
    }
    header.xid = readWord(record);
    header.message_type = readWord(record + 4);
    header.rpc_version = readWord(record + 8);
    header.program = readWord(record + 12);
    header.program_version = readWord(record + 16);
    header.procedure = readWord(record + 20);
    return true;
}

// ---- Replies
// -------------------------------------------------------------------------------------

RpcBytes buildNfsNullReply(uint32_t xid) {
    return acceptedHeader(xid, kAcceptSuccess);
}

RpcBytes buildNfsErrorReply(uint32_t xid, uint32_t status) {
    // An NFS failure still carries the RPC accept status for success: the call was understood, and
    // the refusal is in the status word that follows.
    RpcBytes reply = acceptedHeader(xid, kAcceptSuccess);
    appendUint32(reply, status);
    return reply;
}

RpcBytes buildNfsLookupReply(uint32_t xid) {
    return failure(xid, kNfs3ErrNoEnt, 1);
}

RpcBytes buildNfsReadReply(uint32_t xid) {
    return failure(xid, kNfs3ErrAcces, 1);
}

RpcBytes buildNfsWriteReply(uint32_t xid, bool read_only) {
    // Both outcomes refuse the write; the read_only setting changes only the error the client
    // sees. The two absent words are the file's before and after attributes.
    return failure(xid, read_only ? kNfs3ErrRofs : kNfs3ErrAcces, 2);
}

RpcBytes buildNfsGetAttrReply(uint32_t xid, uint32_t uid, uint32_t gid, uint32_t now_seconds) {
    RpcBytes reply = acceptedHeader(xid, kAcceptSuccess);
    // GETATTR returns its attributes unconditionally, so no "attributes follow" word comes after
    // the status, unlike in READDIR. The attributes take 21 words, which makes the reply 24 + 4 +
    // 84 = 112 bytes.
    for (uint32_t word : {kNfs3Ok, kNf3Dir, kDirectoryMode, 2u /* links */, uid, gid}) {
        appendUint32(reply, word);
    }
    appendUint64(reply, 4096);              // size
    appendUint64(reply, 4096);              // used
    appendZeros(reply, 2);                  // device
    appendUint64(reply, 1);                 // file-system id
    appendUint64(reply, 2);                 // file id
    for (int time = 0; time < 3; ++time) {  // access, modification, change
        appendUint32(reply, now_seconds);
        // The nanoseconds half of the time.
        appendUint32(reply, 0);
    }
    return reply;
}

RpcBytes buildNfsReaddirReply(uint32_t xid) {
    RpcBytes reply = acceptedHeader(xid, kAcceptSuccess);
    for (uint32_t word : {kNfs3Ok, kTrue /* attributes follow */, kNf3Dir, kDirectoryMode}) {
        appendUint32(reply, word);
    }
    // File attributes are 21 words in all, and the type and mode are already written, leaving 19.
    // A different count would shift the fields after them.
    appendZeros(reply, 19);       // the rest of the attributes
    appendZeros(reply, 2);        // cookie verifier
    appendUint32(reply, kFalse);  // no entry
    appendUint32(reply, kTrue);   // end of directory
    return reply;
}

RpcBytes buildNfsFsInfoReply(uint32_t xid) {
    RpcBytes reply = acceptedHeader(xid, kAcceptSuccess);
    // After the attribute flag come the maximum, preferred and multiple sizes for reads, the same
    // three for writes, then the preferred READDIR size.
    for (uint32_t word :
         {kNfs3Ok, kFalse /* no attributes */, 65536u, 32768u, 8u, 65536u, 32768u, 8u, 65536u}) {
        appendUint32(reply, word);
    }
    appendUint64(reply, 0x7FFFFFFFFFFFFFFFull);  // maximum file size
    appendUint32(reply, 1);                      // time granularity: one second
    appendUint32(reply, 0);
    appendUint32(reply, 31);  // link, symlink, homogeneous, can-set-time (and 4)
    return reply;
}

RpcBytes buildNfsFsStatReply(uint32_t xid) {
    // Held in 64 bits because the products do not fit in 32: 100 GiB is sent as the words 25 and
    // 0.
    constexpr uint64_t kGiB = 1ull << 30;
    RpcBytes reply = acceptedHeader(xid, kAcceptSuccess);
    appendUint32(reply, kNfs3Ok);
    appendUint32(reply, kFalse);      // no attributes
    appendUint64(reply, 100 * kGiB);  // total bytes
    appendUint64(reply, 50 * kGiB);   // free bytes
    appendUint64(reply, 50 * kGiB);   // available bytes
    appendUint64(reply, 1000000);     // total file slots
    appendUint64(reply, 500000);      // free file slots
    appendUint64(reply, 500000);      // available file slots
    appendUint32(reply, 0);           // invariance time
    return reply;
}

RpcBytes buildMountReply(uint32_t xid) {
    RpcBytes reply = acceptedHeader(xid, kAcceptSuccess);
    appendUint32(reply, kMnt3Ok);
    appendUint32(reply, kFileHandleBytes);
    // The handle is 32 / 4 = 8 zero words and needs no padding. A constant handle is enough
    // because the NFS replies are chosen from the call header and the configuration, never from
    // the handle sent back.
    appendZeros(reply, kFileHandleBytes / 4);
    appendUint32(reply, 1);  // one flavour
    appendUint32(reply, kAuthUnix);
    return reply;
}

RpcBytes buildExportReply(uint32_t xid, const std::string& export_path) {
    // Exports and groups are linked lists in XDR: TRUE announces an entry and FALSE ends the list,
    // so the group list must be closed before the export list. For the path "/srv" the reply is 56
    // bytes.
    RpcBytes reply = acceptedHeader(xid, kAcceptSuccess);
    appendUint32(reply, kTrue);  // an export follows
    appendString(reply, export_path);
    appendUint32(reply, kTrue);  // a group follows
    appendString(reply, "*");
    appendUint32(reply, kFalse);  // no further group
    appendUint32(reply, kFalse);  // no further export
    return reply;
}

RpcBytes buildRpcRejectedReply(uint32_t xid, uint32_t stat) {
    RpcBytes reply;
    // A denied reply has no verifier, so it does not start from acceptedHeader. The two version
    // words, lowest and highest, belong to the kRejectRpcMismatch arm, the only `stat` passed in
    // here.
    for (uint32_t word : {xid, kMsgReply, kMsgDenied, stat, kRpcVersion, kRpcVersion}) {
        appendUint32(reply, word);
    }
    return reply;
}

RpcBytes buildProgUnavailReply(uint32_t xid) {
    return acceptedHeader(xid, kAcceptProgUnavail);
}

RpcBytes buildProgMismatchReply(uint32_t xid) {
    RpcBytes reply = acceptedHeader(xid, kAcceptProgMismatch);
    appendUint32(reply, kServedVersion);  // lowest
    appendUint32(reply, kServedVersion);  // highest
    return reply;
}

RpcBytes buildProcUnavailReply(uint32_t xid) {
    return acceptedHeader(xid, kAcceptProcUnavail);
}

RpcAnswer answerRecord(const uint8_t* record, size_t length, const NFSServerConfig& config,
                       uint32_t now_seconds) {
    RpcAnswer answer;
    RpcCallHeader call;
    // A record too short to hold a call header is dropped silently, with has_reply still false.
    if (!readCallHeader(record, length, call)) {
        return answer;
    }
    answer.has_reply = true;
    // The checks run from the outermost layer inward, since a field has a known meaning only once
    // those before it match. Program 100003 with version 4 therefore gets the mismatch reply
    // whatever its procedure number is.
    if (call.message_type != kMessageCall || call.rpc_version != kRpcVersion) {
        answer.counted = false;
        answer.reply = buildRpcRejectedReply(call.xid, kRejectRpcMismatch);
    } else if (call.program != kNfsProgram && call.program != kMountProgram) {
        answer.reply = buildProgUnavailReply(call.xid);
    } else if (call.program_version != kServedVersion) {
        answer.reply = buildProgMismatchReply(call.xid);
    } else if (call.program == kNfsProgram) {
        answer.reply = answerNfs(call, config, now_seconds);
    } else {
        answer.reply = answerMount(call, config);
    }
    return answer;
}

RpcStreamResult serveRpcStream(const uint8_t* data, size_t size, const NFSServerConfig& config,
                               uint32_t now_seconds) {
    RpcStreamResult result;
    RpcRecordAssembler assembler;
    assembler.feed(data, size);
    RpcBytes record;
    size_t wire_bytes = 0;
    for (;;) {
        switch (assembler.next(record, wire_bytes)) {
            case RpcRecordAssembler::Next::kNeedMore:
                // No bytes left over means the input stopped on a record boundary, which also
                // covers empty input with zero records.
                result.end = assembler.pending() == 0 ? RpcStreamEnd::kEndOfInput
                                                      : RpcStreamEnd::kShortRecord;
                return result;
            case RpcRecordAssembler::Next::kTooLarge:
                result.end = RpcStreamEnd::kRecordTooLarge;
                // Replies to the records before the refused one stay in the output.
                return result;
            case RpcRecordAssembler::Next::kRecord:
                // Leaves the switch, not the loop. The loop ends because a taken record consumes
                // at least its 4-byte mark.
                break;
        }
        // Counted before answering, so records too short for a reply are included. An empty final
        // fragment can yield a record of zero bytes, which readCallHeader turns down.
        ++result.records;
        const RpcAnswer answer = answerRecord(record.data(), record.size(), config, now_seconds);
        if (answer.has_reply) {
            const RpcBytes framed = frameRecord(answer.reply);
            result.output.insert(result.output.end(), framed.begin(), framed.end());
        }
    }
}

}  // namespace korvax::data
