#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kq_test {

// One HTTP response as received. `raw` holds every byte the server sent, so tests can compare
// responses byte for byte; the other fields are parsed from it.
struct HttpResponse {
    int status = 0;                                            // 0 when nothing parseable arrived
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;
    std::string raw;

    // Value of the first header named `name` (any letter case); empty when absent.
    std::string header(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Sends one request to 127.0.0.1:`port` and reads the answer until the server closes. A
// "Content-Length" header is added when `body` is not empty or the method is POST or PUT.
// Blocking; a connection that cannot be made gives status 0.
HttpResponse httpRequest(int port, const std::string& method, const std::string& path,
                         const std::string& body = "", const HeaderList& headers = {});

// How long a client waits by default for the server's next byte, in seconds. Generous: a
// sanitized daemon on a few busy cores can be silent for long before an answer that comes, and
// an answer that comes ends the wait at once.
constexpr int kReceiveTimeoutSeconds = 120;
// The wait for work that takes minutes on a busy machine under a sanitizer: documents of ten
// million values, or requests that wait for each other's turns.
constexpr int kPatientReceiveTimeoutSeconds = 600;

// As httpRequest, from the local address `source` (another loopback address, such as
// "127.0.0.2", is another client to the server; empty: the kernel's choice), waiting up to
// `receive_timeout_seconds` of silence for the answer.
HttpResponse httpRequestFrom(const std::string& source, int port, const std::string& method,
                             const std::string& path, const std::string& body = "",
                             const HeaderList& headers = {},
                             int receive_timeout_seconds = kReceiveTimeoutSeconds);

inline HttpResponse httpGet(int port, const std::string& path, const HeaderList& headers = {}) {
    return httpRequest(port, "GET", path, "", headers);
}

// Options for sendRaw.
struct RawSendOptions {
    // Half-close the sending side after the bytes, so the server sees the end of the request.
    bool close_write = false;
    // Give up waiting for the server's answer after this many seconds of silence (0: wait for
    // its close).
    int receive_timeout_seconds = kReceiveTimeoutSeconds;
    // The local address to connect from; empty: the kernel's choice.
    std::string source_address;
};

// Sends `bytes` exactly as given and returns what came back, parsed, until the server closed
// the connection (or the receive time-out passed). Status 0 when the server sent nothing.
HttpResponse sendRaw(int port, const std::string& bytes, const RawSendOptions& options = {});

// Parses a raw HTTP response.
HttpResponse parseHttpResponse(const std::string& raw);

// Reads from a connected socket until the peer closes it (or the read fails).
std::string receiveUntilClose(int fd);

// The exact bytes of a JSON answer of the daemon: the status line after "HTTP/1.1 " (such as
// "404 Not Found"), its three headers and `body`.
std::string jsonResponseBytes(const std::string& status_line, const std::string& body);

// Connects to 127.0.0.1:`port`; returns the socket or -1.
int connectLoopback(int port);
// Connects to 127.0.0.1:`port` from the local address `source` (see httpRequestFrom); returns
// the socket or -1.
int connectLoopbackFrom(int port, const std::string& source);

// The bytes sent on `fd`, a connection to 127.0.0.1:`port`, that the server has not read yet:
// those still in this end's send queue and those waiting in the server's receive queue of the
// connection. -1 when unknown.
long unreadByServer(int fd, int port);
// Waits until the server on `port` has read everything sent on `fd` (a sign it has handled what
// came, where no answer shows it; where its queue cannot be seen, until everything has left this
// end); false when it has not within a wait generous enough for a sanitized daemon on a busy
// machine.
bool awaitReadByServer(int fd, int port);
// The same for every one of `fds` (the kernel's table read once for all of them each time).
bool awaitAllReadByServer(const std::vector<int>& fds, int port);

}  // namespace kq_test
