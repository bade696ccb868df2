/*
 * Turns a caller-owned daemon's folders and port into a JSON configuration file under its root
 * folder, then launches the process on that file.
 */
#pragma once

// Starts the benchmarks' daemon: vector storage only, its folder at `vectors`, embeddings of
// `dimension` values.

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kq_test/daemon_folders.h"
#include "kq_test/daemon_process.h"

inline bool startVectorDaemon(kq_test::DaemonProcess& daemon, const std::string& vectors,
                              int dimension) {
    nlohmann::json config = kq_test::daemonFolders(daemon);
    // Keys given here replace those of the same name from daemonFolders; its other keys stay.
    config.update({{"bind_address", "127.0.0.1"},
                   {"port", daemon.port()},
                   {"storage_enabled", false},
                   {"data_dir", daemon.dataDir()},
                   {"vector_path", vectors},
                   {"embedding_dimension", dimension}});
    const std::string config_path = daemon.rootDir() + "/config.json";
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before start() launches the daemon.
    std::ofstream(config_path) << config.dump();
    daemon.setExactArgs({"--config", config_path});
    if (!daemon.start()) {
        std::fprintf(stderr, "daemon did not start\n%s\n", daemon.output().c_str());
        return false;
    }
    return true;
}
