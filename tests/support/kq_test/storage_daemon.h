#pragma once

// A daemon started from a configuration file with file storage and agent storage on, and the
// JSON requests the end-to-end tests of request bodies and request memory send it.

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/daemon_folders.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

namespace kq_test {

// Starts `daemon` with storage and agent storage on, vector storage off, and the configuration
// keys of `extra` over those.
inline void startStorageDaemon(DaemonProcess& daemon,
                               const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json config = daemonFolders(daemon);
    config.update({{"bind_address", "127.0.0.1"},
                   {"port", daemon.port()},
                   {"storage_enabled", true},
                   {"data_dir", daemon.dataDir()},
                   {"agent_storage_enabled", true},
                   {"vector_enabled", false}});
    config.update(extra);
    const std::string path = daemon.rootDir() + "/config.json";
    std::ofstream(path) << config.dump();
    daemon.setExactArgs({"--config", path});
    ASSERT_TRUE(daemon.start()) << daemon.output();
}

// `method` `path` with `body` sent as application/json.
inline HttpResponse callJson(const DaemonProcess& daemon, const std::string& method,
                             const std::string& path, const std::string& body = "") {
    return httpRequest(daemon.port(), method, path, body, {{"Content-Type", "application/json"}});
}

// As callJson, waiting up to ten minutes for the answer: a daemon on a busy machine takes minutes
// over a document of ten million values. `headers` are sent besides.
inline HttpResponse callPatiently(const DaemonProcess& daemon, const std::string& method,
                                  const std::string& path, const std::string& body,
                                  const HeaderList& headers = {}) {
    RawSendOptions options;
    options.receive_timeout_seconds = kPatientReceiveTimeoutSeconds;
    std::string head = method + " " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                       "application/json\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : headers) {
        head += name + ": " + value + "\r\n";
    }
    return sendRaw(daemon.port(), head + "\r\n" + body, options);
}

}  // namespace kq_test
