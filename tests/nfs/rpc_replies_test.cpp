// The fixed ONC RPC replies of the built-in NFS endpoint, word for word, the XDR helpers, the
// record framing, and the byte-stream entry point on well-formed and hostile input.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nfs/rpc_replies.h"
#include "nfs_test_support.h"

namespace korvax::data {
namespace {

using Words = std::vector<uint32_t>;
using testing::bytesOf;
using testing::fragmented;

// A call record: the six header words and some argument bytes the endpoint never reads.
RpcBytes call(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
              uint32_t message_type = 0, uint32_t rpc_version = 2) {
    // The header order is xid, message type, RPC version, program, version, procedure, so the two
    // defaulted parameters go second and third although they come last in the signature. With the
    // nine argument words the record is 60 bytes long.
    RpcBytes record = bytesOf({xid, message_type, rpc_version, program, version, procedure});
    const RpcBytes arguments = bytesOf({1, 20, 0xDEADBEEF, 0, 0, 0, 0, 0, 0});
    record.insert(record.end(), arguments.begin(), arguments.end());
    return record;
}

// Puts one record mark before the record: the top bit says whether this is the last fragment, the
// lower 31 bits hold the length. A 24-byte record gets the mark 0x80000018. The length must stay
// below 2^31, or it would run into the flag.
RpcBytes framed(const RpcBytes& record, bool last_fragment = true) {
    RpcBytes out =
        bytesOf({(last_fragment ? kRpcLastFragment : 0u) | static_cast<uint32_t>(record.size())});
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

// Four different bytes, so a reply that swapped or shifted the xid could not match by chance.
constexpr uint32_t kXid = 0x01020304;
// The clock is passed in as an argument, which lets the GETATTR times be compared exactly.
constexpr uint32_t kNow = 1700000000;
// The six words of an accepted, successful reply: xid, reply type, accepted, an empty verifier
// (flavour and length), success. That is 24 bytes, and a procedure without results answers with
// nothing more.
const Words kHeader = {kXid, 1, 0, 0, 0, 0};

// Fits successful calls only, because the last header word is the success status. Rows that expect
// another status there spell out the whole reply instead.
Words withHeader(const Words& rest) {
    Words words = kHeader;
    words.insert(words.end(), rest.begin(), rest.end());
    return words;
}

TEST(RpcXdr, AppendFunctions) {
    RpcBytes buffer;
    // An XDR string is a length word, the bytes, then zero fill up to a multiple of four. The
    // length counts the text only: "*" gives length 1 and three bytes of fill.
    appendString(buffer, "*");
    EXPECT_EQ(buffer, (RpcBytes{0, 0, 0, 1, '*', 0, 0, 0}));
    buffer.clear();
    appendString(buffer, "");
    EXPECT_EQ(buffer, (RpcBytes{0, 0, 0, 0}));
    buffer.clear();
    // Four bytes already fill a word, so no fill may follow.
    appendString(buffer, "abcd");
    EXPECT_EQ(buffer, (RpcBytes{0, 0, 0, 4, 'a', 'b', 'c', 'd'}));
    buffer.clear();
    // 107374182400 is 25 * 2^32, so the high word is 25 and the low word 0. This also pins the
    // high word to the front.
    appendUint64(buffer, 107374182400ull);
    EXPECT_EQ(buffer, bytesOf({25, 0}));
    buffer.clear();
    appendUint32(buffer, 0x80000018u);
    EXPECT_EQ(buffer, (RpcBytes{0x80, 0, 0, 0x18}));
}

TEST(RpcReplies, EveryProcedureWordForWord) {
    NFSServerConfig config;
    config.export_path = "/var/lib/korvax/storage";
    config.anon_uid = 1001;
    config.anon_gid = 1002;
    // Differs from the first configuration in one flag, so the two WRITE rows show its effect
    // alone: status 30 instead of 13.
    NFSServerConfig read_only = config;
    read_only.read_only = true;

    // Status, then the attributes of a directory: 493 is octal 0755, followed by link count, uid
    // and gid. The 64-bit fields take two words each, and each of the three times is a pair of
    // seconds and nanoseconds.
    const Words getattr = withHeader(
        {0, 2, 493, 2, 1001, 1002, 0, 4096, 0, 4096, 0, 0, 0, 1, 0, 2, kNow, 0, kNow, 0, kNow, 0});
    // Status 0, the flag that attributes follow, then type and mode. The 19 zero words complete
    // the 21 words of an attribute block.
    Words readdir = withHeader({0, 1, 2, 493});
    readdir.insert(readdir.end(), 19, 0);
    // Two words of cookie verifier, no first entry, and the end-of-directory flag: an empty
    // listing that is complete.
    readdir.insert(readdir.end(), {0, 0, 0, 1});
    // The pair 2147483647, 4294967295 is one 64-bit value, 2^63 - 1, as the largest file size.
    const Words fsinfo = withHeader(
        {0, 0, 65536, 32768, 8, 65536, 32768, 8, 65536, 2147483647, 4294967295u, 1, 0, 31});
    // Sizes are 64-bit pairs: 25, 0 is 25 * 2^32 bytes in total, and 12, 2147483648 is 12.5 *
    // 2^32, exactly half of it, for both free and available space.
    const Words fsstat = withHeader(
        {0, 0, 25, 0, 12, 2147483648u, 12, 2147483648u, 0, 1000000, 0, 500000, 0, 500000, 0});
    // A handle of 32 bytes, all zero, hence the eight words. The closing 1, 1 is a list of one
    // authentication flavour.
    Words mnt = withHeader({0, 32});
    mnt.insert(mnt.end(), 8, 0);
    mnt.insert(mnt.end(), {1, 1});
    // "/var/lib/korvax/storage" is 23 bytes: six words with one zero byte of fill.
    RpcBytes export_list = bytesOf(withHeader({1, 23}));
    const std::string path = "/var/lib/korvax/storage";
    // The path goes in byte by byte because its 23 bytes do not divide into whole words.
    export_list.insert(export_list.end(), path.begin(), path.end());
    export_list.push_back(0);
    // One group follows, with a name of length 1: 0x2A000000 is "*" with its three bytes of fill.
    // The two zeros end the group list and the export list.
    const RpcBytes groups = bytesOf({1, 1, 0x2A000000, 0, 0});
    export_list.insert(export_list.end(), groups.begin(), groups.end());

    struct Row {
        const char* what;
        RpcBytes record;
        // Points at one of the two configurations above, which must outlive the rows.
        const NFSServerConfig* config;
        RpcBytes reply;
        bool counted;
    };
    // An unknown procedure ends in status 3, a wrong program version in 2 with the supported range
    // 3 to 3, an unknown program in 1. Those calls still count. Only the last two rows, refused at
    // the RPC level with 1 in the third word, are answered without being counted.
    const std::vector<Row> rows = {
        {"NFS NULL", call(kXid, 100003, 3, 0), &config, bytesOf(kHeader), true},
        {"GETATTR", call(kXid, 100003, 3, 1), &config, bytesOf(getattr), true},
        {"SETATTR", call(kXid, 100003, 3, 2), &config, bytesOf(withHeader({10006, 0, 0})), true},
        {"LOOKUP", call(kXid, 100003, 3, 3), &config, bytesOf(withHeader({2, 0})), true},
        {"ACCESS", call(kXid, 100003, 3, 4), &config, bytesOf(withHeader({10006, 0})), true},
        {"READLINK", call(kXid, 100003, 3, 5), &config, bytesOf(withHeader({10006, 0})), true},
        {"READ", call(kXid, 100003, 3, 6), &config, bytesOf(withHeader({13, 0})), true},
        {"WRITE", call(kXid, 100003, 3, 7), &config, bytesOf(withHeader({13, 0, 0})), true},
        {"WRITE read-only", call(kXid, 100003, 3, 7), &read_only, bytesOf(withHeader({30, 0, 0})),
         true},
        {"CREATE", call(kXid, 100003, 3, 8), &config, bytesOf(withHeader({10006, 0, 0})), true},
        {"MKDIR", call(kXid, 100003, 3, 9), &config, bytesOf(withHeader({10006, 0, 0})), true},
        {"SYMLINK", call(kXid, 100003, 3, 10), &config, bytesOf(withHeader({10006, 0, 0})), true},
        {"MKNOD", call(kXid, 100003, 3, 11), &config, bytesOf(withHeader({10006, 0, 0})), true},
        {"REMOVE", call(kXid, 100003, 3, 12), &config, bytesOf(withHeader({10006, 0, 0})), true},
        {"RMDIR", call(kXid, 100003, 3, 13), &config, bytesOf(withHeader({10006, 0, 0})), true},
        {"RENAME", call(kXid, 100003, 3, 14), &config, bytesOf(withHeader({10006, 0, 0, 0, 0})),
         true},
        {"LINK", call(kXid, 100003, 3, 15), &config, bytesOf(withHeader({10006, 0, 0, 0})), true},
        {"READDIR", call(kXid, 100003, 3, 16), &config, bytesOf(readdir), true},
        {"READDIRPLUS", call(kXid, 100003, 3, 17), &config, bytesOf(withHeader({10006, 0})), true},
        {"FSSTAT", call(kXid, 100003, 3, 18), &config, bytesOf(fsstat), true},
        {"FSINFO", call(kXid, 100003, 3, 19), &config, bytesOf(fsinfo), true},
        {"PATHCONF", call(kXid, 100003, 3, 20), &config, bytesOf(withHeader({10006, 0})), true},
        {"COMMIT", call(kXid, 100003, 3, 21), &config, bytesOf(withHeader({10006, 0, 0})), true},
        {"NFS 22", call(kXid, 100003, 3, 22), &config, bytesOf({kXid, 1, 0, 0, 0, 3}), true},
        {"NFS huge", call(kXid, 100003, 3, 0xFFFFFFFF), &config, bytesOf({kXid, 1, 0, 0, 0, 3}),
         true},
        {"MOUNT NULL", call(kXid, 100005, 3, 0), &config, bytesOf(kHeader), true},
        {"MNT", call(kXid, 100005, 3, 1), &config, bytesOf(mnt), true},
        {"DUMP", call(kXid, 100005, 3, 2), &config, bytesOf({kXid, 1, 0, 0, 0, 3}), true},
        {"UMNT", call(kXid, 100005, 3, 3), &config, bytesOf(kHeader), true},
        {"UMNTALL", call(kXid, 100005, 3, 4), &config, bytesOf({kXid, 1, 0, 0, 0, 3}), true},
        {"EXPORT", call(kXid, 100005, 3, 5), &config, export_list, true},
        {"MOUNT 6", call(kXid, 100005, 3, 6), &config, bytesOf({kXid, 1, 0, 0, 0, 3}), true},
        {"NFS v2", call(kXid, 100003, 2, 0), &config, bytesOf({kXid, 1, 0, 0, 0, 2, 3, 3}), true},
        {"MOUNT v1", call(kXid, 100005, 1, 0), &config, bytesOf({kXid, 1, 0, 0, 0, 2, 3, 3}), true},
        {"portmapper", call(kXid, 100000, 2, 0), &config, bytesOf({kXid, 1, 0, 0, 0, 1}), true},
        {"RPC version 3", call(kXid, 100003, 3, 0, 0, 3), &config, bytesOf({kXid, 1, 1, 0, 2, 2}),
         false},
        {"a reply, not a call", call(kXid, 100003, 3, 0, 1), &config,
         bytesOf({kXid, 1, 1, 0, 2, 2}), false},
    };
    for (const Row& row : rows) {
        // Names the row in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(row.what);
        const RpcAnswer answer =
            answerRecord(row.record.data(), row.record.size(), *row.config, kNow);
        EXPECT_TRUE(answer.has_reply);
        EXPECT_EQ(answer.reply, row.reply);
        EXPECT_EQ(answer.counted, row.counted);
        EXPECT_EQ(answer.reply.size() % 4, 0u);
    }
}

// Sizes are in bytes, without the record mark. GETATTR is 6 header words plus 22, so 28 * 4 = 112.
// The EXPORT size depends on the path: 6 + 2 + 6 + 5 words make 76 bytes for a path of 23.
TEST(RpcReplies, SizesOfTheFixedReplies) {
    EXPECT_EQ(buildNfsNullReply(1).size(), 24u);
    EXPECT_EQ(buildNfsGetAttrReply(1, 2, 3, 4).size(), 112u);
    EXPECT_EQ(buildNfsReaddirReply(1).size(), 132u);
    EXPECT_EQ(buildNfsFsInfoReply(1).size(), 80u);
    EXPECT_EQ(buildNfsFsStatReply(1).size(), 84u);
    EXPECT_EQ(buildMountReply(1).size(), 72u);
    EXPECT_EQ(buildExportReply(1, "/var/lib/korvax/storage").size(), 76u);
    EXPECT_EQ(buildNfsLookupReply(1).size(), 32u);
    EXPECT_EQ(buildNfsReadReply(1).size(), 32u);
    EXPECT_EQ(buildNfsWriteReply(1, false).size(), 36u);
}

TEST(RpcStream, RecordsAreFramedAndAnsweredInOrder) {
    NFSServerConfig config;
    // Both records lie in one buffer, and their different xids, 7 and 8, show the order of the
    // replies. Each reply must carry a mark of its own.
    RpcBytes input = framed(call(7, 100003, 3, 0));
    const RpcBytes second = framed(call(8, 100005, 3, 0));
    input.insert(input.end(), second.begin(), second.end());
    const RpcStreamResult result = serveRpcStream(input.data(), input.size(), config, kNow);
    EXPECT_EQ(result.end, RpcStreamEnd::kEndOfInput);
    EXPECT_EQ(result.records, 2u);
    RpcBytes expected = framed(bytesOf({7, 1, 0, 0, 0, 0}));
    const RpcBytes reply8 = framed(bytesOf({8, 1, 0, 0, 0, 0}));
    expected.insert(expected.end(), reply8.begin(), reply8.end());
    EXPECT_EQ(result.output, expected);
    // The null reply's mark: the last-fragment flag plus 24.
    EXPECT_EQ(RpcBytes(result.output.begin(), result.output.begin() + 4), bytesOf({0x80000018}));
}

TEST(RpcStream, FragmentsAreJoinedUntilTheLastAndTheLimitHoldsForTheWholeRecord) {
    NFSServerConfig config;
    const RpcBytes null_call = call(9, 100003, 3, 0);
    RpcBytes over_limit = call(10, 100003, 3, 0);
    // Each of the fragments of 30000, 30000 and 20000 bytes is below the limit of 65536. Only
    // their sum exceeds it, so a check of single marks would let this record through.
    over_limit.resize(80000, 0);
    RpcBytes at_limit = call(11, 100003, 3, 0);
    // Exactly the limit, 65000 + 536 bytes, must still be answered. The zeros after the call are
    // argument bytes.
    at_limit.resize(65536, 0);
    const RpcBytes null_reply = framed(bytesOf({9, 1, 0, 0, 0, 0}));
    struct Row {
        const char* what;
        RpcBytes input;
        RpcStreamEnd end;
        size_t records;
        RpcBytes output;
    };
    // The first split falls inside the header, after xid and message type, so parsing has to wait
    // for the joined record. The 257 fragments hold only 1028 bytes together, so it is their
    // number, not the size, that gets them refused.
    const std::vector<Row> rows = {
        {"NULL call split after 8 bytes", fragmented(null_call, {8, null_call.size() - 8}),
         RpcStreamEnd::kEndOfInput, 1, null_reply},
        {"NULL call in three fragments, one empty",
         fragmented(null_call, {4, 0, null_call.size() - 4}), RpcStreamEnd::kEndOfInput, 1,
         null_reply},
        {"last fragment never comes",
         framed(null_call, /*last_fragment=*/false),
         RpcStreamEnd::kShortRecord,
         0,
         {}},
        {"80,000 bytes in three fragments",
         fragmented(over_limit, {30000, 30000, 20000}),
         RpcStreamEnd::kRecordTooLarge,
         0,
         {}},
        {"65,536 bytes in two fragments", fragmented(at_limit, {65000, 536}),
         RpcStreamEnd::kEndOfInput, 1, framed(bytesOf({11, 1, 0, 0, 0, 0}))},
        {"257 fragments",
         fragmented(RpcBytes(257 * 4, 0), std::vector<size_t>(257, 4)),
         RpcStreamEnd::kRecordTooLarge,
         0,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const RpcStreamResult result =
            serveRpcStream(row.input.data(), row.input.size(), config, kNow);
        EXPECT_EQ(result.end, row.end);
        EXPECT_EQ(result.records, row.records);
        EXPECT_EQ(result.output, row.output);
    }
}

TEST(RpcStream, MalformedInputEndsTheStreamWithoutHarm) {
    NFSServerConfig config;
    struct Row {
        const char* what;
        RpcBytes input;
        RpcStreamEnd end;
        size_t records;
        size_t output_bytes;
    };
    // A mark with the largest allowed length, followed by that many zero bytes.
    RpcBytes largest = bytesOf({kRpcLastFragment | 65536});
    largest.resize(4 + 65536, 0);
    // A mark above the limit is refused at once, even though no record bytes follow it, rather
    // than reported as a short record. A complete record of fewer than 24 bytes cannot hold the
    // header: it counts as a record, yields no output, and the stream goes on to the end of the
    // input.
    const std::vector<Row> rows = {
        {"empty", {}, RpcStreamEnd::kEndOfInput, 0, 0},
        {"part of a mark", {0x80, 0}, RpcStreamEnd::kShortRecord, 0, 0},
        {"mark of 65537", bytesOf({kRpcLastFragment | 65537}), RpcStreamEnd::kRecordTooLarge, 0, 0},
        {"mark of 2^31-1", bytesOf({0xFFFFFFFF}), RpcStreamEnd::kRecordTooLarge, 0, 0},
        {"record cut short", bytesOf({kRpcLastFragment | 24, 1, 0}), RpcStreamEnd::kShortRecord, 0,
         0},
        {"20-byte record", bytesOf({kRpcLastFragment | 20, 1, 0, 2, 100003, 3}),
         RpcStreamEnd::kEndOfInput, 1, 0},
        {"empty record", bytesOf({kRpcLastFragment}), RpcStreamEnd::kEndOfInput, 1, 0},
        {"largest record (zeros: xid 0, a call of program 0)", largest, RpcStreamEnd::kEndOfInput,
         1, 4 + 24},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const RpcStreamResult result =
            serveRpcStream(row.input.data(), row.input.size(), config, kNow);
        EXPECT_EQ(result.end, row.end);
        EXPECT_EQ(result.records, row.records);
        EXPECT_EQ(result.output.size(), row.output_bytes);
    }
}

TEST(RpcStream, RandomBytesNeverReadOutOfBounds) {
    // Hostile input of every shape: small marks so that records are actually parsed.
    std::mt19937 random(12345);
    NFSServerConfig config;
    config.export_path = "/x";
    for (int round = 0; round < 2000; ++round) {
        // Between 0 and 299 bytes, so empty input and input shorter than a mark occur as well.
        RpcBytes input(random() % 300);
        for (uint8_t& byte : input) {
            byte = static_cast<uint8_t>(random());
        }
        // Clears the upper bytes of a possible mark every 4 to 67 bytes, leaving the flag random
        // and a length of 0 to 255. Purely random marks would nearly always exceed the limit and
        // end the stream at the first record.
        for (size_t at = 0; at + 4 <= input.size(); at += 4 + random() % 64) {
            input[at] = static_cast<uint8_t>(random() % 2 ? 0x80 : 0);
            input[at + 1] = 0;
            input[at + 2] = 0;
        }
        const RpcStreamResult result = serveRpcStream(input.data(), input.size(), config, kNow);
        // Marks and replies consist of whole words, so the output stays a multiple of four
        // whatever came in.
        EXPECT_EQ(result.output.size() % 4, 0u);
    }
}

}  // namespace
}  // namespace korvax::data
