/*
 * Checks how an HTTP request is cut out of a byte stream and judged, and how its headers are
 * looked up. The socket tests put a client and readHttpRequest on the two ends of a SocketPair,
 * and check the returned status and often the bytes left in the request string. Where a writer
 * thread runs beside the reader, a reader_done flag is set once the read returns and before the
 * join, so that the writer can stop early. The later tests need no socket: they feed a
 * RequestReader from memory or hand header text to the lookup functions. No state passes from one
 * case to the next.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/http_request.h"

namespace korvax::data {
namespace {

using namespace std::string_literals;

// A connected pair of stream sockets: the test writes on `writer`, the code under test reads
// from `reader`.
struct SocketPair {
    // Both ends stay -1 when socketpair() fails, which is what a test's check for a descriptor of
    // at least 0 detects.
    int writer = -1;
    int reader = -1;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            writer = fds[0];
            reader = fds[1];
        }
    }
    // Closes both descriptors, so a thread that still uses the pair has to be joined before the
    // pair leaves its scope.
    ~SocketPair() {
        close(writer);
        close(reader);
    }
};

// Sends each piece only after the reader has taken everything sent before (or has finished),
// so the pieces reach the reader as separate receives; optionally half-closes afterwards.
std::thread feedInPieces(const SocketPair& pair, std::vector<std::string> pieces, bool close_write,
                         const std::atomic<bool>& reader_done) {
    // The pieces are moved into the thread, but the pair and the flag are held by reference: the
    // caller must keep both alive until it has joined the returned thread.
    return std::thread([&pair, pieces = std::move(pieces), close_write, &reader_done] {
        for (const std::string& piece : pieces) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would
            // end the whole test process.
            send(pair.writer, piece.data(), piece.size(), MSG_NOSIGNAL);
            // The limit is counted anew for each piece, so a reader that hangs delays the writer
            // by at most a minute per piece.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            int pending = 1;
            // FIONREAD on the reading end gives the bytes still unread there; 0 means the reader
            // has taken them all. Without this wait two pieces could merge into one receive, and
            // the cases about split input would no longer test a split. The flag is needed as
            // well, since a reader that refuses a request may leave bytes unread for good.
            while (!reader_done && std::chrono::steady_clock::now() < give_up &&
                   ioctl(pair.reader, FIONREAD, &pending) == 0 && pending > 0) {
                std::this_thread::yield();
            }
        }
        // After a half-close the reader gets an end of stream once the sent bytes are used up, so
        // it can tell a request that was cut off from one that is merely late.
        if (close_write) {
            shutdown(pair.writer, SHUT_WR);
        }
    });
}

// Gives the text expected in the request string when a case names no other: whatever was sent, in
// order.
std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& piece : pieces)
        all += piece;
    return all;
}

// Each case sends its pieces over a fresh pair and checks the verdict together with the text that
// was kept. Refused and incomplete requests are compared too: unless a case says otherwise, the
// bytes that arrived are still in the string.
TEST(ReadHttpRequest, StopsAtTheRightPointForEveryWayARequestArrives) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool close_write;
        RequestReadStatus status;
        std::optional<std::string> request;  // what is kept; all pieces when not given
    };
    const std::string kPost = "POST /x HTTP/1.1\r\n";
    // The filler alone is as long as the whole header limit, so with its name and line end this
    // line goes over it whatever the request line adds.
    const std::string kLongLine = "X-Filler: " + std::string(kMaxHeaderBytes, 'f') + "\r\n";
    // Several cases work only with their exact numbers. With X-Original-Content-Length: 4 and
    // Content-Length: 12, a reader that took the 4 would stop after "abcd" and lose "efghijkl".
    // The length 4294967296 is 2 to the power 32, which a 32-bit count would wrap to 0 and take
    // for an empty body. Bytes after the blank line are kept when no length is declared, but cut
    // at the length when there is one: of "abGET /health..." with length 2 only "ab" stays.
    const Case cases[] = {
        {"no length: complete at the blank line, trailing bytes kept",
         {"GET /health HTTP/1.1\r\nHost: a\r\n\r\nextra"},
         false,
         RequestReadStatus::kDispatchable,
         std::nullopt},
        {"body split across receives",
         {kPost + "Content-Length: 10\r\n\r\n01234", "56789"},
         false,
         RequestReadStatus::kDispatchable,
         std::nullopt},
        {"blank line split across receives",
         {kPost + "Content-Length: 3\r\n\r", "\nabc"},
         false,
         RequestReadStatus::kDispatchable,
         std::nullopt},
        {"lower-case content-length honoured",
         {kPost + "content-length: 5\r\n\r\nab", "cde"},
         false,
         RequestReadStatus::kDispatchable,
         std::nullopt},
        {"capitals honoured too",
         {kPost + "CONTENT-LENGTH: 5\r\n\r\nab", "cde"},
         false,
         RequestReadStatus::kDispatchable,
         std::nullopt},
        {"a name that only ends in Content-Length is another header",
         {kPost + "X-Original-Content-Length: 4\r\nContent-Length: 12\r\n\r\nabcd", "efghijkl"},
         false,
         RequestReadStatus::kDispatchable,
         std::nullopt},
        {"length 0 complete at the blank line",
         {kPost + "Content-Length: 0\r\n\r\n"},
         false,
         RequestReadStatus::kDispatchable,
         std::nullopt},
        {"two lengths that agree",
         {kPost + "Content-Length: 2\r\nContent-Length:2\r\n\r\nab"},
         false,
         RequestReadStatus::kDispatchable,
         std::nullopt},
        {"two lengths that disagree",
         {kPost + "Content-Length: 2\r\nContent-Length: 5\r\n\r\nab"},
         false,
         RequestReadStatus::kBadContentLength,
         std::nullopt},
        {"length without digits",
         {kPost + "Content-Length: abc\r\n\r\nxy"},
         false,
         RequestReadStatus::kBadContentLength,
         std::nullopt},
        {"length -1",
         {kPost + "Content-Length: -1\r\n\r\nab"},
         false,
         RequestReadStatus::kBadContentLength,
         std::nullopt},
        {"length beyond the request cap",
         {kPost + "Content-Length: 4294967296\r\n\r\n"},
         false,
         RequestReadStatus::kBodyTooLarge,
         std::nullopt},
        {"bytes beyond the length are dropped",
         {kPost + "Content-Length: 2\r\n\r\nabGET /health HTTP/1.1\r\n\r\n"},
         false,
         RequestReadStatus::kDispatchable,
         kPost + "Content-Length: 2\r\n\r\nab"},
        {"NUL bytes arrive whole",
         {kPost + "Content-Length: 3\r\n\r\n" + std::string("a\0b", 3)},
         false,
         RequestReadStatus::kDispatchable,
         std::nullopt},
        {"peer closes mid-body: never dispatched",
         {kPost + "Content-Length: 10\r\n\r\nabc"},
         true,
         RequestReadStatus::kBodyIncomplete,
         std::nullopt},
        {"header block never finished: never dispatched",
         {"GET /health HTTP/1.1\r\nHo"},
         true,
         RequestReadStatus::kHeaderIncomplete,
         std::nullopt},
        {"request line cut off: never dispatched",
         {"DELETE /api/v1/storage/t1/"},
         true,
         RequestReadStatus::kHeaderIncomplete,
         std::nullopt},
        {"header block beyond its limit, never ending",
         {"GET /health HTTP/1.1\r\n" + kLongLine},
         false,
         RequestReadStatus::kHeaderTooLarge,
         std::string()},
        {"header block beyond its limit, ended",
         {"GET /health HTTP/1.1\r\n" + kLongLine + "\r\n"},
         false,
         RequestReadStatus::kHeaderTooLarge,
         std::string()},
        {"chunked transfer coding",
         {kPost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
         false,
         RequestReadStatus::kBadTransferCoding,
         std::nullopt},
        {"nothing sent", {}, true, RequestReadStatus::kNothing, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        ASSERT_GE(pair.reader, 0);
        std::atomic<bool> reader_done{false};
        std::thread writer = feedInPieces(pair, c.pieces, c.close_write, reader_done);
        std::string request;
        RequestReadStatus status = readHttpRequest(pair.reader, request);
        // Has to come before the join: when the reader returned with bytes unread, the writer
        // would otherwise wait out its full minute.
        reader_done = true;
        writer.join();
        EXPECT_EQ(status, c.status);
        // There are three outcomes: no expected text means all pieces joined, a non-empty text is
        // compared as it stands, and an empty one leaves the string unchecked. The cases with an
        // oversized header block use the last, so they fix the status but not how much was read
        // before the refusal.
        if (!c.request) {
            EXPECT_EQ(request, joined(c.pieces));
        } else if (!c.request->empty()) {
            EXPECT_EQ(request, *c.request);
        }
    }
}

// Everything the reader wrote back to the client side, without waiting for more.
std::string pendingReplies(int writer) {
    std::string replies;
    char buffer[256];
    ssize_t n = 0;
    // MSG_DONTWAIT makes recv fail at once when the queue is empty, which ends the loop. Call this
    // after the reader has returned, when anything it wrote is already queued.
    while ((n = recv(writer, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
        replies.append(buffer, static_cast<size_t>(n));
    }
    return replies;
}

// The interim line is due only when the client asked for it and the body has not yet come. The
// first block plays a client that holds its body back; the table below covers the two situations
// in which nothing may be written.
TEST(ReadHttpRequest, AnswersExpectContinueOnlyWhileTheBodyIsAwaited) {
    const std::string kHead = "PUT /x HTTP/1.1\r\nContent-Length: 5\r\n";
    {
        SCOPED_TRACE("body awaited: the client gets the interim line, then sends");
        SocketPair pair;
        std::string request;
        RequestReadStatus status = RequestReadStatus::kNothing;
        // The reader needs its own thread here, because it must answer in the middle of its call
        // while the test acts as the client. It writes status and request, so both may be read
        // only after the join.
        std::thread reader([&] { status = readHttpRequest(pair.reader, request); });
        // The capital C in "100-Continue" shows that the value is matched without regard to letter
        // case.
        const std::string head = kHead + "Expect: 100-Continue\r\n\r\n";
        send(pair.writer, head.data(), head.size(), MSG_NOSIGNAL);
        // A client that waits for the line before its body (as curl does for a while).
        std::string interim;
        char buffer[64];
        // A stream may deliver the line in parts, so the loop collects until its full length is
        // there. The body is still unsent, so a reader that waited for it before answering would
        // leave both sides waiting.
        while (interim.size() < std::string(kContinueLine).size()) {
            const ssize_t n = recv(pair.writer, buffer, sizeof(buffer), 0);
            ASSERT_GT(n, 0);
            interim.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(interim, kContinueLine);
        send(pair.writer, "hello", 5, MSG_NOSIGNAL);
        reader.join();
        EXPECT_EQ(status, RequestReadStatus::kDispatchable);
        // The kept request is the header block followed directly by the body; the interim line
        // travels the other way and leaves no trace in it.
        EXPECT_EQ(request, head + "hello");
    }
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"body already there", kHead + "Expect: 100-continue\r\n\r\nhello"},
        {"no Expect header", kHead + "\r\nhello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        // The whole request is queued before the read starts, so this can run on one thread: the
        // reader finds all five body bytes and has nothing to wait for.
        send(pair.writer, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
        std::string request;
        EXPECT_EQ(readHttpRequest(pair.reader, request), RequestReadStatus::kDispatchable);
        EXPECT_EQ(pendingReplies(pair.writer), "");
    }
}

// Sends `bytes` one at a time, `pause` apart, until all are sent or the reader is done.
std::thread trickle(const SocketPair& pair, std::string bytes, std::chrono::milliseconds pause,
                    const std::atomic<bool>& reader_done) {
    return std::thread([&pair, bytes = std::move(bytes), pause, &reader_done] {
        for (char c : bytes) {
            // The flag is looked at before each byte, so the thread ends about one pause after the
            // reader does and does not send the rest.
            if (reader_done) {
                return;
            }
            send(pair.writer, &c, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(pause);
        }
    });
}

TEST(ReadHttpRequest, TrickledRequestsEndAtTheDeadlineWhateverTheirPace) {
    // Each byte comes well within the receive time-out; without the deadline every request
    // below would finally arrive whole and be dispatched.
    RequestReadLimits limits;
    // Only the deadline is shortened; the other limits keep their defaults.
    limits.deadline = std::chrono::milliseconds(300);
    struct Case {
        const char* name;
        std::string sent_at_once;
        std::string trickled;
        RequestReadStatus status;
    };
    // At 20 ms a byte, 200 bytes take at least 4 seconds, more than ten times the 300 ms deadline.
    // The body case declares exactly these 200 bytes, so it would be complete if the reader waited
    // long enough.
    const std::string kFiller(200, 'a');
    const Case cases[] = {
        {"header block", "GET /health HTTP/1.1\r\n", "X-Slow: " + kFiller + "\r\n\r\n",
         RequestReadStatus::kHeaderIncomplete},
        {"body", "POST /x HTTP/1.1\r\nContent-Length: 200\r\n\r\n", kFiller,
         RequestReadStatus::kBodyIncomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        send(pair.writer, c.sent_at_once.data(), c.sent_at_once.size(), MSG_NOSIGNAL);
        std::atomic<bool> reader_done{false};
        std::thread writer = trickle(pair, c.trickled, std::chrono::milliseconds(20), reader_done);
        std::string request;
        EXPECT_EQ(readHttpRequest(pair.reader, request, limits), c.status);
        reader_done = true;
        writer.join();
    }
}

TEST(ReadHttpRequest, BodyBytesThatKeepComingExtendTheDeadline) {
    // The body takes far longer than the bare deadline, but every piece earns more time. The
    // first piece comes with the header block, so a slow start cannot miss the bare deadline.
    RequestReadLimits limits;
    limits.deadline = std::chrono::milliseconds(300);
    // At 1024 bytes a second, one piece of 64 KiB stands for 64 seconds of body, far more than the
    // 150 ms between pieces. The seven later pieces take at least 1050 ms, so a deadline fixed at
    // 300 ms would cut the body off.
    limits.min_body_bytes_per_second = 1024;
    const std::string kPiece(64 * 1024, 'b');
    constexpr int kPieces = 8;
    const std::string head =
        "PUT /x HTTP/1.1\r\nContent-Length: " + std::to_string(kPiece.size() * kPieces) +
        "\r\n\r\n";
    SocketPair pair;
    // Sent before the reader starts (the socket buffer holds it), however late the writer's
    // thread would run.
    const std::string first = head + kPiece;
    // A short send would leave the body below its declared length, so it ends the test here,
    // before a thread exists that would need joining.
    ASSERT_EQ(send(pair.writer, first.data(), first.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(first.size()));
    std::atomic<bool> reader_done{false};
    std::thread writer([&] {
        // Counts from 1 because the first piece went out with the header block; the eight pieces
        // together make up the declared 524288 bytes.
        for (int i = 1; i < kPieces && !reader_done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            send(pair.writer, kPiece.data(), kPiece.size(), MSG_NOSIGNAL);
        }
    });
    std::string request;
    EXPECT_EQ(readHttpRequest(pair.reader, request, limits), RequestReadStatus::kDispatchable);
    reader_done = true;
    writer.join();
}

// Compares what a client declares with what it sends. With 2000000000 declared and three bytes
// sent, the string's capacity must stay under 4 MiB; with 3 MiB declared and sent, the request
// must arrive in full.
TEST(ReadHttpRequest, DeclaredLengthIsReservedOnlyAsTheBodyArrives) {
    // A large declared length alone sets aside little; once the body outgrows that, the rest is
    // reserved in one step, so a body arriving in full is never moved while doubling.
    constexpr size_t kSmallReserveLimit = 4 * 1024 * 1024;
    constexpr size_t kBodyBytes = 3 * 1024 * 1024;
    struct Case {
        const char* name;
        std::string declared;
        size_t sent;
        RequestReadStatus status;
    };
    const std::vector<Case> cases = {
        {"gigabytes declared, three bytes sent", "2000000000", 3,
         RequestReadStatus::kBodyIncomplete},
        {"whole body sent", std::to_string(kBodyBytes), kBodyBytes,
         RequestReadStatus::kDispatchable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        std::atomic<bool> reader_done{false};
        std::thread writer([&] {
            const std::string head =
                "PUT /x HTTP/1.1\r\nContent-Length: " + c.declared + "\r\n\r\n";
            send(pair.writer, head.data(), head.size(), MSG_NOSIGNAL);
            const std::string body(c.sent, 'b');
            size_t at = 0;
            // A body of 3 MiB need not go out in a single send, so the loop continues from the
            // count already accepted. It stops on an error or once the reader is done.
            while (at < body.size() && !reader_done) {
                const ssize_t n =
                    send(pair.writer, body.data() + at, body.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += static_cast<size_t>(n);
            }
            // Ends the stream in both cases. For the body of three bytes this is what makes it
            // incomplete, with no need to wait for a time-out.
            shutdown(pair.writer, SHUT_WR);
        });
        std::string request;
        EXPECT_EQ(readHttpRequest(pair.reader, request), c.status);
        reader_done = true;
        writer.join();
        if (c.status == RequestReadStatus::kDispatchable) {
            // The search finds where the blank line's four bytes begin, so adding 4 gives the
            // length of the header block, and the body must account for everything after it.
            EXPECT_EQ(request.size(), request.find("\r\n\r\n") + 4 + kBodyBytes);
        } else {
            // Looks at the capacity because the size would show only the few bytes received, not
            // the room set aside for the declared length.
            EXPECT_LT(request.capacity(), kSmallReserveLimit);
        }
    }
}

// What the reader decides for a request that arrives whole and then ends.
RequestReadStatus statusOfWhole(const std::string& request) {
    // Uses the reader without a socket, so the verdict depends on the bytes alone and not on
    // timing. The single feed() hands over the request, and finish() then stands for the end of
    // the stream.
    RequestReader reader;
    reader.feed(request.data(), request.size());
    reader.finish();
    return reader.status();
}

// A valid line is a method, a target and HTTP/1.0 or HTTP/1.1, with exactly one space between
// them. Each case gets the same valid Host header and blank line, so only the request line can
// decide the status.
TEST(RequestReader, RequestLinesOtherThanMethodTargetVersionAreRefused) {
    struct Case {
        const char* name;
        std::string line;  // without its CRLF
        RequestReadStatus status;
    };
    constexpr auto kRefused = RequestReadStatus::kBadRequestLine;
    constexpr auto kTaken = RequestReadStatus::kDispatchable;
    // Shows what is at stake in a loose split: of "DELETE /api/v1/storage/default/victim x
    // HTTP/1.1", a parser that stopped after two words would act on the shorter path.
    const std::string kTarget = "/api/v1/storage/default/victim";
    // The NUL case carries the s suffix because a plain literal would end at the NUL when made
    // into a string. In the bare LF case, the first CRLF comes only after "Host: a", so all of
    // that counts as one request line.
    const Case cases[] = {
        {"HTTP/1.1", "DELETE " + kTarget + " HTTP/1.1", kTaken},
        {"HTTP/1.0", "GET " + kTarget + " HTTP/1.0", kTaken},
        {"query and UTF-8 bytes", "GET /a/\xC3\xA9?x=1&y=%20 HTTP/1.1", kTaken},
        {"a fourth word", "DELETE " + kTarget + " x HTTP/1.1", kRefused},
        {"a blank inside the target", "GET /api/v1/storage/default/a b HTTP/1.1", kRefused},
        {"tab inside the target", "DELETE " + kTarget + "\tother HTTP/1.1", kRefused},
        {"tab between the words", "DELETE\t" + kTarget + " HTTP/1.1", kRefused},
        {"vertical tab", "DELETE " + kTarget + "\v HTTP/1.1", kRefused},
        {"form feed", "DELETE " + kTarget + "\fx HTTP/1.1", kRefused},
        {"two spaces", "DELETE  " + kTarget + " HTTP/1.1", kRefused},
        {"space before the version twice", "DELETE " + kTarget + "  HTTP/1.1", kRefused},
        {"trailing space", "DELETE " + kTarget + " HTTP/1.1 ", kRefused},
        {"leading space", " DELETE " + kTarget + " HTTP/1.1", kRefused},
        {"no version", "DELETE " + kTarget, kRefused},
        {"one word", "GET", kRefused},
        {"empty line", "", kRefused},
        {"another version", "GET / HTTP/2.0", kRefused},
        {"version in lower case", "GET / http/1.1", kRefused},
        {"HTTP/0.9 line", "GET /", kRefused},
        {"method with a slash", "GE/T / HTTP/1.1", kRefused},
        {"NUL inside the target", "GET /a\0b HTTP/1.1"s, kRefused},
        {"DEL inside the target", "GET /a\x7F HTTP/1.1", kRefused},
        {"bare CR inside the target", "GET /a\rb HTTP/1.1", kRefused},
        {"bare LF ends no line", "GET / HTTP/1.1\nHost: a", kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusOfWhole(c.line + "\r\nHost: a\r\n\r\n"), c.status);
    }
}

// Body bytes that come in the same receive as the header block's end (a small document's body
// usually does) are taken as later ones are, into room made once at the declared size: never
// copied out of the text and in again, nor into room that doubled from the first receive's.
TEST(RequestReader, ABodyIsKeptOnceInRoomOfItsDeclaredSize) {
    const std::string head =
        "PUT /api/v1/outputs/t1 HTTP/1.1\r\nHost: a\r\nContent-Length: 10000\r\n\r\n";
    std::string whole = head;
    // The cycling letters make lost, repeated or swapped bytes show up in the comparison, which a
    // body of one repeated letter would hide. The loop stops at exactly the 10000 bytes the header
    // declares.
    for (int i = 0; whole.size() < head.size() + 10000; ++i) {
        whole += static_cast<char>('a' + i % 26);
    }
    // Offset of the CR that ends the last header line, the first of the four bytes CR LF CR LF.
    // The cuts at 1, 2 and 3 past it therefore fall between those bytes.
    const size_t blank_line = head.size() - 4;
    struct Case {
        const char* name;
        // Offsets into the whole request, in ascending order and none beyond its end, because the
        // length of each feed is an unsigned difference. An empty list means a single feed.
        std::vector<size_t> cuts;  // where the request is cut into receives
    };
    const Case cases[] = {
        {"in one receive", {}},
        {"in receives of the server's size", {kReceiveChunkBytes}},
        {"the header block alone, then the body", {head.size()}},
        {"cut inside the blank line, each way", {blank_line + 1}},
        {"cut after the blank line's second byte", {blank_line + 2}},
        {"cut after its third byte", {blank_line + 3}},
        {"the blank line byte by byte", {blank_line + 1, blank_line + 2, blank_line + 3}},
        {"cut just before the blank line", {blank_line}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestReader reader;
        size_t from = 0;
        // Feeds the stretch up to each cut; the call after the loop sends the remainder. For the
        // blank line byte by byte, that is everything through its first CR, then one byte, one
        // byte, and finally 10001 bytes: the last LF and the body.
        for (const size_t cut : c.cuts) {
            reader.feed(whole.data() + from, cut - from);
            from = cut;
        }
        reader.feed(whole.data() + from, whole.size() - from);
        // No finish() is called: the declared length alone tells the reader that the request is
        // complete.
        EXPECT_EQ(reader.status(), RequestReadStatus::kDispatchable);
        EXPECT_EQ(reader.request(), whole);
        // The capacity must equal the size exactly, so spare room left by growing in steps fails
        // the test even though the text is right.
        EXPECT_EQ(reader.request().capacity(), whole.size());
    }
}

TEST(RequestReader, BareLineBreaksAndNulInHeaderValuesAreMalformed) {
    struct Case {
        const char* name;
        std::string header;
        RequestReadStatus status;
    };
    constexpr auto kMalformed = RequestReadStatus::kMalformedHeader;
    // In the bare CR and bare LF cases, a parser that took either for a line end would see a
    // second header, X-Tenant-Id, that the sender hid inside a value. The case ending in a CR puts
    // two CRs before the LF, so one of them belongs to the value.
    const Case cases[] = {
        {"plain value", "X-Note: a b\tc", RequestReadStatus::kDispatchable},
        {"bare CR", "X-API-Key: k.1\rX-Tenant-Id: other", kMalformed},
        {"CR at the end of the value", "X-Note: a\r", kMalformed},
        {"bare LF", "X-Note: a\nX-Tenant-Id: other", kMalformed},
        {"NUL", "X-API-Key: k.1\0k.2"s, kMalformed},
        {"NUL at the end", "X-Note: a\0"s, kMalformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusOfWhole("GET / HTTP/1.1\r\n" + c.header + "\r\nHost: a\r\n\r\n"), c.status);
    }
}

TEST(HeaderValues, MatchesWholeNamesAtTheStartOfHeaderLines) {
    struct Case {
        const char* name;
        std::string block;
        std::vector<std::string> values;
    };
    // The lookup passes over the first line, so a block needs a request line before its headers.
    // The case without this prefix shows it: its X-Api-Key text stands on the first line and is
    // not found.
    const std::string kLine = "GET / HTTP/1.1\r\n";
    const Case cases[] = {
        {"as written", kLine + "X-Api-Key: k.1", {"k.1"}},
        {"any letter case", kLine + "x-api-KEY: k.1", {"k.1"}},
        {"no blank after the colon", kLine + "X-Api-Key:k.1", {"k.1"}},
        {"blanks and tabs around the value", kLine + "X-Api-Key: \t k.1 \t", {"k.1"}},
        {"empty value", kLine + "X-Api-Key:", {""}},
        {"a longer name is another header", kLine + "X-Api-Key-Id: k.1\r\nX-X-Api-Key: k.2", {}},
        {"a blank before the colon is no match", kLine + "X-Api-Key : k.1", {}},
        {"inside another value is no match", kLine + "Via: a\r\nX: X-Api-Key: k.1", {}},
        {"the request line is no header", "X-Api-Key: k.1\r\nHost: a", {}},
        {"every line, in order", kLine + "X-Api-Key: a\r\nHost: h\r\nX-API-KEY: b", {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(headerValues(c.block, "X-Api-Key"), c.values);
        // The one-pass lookup reads the same lines, beside another name it looks for.
        HeaderLookup found[] = {HeaderLookup("Host"), HeaderLookup("X-Api-Key")};
        // Fills both entries in one pass, and the last argument is the number of entries. Host is
        // there to show that two names in the same block do not disturb each other.
        findHeaders(c.block, found, 2);
        // The count tells an empty header from a missing one: "X-Api-Key:" gives 1 and no such
        // line gives 0, while first is empty in both. With several lines, first is the earliest
        // value.
        EXPECT_EQ(found[1].count, c.values.size());
        EXPECT_EQ(found[1].first, c.values.empty() ? "" : c.values.front());
        EXPECT_EQ(found[0].count, headerValues(c.block, "Host").size());
        EXPECT_EQ(found[0].first, headerValue(c.block, "Host"));
    }
}

// Keeps three answers apart: no header, a header that cannot be used, and a usable length. In
// every case here bytes is 0 unless the length is valid.
TEST(DeclaredContentLength, AcceptsOnlyDigitsThatAgree) {
    struct Case {
        std::string headers;
        bool present;
        bool valid;
        uint64_t bytes;
    };
    // Repeated lines may agree, as 4 and 4 do, but the list "5, 5" in one value is refused because
    // it is not all digits. Leading zeros are decimal, so 007 is 7. The long row of nines does not
    // fit in uint64_t and is refused, not wrapped. An empty value counts as present but invalid.
    const Case cases[] = {
        {"Content-Length: 12", true, true, 12},
        {"Content-Length:\t  7 \r\nHost: a", true, true, 7},
        {"content-length: 3", true, true, 3},
        {"Content-Length: 007", true, true, 7},
        {"Content-Length: 4\r\nContent-Length: 4", true, true, 4},
        {"Content-Length: 4\r\nContent-Length: 5", true, false, 0},
        {"Content-Length: 80x", true, false, 0},
        {"Content-Length: abc", true, false, 0},
        {"Content-Length: ", true, false, 0},
        {"Content-Length: +5", true, false, 0},
        {"Content-Length: -1", true, false, 0},
        {"Content-Length: 5, 5", true, false, 0},
        {"Content-Length: 99999999999999999999999", true, false, 0},
        {"X-Original-Content-Length: 4", false, false, 0},
        {"Host: a", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        const DeclaredLength length = declaredContentLength("POST / HTTP/1.1\r\n" + c.headers);
        EXPECT_EQ(length.present, c.present);
        EXPECT_EQ(length.valid, c.valid);
        EXPECT_EQ(length.bytes, c.bytes);
    }
}

}  // namespace
}  // namespace korvax::data
