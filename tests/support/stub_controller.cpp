#include "support/stub_controller.h"

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

namespace korvax::testing {
namespace {

constexpr int kStartTimeoutMs = 10000;  // python3 start-up and bind
constexpr long kControlTimeoutSeconds = 120;

size_t appendBody(char* data, size_t size, size_t nmemb, std::string* out) {
    out->append(data, size * nmemb);
    return size * nmemb;
}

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

std::string escapeQuery(const std::string& text) {
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size())), curl_free);
    return escaped ? escaped.get() : "";
}

}  // namespace

StubController::~StubController() {
    stop();
}

bool StubController::start() {
    int out[2];
    if (pipe(out) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::string python = "python3";
    std::string script = KQ_STUB_CONTROLLER_SCRIPT;
    char* argv[] = {python.data(), script.data(), nullptr};
    const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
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

bool StubController::control(const std::string& method, const std::string& target,
                             const std::string& body, std::string& reply) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        return false;
    }
    const std::string address = url() + target;
    curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    }
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kControlTimeoutSeconds);
    return curl_easy_perform(curl.get()) == CURLE_OK;
}

bool StubController::script(const std::string& path, const std::vector<StubReply>& replies) {
    nlohmann::json order{{"path", path}, {"responses", nlohmann::json::array()}};
    for (const auto& reply : replies) {
        order["responses"].push_back({{"status", reply.status}, {"body", reply.body}});
    }
    std::string answer;
    return control("POST", "/__stub/script", order.dump(), answer) && answer == "{}";
}

std::vector<RecordedRequest> StubController::requests() {
    std::string answer;
    control("GET", "/__stub/requests", "", answer);
    return toRequests(answer);
}

std::vector<RecordedRequest> StubController::waitForRequests(const std::string& path, size_t count,
                                                             std::chrono::milliseconds timeout) {
    std::string answer;
    control("GET",
            "/__stub/wait?path=" + escapeQuery(path) + "&count=" + std::to_string(count) +
                "&timeout_ms=" + std::to_string(timeout.count()),
            "", answer);
    return toRequests(answer);
}

}  // namespace korvax::testing
