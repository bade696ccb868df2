#include "s3rver_server.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <vector>

#ifndef KQ_S3RVER_SCRIPT
#error "KQ_S3RVER_SCRIPT must name the installed s3rver entry script"
#endif

namespace korvax::test {

namespace {

// Node needs a moment to load the server's modules on a slow machine.
constexpr char kListeningPrefix[] = "S3rver listening on 127.0.0.1:";

}  // namespace

S3rverServer::~S3rverServer() {
    stop();
}

bool S3rverServer::start(const std::string& bucket, std::string* error) {
    std::string templ = (std::filesystem::temp_directory_path() / "kq-s3rver-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
        *error = "cannot create a temporary directory";
        return false;
    }
    directory_ = templ;
    // Port 0: the server binds a free port itself and reports it, so no other process can take
    // the port between choosing and binding it. The server seals its listing continuation tokens
    // with DES, which Node.js on OpenSSL 3 offers only from the legacy provider.
    const std::vector<std::string> argv = {KQ_NODE_PROGRAM,
                                           "--openssl-legacy-provider",
                                           KQ_S3RVER_SCRIPT,
                                           "--silent",
                                           "--address",
                                           "127.0.0.1",
                                           "--port",
                                           "0",
                                           "--directory",
                                           directory_,
                                           "--configure-bucket",
                                           bucket};
    if (!process_.start(argv, error)) {
        return false;
    }
    // Its start-up line, however long a busy machine makes it take: a server that fails ends
    // its output.
    std::string line;
    while (process_.readLine(&line)) {
        if (line.rfind(kListeningPrefix, 0) == 0) {
            port_ = std::stoi(line.substr(sizeof(kListeningPrefix) - 1));
            endpoint_ = "http://127.0.0.1:" + std::to_string(port_);
            return true;
        }
    }
    *error = "s3rver did not report its port";
    stop();
    return false;
}

void S3rverServer::stop() {
    process_.stop();
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        directory_.clear();
    }
}

}  // namespace korvax::test
