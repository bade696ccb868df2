/*
 * A small blocking HTTP client over raw loopback sockets, with a way to tell when a server has
 * read what was sent to it. httpRequest and httpRequestFrom build the request text, sendRaw
 * connects, sends it and reads until the connection closes, and parseHttpResponse splits the bytes
 * received. The awaiting functions instead add up the bytes left in the client's send queue and in
 * the server's receive queue, the latter taken from the kernel's TCP table. They work on
 * descriptors the caller opened with connectLoopback or connectLoopbackFrom and still owns.
 */
#include "kq_test/http_client.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kq_test {
namespace {

// The limit on one awaitAllReadByServer call, shared by all its descriptors.
constexpr std::chrono::seconds kServerReadWait{60};

std::string lower(std::string text) {
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char above 0x7F can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool sendAllBytes(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
        // turns a closed peer into an error return; otherwise SIGPIPE would end the test process.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string receiveUntilClose(int fd) {
    std::string raw;
    char buffer[65536];
    while (true) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the peer's orderly close, a negative value an error or an expired receive
        // timeout. Both end the reading and keep what has arrived; the descriptor stays open for
        // the caller.
        if (n <= 0)
            break;
        raw.append(buffer, static_cast<size_t>(n));
    }
    return raw;
}

std::string jsonResponseBytes(const std::string& status_line, const std::string& body) {
    // Content-Length counts bytes, which is what size() gives for UTF-8 text too. The status line
    // is passed without the version, as "200 OK".
    return "HTTP/1.1 " + status_line +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Names compare without regard to case and the first match wins. A missing header and one with an
// empty value look the same here.
std::string HttpResponse::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted)
            return value;
    }
    return "";
}

int connectLoopback(int port) {
    return connectLoopbackFrom(port, "");
}

int connectLoopbackFrom(int port, const std::string& source) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (!source.empty()) {
        // The port stays zero, so the kernel picks a free one and the source address alone is
        // fixed.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

// Bytes still in the send queue of `fd` (not yet taken by the peer's end); -1 when unknown.
long unsentBytes(int fd) {
    int unsent = 0;
    return ioctl(fd, SIOCOUTQ, &unsent) == 0 ? unsent : -1;
}

}  // namespace

namespace {

// The local end of `fd` as the kernel's table writes it ("0100007F:9C40": the address as the
// host reads its bytes, the port, in hexadecimal); empty when unknown.
std::string localEnd(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return std::string();
    }
    char text[32];
    // The address goes in without byte swapping because the table prints it that way, while the
    // port is swapped to host order: 40000 becomes 9C40. The text must match the table exactly,
    // since it serves as the lookup key.
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(local.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(local.sin_port)));
    return text;
}

// The receive queues of the server's ends of the connections to `port`, by the client's end:
// one reading of the kernel's table, whatever the number of connections asked about.
std::unordered_map<std::string, long> serverReceiveQueues(int port) {
    std::unordered_map<std::string, long> queues;
    // Lines read "sl local_address rem_address st tx_queue:rx_queue ...", addresses and queues
    // in hexadecimal; the server's end has our end as its remote one.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    const auto portOf = [](const std::string& address) {
        const size_t colon = address.find(':');
        return colon == std::string::npos ? -1L
                                          : std::strtol(address.c_str() + colon + 1, nullptr, 16);
    };
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, own, remote, state, received;
        fields >> slot >> own >> remote >> state >> received;
        const size_t colon = received.find(':');
        // Keeps the rows whose own port is the server's. A queue field of "00000000:0000001A"
        // gives 26 unread bytes. The listening socket matches too, but its remote end is all zeros
        // and so equals no connected client's key.
        if (portOf(own) == port && colon != std::string::npos) {
            queues[remote] = std::strtol(received.c_str() + colon + 1, nullptr, 16);
        }
    }
    return queues;
}

// unreadByServer from a reading of the server's queues.
long unreadIn(const std::unordered_map<std::string, long>& queues, int fd) {
    // Sent bytes can wait in two places: 300 still in our queue and 200 in the server's make 500.
    // Zero means the server program has taken them all, and -1 that one of the two could not be
    // seen.
    const long unsent = unsentBytes(fd);
    const auto queue = queues.find(localEnd(fd));
    return unsent < 0 || queue == queues.end() ? -1 : unsent + queue->second;
}

}  // namespace

