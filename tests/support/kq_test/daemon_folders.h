#pragma once

// The daemon's own paths inside a DaemonProcess's temporary folder, as configuration keys, for a
// test that starts the daemon with a configuration file of its own: that file replaces the
// fixture's folder configuration, so it names the same folders, and the daemon never falls back
// to its built-in paths under /var/lib and /etc.

#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"

namespace kq_test {

// "storage_path", "vector_path" and "ganesha_config_path" of `daemon`, as its folder
// configuration file holds them; a test's own keys go over them (json::update).
inline nlohmann::json daemonFolders(const DaemonProcess& daemon) {
    return {{"storage_path", daemon.storageDir()},
            {"vector_path", daemon.vectorDir()},
            {"ganesha_config_path", daemon.ganeshaConfigPath()}};
}

}  // namespace kq_test
