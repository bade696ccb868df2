#include "kq_test/stub_controller.h"

#include "kq_test/http_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

namespace kq_test {
namespace {

constexpr int kStartTimeoutMs = 30000;  // python3 start-up and bind, on a busy machine

std::vector<RecordedRequest> toRequests(const std::string& text) {
    std::vector<RecordedRequest> requests;
    const auto list = nlohmann::json::parse(text, nullptr, false);
    if (!list.is_array()) {
        return requests;
    }
    for (const auto& entry : list) {
        requests.push_back({entry.value("method", ""), entry.value("path", ""),
                            entry.value("headers", nlohmann::json::object()),
                            entry.value("body", "")});
    }
    return requests;
}

// Percent-encodes everything but unreserved characters, for a query value.
std::string escapeQuery(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += kHex[c >> 4];
            escaped += kHex[c & 15];
        }
    }
    return escaped;
}

}  // namespace

StubController::~StubController() {
    stop();
}

bool StubController::start() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::string python = KQ_PYTHON3_PROGRAM;
    std::string script = KQ_STUB_CONTROLLER_SCRIPT;
    char* argv[] = {python.data(), script.data(), nullptr};
    const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        pid_ = -1;
        close(out[0]);
        error_ = std::string("cannot start python3: ") + std::strerror(spawned);
        return false;
    }
    // The server prints its port on the first line once it listens.
    std::string line;
    pollfd ready{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&ready, 1, kStartTimeoutMs) > 0) {
        char chunk[64];
        const ssize_t got = read(out[0], chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        line.append(chunk, static_cast<size_t>(got));
    }
    close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
        error_ = "stub controller did not report a port";
        stop();
        return false;
    }
    return true;
}

void StubController::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

std::string StubController::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

bool StubController::script(const std::string& path, const std::vector<StubReply>& replies) {
    nlohmann::json order{{"path", path}, {"responses", nlohmann::json::array()}};
    for (const auto& reply : replies) {
        order["responses"].push_back({{"status", reply.status}, {"body", reply.body}});
    }
    return httpRequest(port_, "POST", "/__stub/script", order.dump()).status == 200;
}

std::vector<RecordedRequest> StubController::requests() {
    return toRequests(httpGet(port_, "/__stub/requests").body);
}

std::vector<RecordedRequest> StubController::waitForRequests(const std::string& path, size_t count,
                                                             std::chrono::milliseconds timeout) {
    return toRequests(httpGet(port_, "/__stub/wait?path=" + escapeQuery(path) +
                                         "&count=" + std::to_string(count) +
                                         "&timeout_ms=" + std::to_string(timeout.count()))
                          .body);
}

}  // namespace kq_test
