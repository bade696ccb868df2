#pragma once

// A stand-in cluster controller for tests: a small python3 HTTP server on
// 127.0.0.1 (tests/support/stub_controller.py) that records every request and
// answers from a script the test changes while it runs. Started by the
// constructor's caller through start(), stopped by the destructor.

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kq_test {

struct StubReply {
    long status = 200;
    std::string body = "{}";  // sent as is: need not be JSON
    // Extra header lines in order (a Content-Type here replaces the default JSON one).
    std::vector<std::pair<std::string, std::string>> headers = {};
    int delay_ms = 0;  // wait before answering
    // The body is sent this many times over (large replies without a large script).
    int repeat = 1;
    // Content-Length announced; without it the body ends when the connection closes.
    bool announce_length = true;
    // The body quotes the request, as many servers do: "{{target}}" stands for the request
    // target as received, "{{header:NAME}}" for the value of header NAME ("" when absent).
    bool echo = false;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    nlohmann::json headers;  // object: header name to value
    std::string body;
    std::vector<std::pair<std::string, std::string>> header_lines;  // as received, in order
    bool tls = false;                                               // came over HTTPS
};

class StubController {
  public:
    StubController() = default;
    ~StubController();
    StubController(const StubController&) = delete;
    StubController& operator=(const StubController&) = delete;

    // Starts the server; false (with the reason in error()) when it does not come up. With a
    // certificate and key (PEM files) it also answers over HTTPS on tlsPort().
    bool start(const std::string& tls_cert = "", const std::string& tls_key = "");
    // Starts another python3 stand-in that speaks the same control protocol (`script`, given
    // `args`) in place of the controller, e.g. the stand-in embedding server.
    bool startScript(const std::string& script, const std::vector<std::string>& args);
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    int tlsPort() const { return tls_port_; }
    // "http://127.0.0.1:<port>", no trailing slash.
    std::string url() const;

    // Requests for exactly `path` get `replies` in turn, the last one repeating;
    // an empty list restores the default answer (200, {}).
    bool script(const std::string& path, const std::vector<StubReply>& replies);
    // Every request so far, in arrival order.
    std::vector<RecordedRequest> requests();
    // Waits until `count` requests for `path` have arrived and returns them; on
    // time-out returns those that came (fewer than `count`).
    std::vector<RecordedRequest> waitForRequests(
        const std::string& path, size_t count,
        std::chrono::milliseconds timeout = std::chrono::seconds(60));

    pid_t pid() const { return pid_; }

    // Stops the server (also done by the destructor).
    void stop();

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    int tls_port_ = 0;
    std::string error_;
};

}  // namespace kq_test
