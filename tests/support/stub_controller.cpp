/*
 * Runs a Python server script as a child process and drives it over HTTP. startScript() forks the
 * child, reads the ports from its first output line and keeps the pid; script(), requests() and
 * waitForRequests() then talk to that port, so they need a successful start first. stop() ends and
 * reaps the child, and the destructor calls it.
 */
#include "kq_test/stub_controller.h"

#include "child_process.h"
#include "kq_test/http_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kq_test {
namespace {

// How much longer than the stand-in's own wait the client waits for its answer: the stand-in
// answers when its wait ends, and that answer (the requests that came) must still be read.
constexpr int kWaitAnswerMarginSeconds = 30;

// Text that is not a JSON array, such as the empty body of a failed call, gives an empty list
// instead of an exception, so callers cannot tell it from "no requests came".
std::vector<RecordedRequest> toRequests(const std::string& text) {
    std::vector<RecordedRequest> requests;
    const auto list = nlohmann::json::parse(text, nullptr, false);
    if (!list.is_array()) {
        return requests;
    }
    for (const auto& entry : list) {
        RecordedRequest request{entry.value("method", ""),
                                entry.value("path", ""),
                                entry.value("headers", nlohmann::json::object()),
                                entry.value("body", ""),
                                {},
                                false};
        // Name and value pairs in a list keep their order and repeated names, which a JSON object
        // keyed by name does not.
        for (const auto& line : entry.value("header_lines", nlohmann::json::array())) {
            request.header_lines.emplace_back(line.at(0).get<std::string>(),
                                              line.at(1).get<std::string>());
        }
        request.tls = entry.value("tls", false);
        requests.push_back(std::move(request));
    }
    return requests;
}

// Percent-encodes everything but unreserved characters, for a query value.
std::string escapeQuery(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    // The byte must be unsigned: isalnum is undefined for negative values, and the shift below has
    // to give an index from 0 to 15.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            // High four bits first: '/' is 47, so 47 >> 4 is 2 and 47 & 15 is 15, which gives
            // "%2F".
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

bool StubController::start(const std::string& tls_cert, const std::string& tls_key) {
    std::vector<std::string> args;
    // Without a certificate the script gets no arguments, even when a key was passed.
    if (!tls_cert.empty()) {
        args = {"--tls-cert", tls_cert, "--tls-key", tls_key};
    }
    return startScript(KQ_STUB_CONTROLLER_SCRIPT, args);
}

bool StubController::startScript(const std::string& script_path,
                                 const std::vector<std::string>& args) {
    int out[2];
    // Close-on-exec drops both pipe ends in the started program; the copy that dup2 puts on
    // standard output does not carry the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> words{KQ_PYTHON3_PROGRAM, script_path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into `words`, which must not change from here until execv. The array is
    // built before the fork so that the child need not allocate memory.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // Read before the fork: a child asking for its parent's pid later could get another process's
    // if this one had already died.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        korvax::test::endWithParent(parent);
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which then sees the output end without a port.
        _exit(127);
    }
    // Saved at once, because the close below may overwrite errno.
    const int spawn_error = errno;
    // While the parent held its own write end, the read below would never see end of file from a
    // child that died.
    close(out[1]);
    if (pid_ < 0) {
        pid_ = -1;
        close(out[0]);
        error_ = std::string("cannot start python3: ") + std::strerror(spawn_error);
        return false;
    }
    // The server prints its port on the first line once it listens; that may take any time on
    // a busy machine, and a server that fails closes its output.
    std::string line;
    pollfd ready{out[0], POLLIN, 0};
    // The line may come in pieces, so chunks are joined until a newline arrives; end of output or
    // a read error leaves the loop with what came so far.
    while (line.find('\n') == std::string::npos && (poll(&ready, 1, -1) > 0 || errno == EINTR)) {
        char chunk[64];
        const ssize_t got = read(out[0], chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        line.append(chunk, static_cast<size_t>(got));
    }
    close(out[0]);
    // "40001 40002" gives port 40001 and TLS port 40002; "40001" alone leaves the TLS port 0. An
    // empty line gives port 0, which counts as a failed start.
    port_ = std::atoi(line.c_str());
    const auto blank = line.find(' ');
    tls_port_ = blank == std::string::npos ? 0 : std::atoi(line.c_str() + blank + 1);
    if (port_ <= 0) {
        error_ = "stand-in server did not report a port";
        stop();
        return false;
    }
    return true;
}

void StubController::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        // Makes a second stop() do nothing, so a pid the system has since reused is not signalled.
        pid_ = -1;
    }
}

std::string StubController::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

bool StubController::script(const std::string& path, const std::vector<StubReply>& replies) {
    nlohmann::json order{{"path", path}, {"responses", nlohmann::json::array()}};
    for (const auto& reply : replies) {
        order["responses"].push_back({{"status", reply.status},
                                      {"body", reply.body},
                                      {"headers", reply.headers},
                                      {"delay_ms", reply.delay_ms},
                                      {"repeat", reply.repeat},
                                      {"announce_length", reply.announce_length},
                                      {"echo", reply.echo}});
    }
    return httpRequest(port_, "POST", "/__stub/script", order.dump()).status == 200;
}

std::vector<RecordedRequest> StubController::requests() {
    return toRequests(httpGet(port_, "/__stub/requests").body);
}

std::vector<RecordedRequest> StubController::waitForRequests(const std::string& path, size_t count,
                                                             std::chrono::milliseconds timeout) {
    RawSendOptions options;
    // Rounded up so a part of a second is not lost: 1500 ms becomes 2 s, plus the margin 32 s.
    options.receive_timeout_seconds =
        static_cast<int>(std::chrono::ceil<std::chrono::seconds>(timeout).count()) +
        kWaitAnswerMarginSeconds;
    // The path is escaped because a '&' or '#' in it would otherwise cut the query value short.
    const std::string target = "/__stub/wait?path=" + escapeQuery(path) +
                               "&count=" + std::to_string(count) +
                               "&timeout_ms=" + std::to_string(timeout.count());
    return toRequests(
        sendRaw(port_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", options).body);
}

}  // namespace kq_test
