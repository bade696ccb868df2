// The daemon's resident memory while it answers a PostgreSQL query whose result is far larger
// than one row: `SELECT repeat('x', 50000000) v FROM generate_series(1, 40)` (2 GB of rows of
// 50 MB) through POST /api/v1/data/query without a key, at the default request memory budget,
// on a private server. Prints the daemon's resident memory before, its peak while the answer
// is made and sent (VmHWM, reset before the request), the answer's status and size. The daemon
// binary is the build's, or the one named by the first argument (to compare two builds).

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "private_postgresql.h"

namespace {

constexpr const char* kQuery = "SELECT repeat('x', 50000000) v FROM generate_series(1, 40)";
constexpr size_t kReadBytes = 1024 * 1024;  // read from the answer at a time
constexpr size_t kHeadBytes = 64;           // of the answer kept, for its status line
constexpr int kQueryTimeoutMs = 600000;

// Sends `body` to `path` and reads the answer to its end, dropping it; returns its status line
// and fills `answered` with its size in bytes.
std::string postDropping(int port, const std::string& path, const std::string& body,
                         uint64_t* answered) {
    const int fd = kq_test::connectLoopback(port);
    if (fd < 0) {
        return "cannot connect";
    }
    const std::string request = "POST " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t at = 0; at < request.size();) {
        const ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return "cannot send";
        }
        at += static_cast<size_t>(n);
    }
    std::string head;
    std::vector<char> piece(kReadBytes);
    *answered = 0;
    for (;;) {
        const ssize_t n = recv(fd, piece.data(), piece.size(), 0);
        if (n <= 0) {
            break;
        }
        if (head.size() < kHeadBytes) {
            head.append(piece.data(), std::min(static_cast<size_t>(n), kHeadBytes - head.size()));
        }
        *answered += static_cast<uint64_t>(n);
    }
    close(fd);
    return head.substr(0, head.find("\r\n"));
}

}  // namespace

int main(int argc, char** argv) {
    auto server = startPrivatePostgresql();
    if (!server) {
        return 1;
    }
    const nlohmann::json source = postgresqlSourceJson("pg", *server, server->database(), 1);
    kq_test::DaemonProcess daemon({"--add-source", source.dump()});
    if (argc > 1) {
        daemon.setBinary(argv[1]);
    }
    if (!daemon.start()) {
        std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.output().c_str());
        return 1;
    }
    const long idle_kib = kq_test::residentKiB(daemon.pid());
    // "5" resets VmHWM to the present size: the peak is the request's.
    std::ofstream("/proc/" + std::to_string(daemon.pid()) + "/clear_refs") << "5";
    const auto started = std::chrono::steady_clock::now();
    uint64_t answered = 0;
    const std::string status = postDropping(
        daemon.port(), "/api/v1/data/query",
        nlohmann::json{{"source_id", "pg"}, {"sql", kQuery}, {"timeout_ms", kQueryTimeoutMs}}
            .dump(),
        &answered);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long peak_kib = kq_test::peakResidentKiB(daemon.pid());
    const long after_kib = kq_test::residentKiB(daemon.pid());
    std::printf("%s\n%s: %llu bytes answered in %.1f s\n", kQuery, status.c_str(),
                static_cast<unsigned long long>(answered), seconds);
    std::printf("resident MiB: idle %.0f, peak %.0f, after %.0f\n", idle_kib / 1024.0,
                peak_kib / 1024.0, after_kib / 1024.0);
    daemon.stop();
    return 0;
}
