#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "daemon/http_request.h"

namespace korvax::data {
namespace {

// A connected pair of stream sockets: the test writes on `writer`, the code under test reads
// from `reader`.
struct SocketPair {
    int writer = -1;
    int reader = -1;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            writer = fds[0];
            reader = fds[1];
        }
    }
    ~SocketPair() {
        close(writer);
        close(reader);
    }
};

// Sends each piece only after the reader has taken everything sent before, so the pieces
// reach the reader as separate receives; optionally half-closes afterwards.
std::thread feedInPieces(const SocketPair& pair, std::vector<std::string> pieces,
                         bool close_write) {
    return std::thread([&pair, pieces = std::move(pieces), close_write] {
        for (const std::string& piece : pieces) {
            send(pair.writer, piece.data(), piece.size(), MSG_NOSIGNAL);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int pending = 1;
            while (std::chrono::steady_clock::now() < give_up &&
                   ioctl(pair.reader, FIONREAD, &pending) == 0 && pending > 0) {
                std::this_thread::yield();
            }
        }
        if (close_write) {
            shutdown(pair.writer, SHUT_WR);
        }
    });
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& piece : pieces)
        all += piece;
    return all;
}

TEST(ReadHttpRequest, StopsAtTheRightPointForEveryWayARequestArrives) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool close_write;
        RequestReadStatus status;
    };
    const std::string kPost = "POST /x HTTP/1.1\r\n";
    const Case cases[] = {
        {"no length: complete at the blank line, trailing bytes kept",
         {"GET /health HTTP/1.1\r\nHost: a\r\n\r\nextra"},
         false,
         RequestReadStatus::kDispatchable},
        {"body split across receives",
         {kPost + "Content-Length: 10\r\n\r\n01234", "56789"},
         false,
         RequestReadStatus::kDispatchable},
        {"blank line split across receives",
         {kPost + "Content-Length: 3\r\n\r", "\nabc"},
         false,
         RequestReadStatus::kDispatchable},
        {"lower-case content-length honoured",
         {kPost + "content-length: 5\r\n\r\nab", "cde"},
         false,
         RequestReadStatus::kDispatchable},
        {"capitals are no length: complete at the blank line",
         {kPost + "CONTENT-LENGTH: 5\r\n\r\nab"},
         false,
         RequestReadStatus::kDispatchable},
        {"length 0 complete at the blank line",
         {kPost + "Content-Length: 0\r\n\r\n"},
         false,
         RequestReadStatus::kDispatchable},
        {"length without digits is no length",
         {kPost + "Content-Length: abc\r\n\r\nxy"},
         false,
         RequestReadStatus::kDispatchable},
        {"bytes beyond the length stay",
         {kPost + "Content-Length: 2\r\n\r\nabcd"},
         false,
         RequestReadStatus::kDispatchable},
        {"NUL bytes arrive whole",
         {kPost + "Content-Length: 3\r\n\r\n" + std::string("a\0b", 3)},
         false,
         RequestReadStatus::kDispatchable},
        {"peer closes mid-body: never dispatched",
         {kPost + "Content-Length: 10\r\n\r\nabc"},
         true,
         RequestReadStatus::kBodyIncomplete},
        {"length -1 reads until close, then incomplete",
         {kPost + "Content-Length: -1\r\n\r\nab"},
         true,
         RequestReadStatus::kBodyIncomplete},
        {"header block never finished: never dispatched",
         {"GET /health HTTP/1.1\r\nHo"},
         true,
         RequestReadStatus::kHeaderIncomplete},
        {"request line cut off: never dispatched",
         {"DELETE /api/v1/storage/t1/"},
         true,
         RequestReadStatus::kHeaderIncomplete},
        {"nothing sent", {}, true, RequestReadStatus::kNothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        ASSERT_GE(pair.reader, 0);
        std::thread writer = feedInPieces(pair, c.pieces, c.close_write);
        std::string request;
        RequestReadStatus status = readHttpRequest(pair.reader, request);
        writer.join();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(request, joined(c.pieces));
    }
}

TEST(DeclaredContentLength, ReadsTheValueTheWayStrtoulDoes) {
    struct Case {
        std::string header_block;
        std::optional<uint64_t> expected;
    };
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 12", 12},
        {"POST / HTTP/1.1\r\nContent-Length:\t  7\r\nHost: a", 7},
        {"POST / HTTP/1.1\r\ncontent-length: 3", 3},
        {"POST / HTTP/1.1\r\nContent-Length: 80x", 80},
        {"POST / HTTP/1.1\r\nContent-Length: abc", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: ", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: -1", ULONG_MAX},
        {"POST / HTTP/1.1\r\nHost: a", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header_block);
        EXPECT_EQ(declaredContentLength(c.header_block), c.expected);
    }
}

}  // namespace
}  // namespace korvax::data
