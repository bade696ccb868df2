#pragma once

// A real S3-compatible server (the npm package s3rver, installed into the build tree) on
// 127.0.0.1, a free port and a fresh temporary directory, for the S3 backend's tests.

#include <string>

#include "child_process.h"

namespace korvax::test {

class S3rverServer {
  public:
    // The server knows exactly one account; any other access key is refused. It does not
    // verify Version 4 signatures, so the secret is arbitrary.
    static constexpr const char* kAccessKey = "S3RVER";
    static constexpr const char* kSecretKey = "S3RVER";

    S3rverServer() = default;
    S3rverServer(const S3rverServer&) = delete;
    S3rverServer& operator=(const S3rverServer&) = delete;
    ~S3rverServer();

    // Starts the server with one empty bucket and waits until it listens. False with *error set
    // when it does not come up.
    bool start(const std::string& bucket, std::string* error);

    // Stops the server and removes its directory; safe to call twice.
    void stop();

    // "http://127.0.0.1:<port>".
    std::string endpoint() const { return endpoint_; }
    int port() const { return port_; }

  private:
    ChildProcess process_;
    std::string directory_;
    std::string endpoint_;
    int port_ = 0;
};

}  // namespace korvax::test
