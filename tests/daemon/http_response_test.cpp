/*
 * Checks the raw HTTP bytes that sendResponse and sendError put on a socket. Each test passes a
 * lambda to captured, which hands it one end of a local socket pair and returns what arrives at
 * the other, so headers and body can be checked byte for byte without a running server.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/data_daemon.h"

namespace korvax::data {
namespace {

// Everything `write` sends on one end of a socket pair, read from the other after closing.
template <typename Write>
std::string captured(Write write) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The lambda runs to its end before anything is read, so a response has to fit in the socket's
    // buffer or its write would block.
    write(fds[0]);
    // Closing this end makes read return 0 once the bytes are drained; left open, the loop below
    // would wait forever.
    close(fds[0]);
    std::string bytes;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fds[1], buffer, sizeof(buffer))) > 0) {
        bytes.append(buffer, static_cast<size_t>(n));
    }
    close(fds[1]);
    return bytes;
}

TEST(SendResponse, WritesTheExactHeaderBlockWithTheReasonPhraseOfEachCode) {
    struct Case {
        int code;
        const char* reason;
    };
    const Case cases[] = {{200, "OK"},
                          {201, "Created"},
                          {400, "Bad Request"},
                          {404, "Not Found"},
                          {405, "Method Not Allowed"},
                          {500, "Internal Server Error"},
                          {401, "Unauthorized"},
                          {403, "Forbidden"},
                          {409, "Conflict"},
                          {413, "Content Too Large"},
                          {422, "Unprocessable Content"},
                          {429, "Too Many Requests"},
                          {431, "Request Header Fields Too Large"},
                          {502, "Bad Gateway"},
                          {503, "Service Unavailable"},
                          {504, "Gateway Timeout"},
                          {507, "Insufficient Storage"},
                          {599, "Unknown"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string bytes =
            captured([&c](int fd) { ZaveVozava::sendResponse(fd, c.code, "<p>", "text/html"); });
        EXPECT_EQ(bytes, "HTTP/1.1 " + std::to_string(c.code) + " " + c.reason +
                             "\r\nContent-Type: text/html\r\nContent-Length: 3\r\n"
                             "Connection: close\r\n\r\n<p>");
    }
}

TEST(SendResponse, BinaryBodyGoesOutWholeWithItsByteLength) {
    // The explicit length 4 keeps the bytes from the embedded NUL on; built from the literal
    // alone, the string would end after "a".
    const std::string body("a\0b\xff", 4);
    const std::string bytes = captured(
        [&body](int fd) { ZaveVozava::sendResponse(fd, 200, body, "application/octet-stream"); });
    EXPECT_NE(bytes.find("Content-Length: 4\r\n"), std::string::npos);
    EXPECT_EQ(bytes.substr(bytes.size() - 4), body);
}

TEST(SendError, WritesACompactErrorDocumentAndRefusesTextThatIsNotUtf8) {
    // The length 21 is 9 bytes for brace, key and colon, 11 for the quoted message and 1 for the
    // closing brace.
    EXPECT_EQ(captured([](int fd) { ZaveVozava::sendError(fd, 404, "Not found"); }),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
              "Connection: close\r\n\r\n{\"error\":\"Not found\"}");
    // The byte 0xff never occurs in UTF-8, and nlohmann's dump by default throws type_error on
    // such a string.
    EXPECT_THROW(captured([](int fd) { ZaveVozava::sendError(fd, 400, "bad \xff"); }),
                 nlohmann::json::type_error);
}

}  // namespace
}  // namespace korvax::data