long unreadByServer(int fd, int port) {
    return unreadIn(serverReceiveQueues(port), fd);
}

bool awaitReadByServer(int fd, int port) {
    return awaitAllReadByServer({fd}, port);
}

bool awaitAllReadByServer(const std::vector<int>& fds, int port) {
    const auto give_up = std::chrono::steady_clock::now() + kServerReadWait;
    // A working copy, from which a descriptor is dropped once its bytes have been read; it is not
    // looked at again. An empty list succeeds on the first round.
    std::vector<int> waiting = fds;
    while (true) {
        // One reading of the table serves the whole round, so the cost of parsing it does not grow
        // with the number of descriptors waiting.
        const std::unordered_map<std::string, long> queues = serverReceiveQueues(port);
        std::vector<int> unread;
        for (const int fd : waiting) {
            const long bytes = unreadIn(queues, fd);
            // Where the server's queue cannot be seen (no /proc/net/tcp), that everything has
            // left this end is the most that can be known.
            if (bytes != 0 && (bytes >= 0 || unsentBytes(fd) != 0)) {
                unread.push_back(fd);
            }
        }
        waiting.swap(unread);
        if (waiting.empty()) {
            return true;
        }
        // Checked after a look, so the queues are examined at least once however late the call is.
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

HttpResponse parseHttpResponse(const std::string& raw) {
    HttpResponse response;
    response.raw = raw;
    const size_t header_end = raw.find("\r\n\r\n");
    // Without a blank line header_end is npos, so the whole input counts as the head and the body
    // stays empty. The body is kept as received: neither Content-Length nor chunked coding is
    // applied to it.
    const std::string head = raw.substr(0, header_end);
    if (header_end != std::string::npos) {
        response.body = raw.substr(header_end + 4);
    }
    size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    const size_t space = status_line.find(' ');
    if (status_line.rfind("HTTP/", 0) == 0 && space != std::string::npos) {
        // atoi stops at the next blank, so "HTTP/1.1 404 Not Found" gives 404. Input that does not
        // begin as HTTP keeps the default status.
        response.status = std::atoi(status_line.c_str() + space + 1);
    }
    // line_end is the line break before the header about to be read, and the search for the next
    // one moves it on. The last header has no break after it, which makes line_end npos and ends
    // the loop.
    while (line_end != std::string::npos) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        // For a value of nothing but blanks the search gives npos, and erase then clears it all.
        value.erase(0, value.find_first_not_of(' '));
        response.headers.emplace_back(line.substr(0, colon), value);
    }
    return response;
}

HttpResponse sendRaw(int port, const std::string& bytes, const RawSendOptions& options) {
    int fd = connectLoopbackFrom(port, options.source_address);
    // A failed connection gives a default response, so callers notice it by its status.
    if (fd < 0)
        return {};
    if (options.receive_timeout_seconds > 0) {
        timeval timeout{};
        // The timeout applies to a single recv, so a server that keeps sending can hold the call
        // longer than this.
        timeout.tv_sec = options.receive_timeout_seconds;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    sendAllBytes(fd, bytes);
    if (options.close_write) {
        // Closes the sending half alone: the server sees the end of the input and can still
        // answer.
        shutdown(fd, SHUT_WR);
    }
    std::string raw = receiveUntilClose(fd);
    close(fd);
    return parseHttpResponse(raw);
}

HttpResponse httpRequest(int port, const std::string& method, const std::string& path,
                         const std::string& body, const HeaderList& headers) {
    return httpRequestFrom("", port, method, path, body, headers);
}

HttpResponse httpRequestFrom(const std::string& source, int port, const std::string& method,
                             const std::string& path, const std::string& body,
                             const HeaderList& headers, int receive_timeout_seconds) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    // POST and PUT state a length even for an empty body, so the server reads "Content-Length: 0"
    // instead of having to guess. The caller's headers are sent as given, so a length among them
    // would appear twice.
    if (!body.empty() || method == "POST" || method == "PUT") {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    RawSendOptions options;
    options.source_address = source;
    options.receive_timeout_seconds = receive_timeout_seconds;
    // No Connection header is added, so the response is complete when the server closes the
    // connection or the receive timeout runs out.
    return sendRaw(port, request, options);
}

}  // namespace kq_test
