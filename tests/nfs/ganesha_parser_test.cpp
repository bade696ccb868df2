// The generated configuration read by the real NFS-Ganesha server: it is started in the
// foreground on the generated file (its own log, pid file and free ports) and its log must
// show the file parsed without a single configuration complaint.

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "nfs/ganesha_config.h"
#include "nfs_test_support.h"
#include "test_support.h"

namespace korvax::data {
namespace {

using testing::readFile;

// How long the server may take to read its configuration and give up on the missing port
// mapper; it is stopped then if still running.
constexpr std::chrono::seconds kServerRunLimit{60};

// Warnings the server's release 4 gives about lines of the core block that the generated text
// carries as it must: a parameter it moved elsewhere and two it no longer knows. Warnings only:
// the file is parsed and the server runs with its own values for them.
// (When the server also fails to open an export's folder, it repeats every message at CRIT.)
const std::vector<std::string> kKnownWarnings = {
    "Config File (CONF:13): Deprecated parameter (Nb_Worker)",
    "Config File (CONF:17): Unknown parameter (max_recv_buffer_size)",
    "Config File (CONF:18): Unknown parameter (max_send_buffer_size)",
};
// Where the host's file system gives the server no file handles (a chroot, some overlay
// mounts), it cannot open the exported folders: each such export then fails as a whole, which
// says nothing about the text. The lines of that failure, allowed only alongside it.
const std::vector<std::string> kExportOpenFailure = {
    "Could not create export for",      "1 validation errors in block FSAL",
    "Errors processing block (FSAL)",   "1 validation errors in block EXPORT",
    "Errors processing block (EXPORT)",
};

// The lines of the server's log that complain about its configuration, other than the known
// warnings above; `config_path` in them is written as CONF.
std::vector<std::string> configurationComplaints(const std::string& log,
                                                 const std::string& config_path) {
    std::vector<std::string> complaints;
    const bool exports_unopened = log.find(kExportOpenFailure[0]) != std::string::npos;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Config File (") == std::string::npos &&
            line.find(":CONFIG :CRIT") == std::string::npos &&
            line.find(":CONFIG :MAJ") == std::string::npos &&
            line.find(":CONFIG :FATAL") == std::string::npos) {
            continue;
        }
        for (size_t at; (at = line.find(config_path)) != std::string::npos;) {
            line.replace(at, config_path.size(), "CONF");
        }
        bool known = false;
        for (const std::string& warning : kKnownWarnings) {
            known = known || line.find(warning) != std::string::npos;
        }
        for (const std::string& failure : kExportOpenFailure) {
            known = known || (exports_unopened && line.find(failure) != std::string::npos);
        }
        if (!known) {
            complaints.push_back(line);
        }
    }
    return complaints;
}

// Runs the server on `config_text` until it ends (or the limit passes) and returns its log.
std::string serverLogFor(const testing::TempDir& dir, const std::string& config_text) {
    const std::string config_path = dir.path() + "/ganesha.conf";
    const std::string log_path = dir.path() + "/ganesha.log";
    testing::writeFile(config_path, config_text);
    korvax::test::ChildProcess server;
    std::string error;
    if (!server.start({KQ_GANESHA_NFSD, "-F", "-L", log_path, "-f", config_path, "-p",
                       dir.path() + "/ganesha.pid", "-N", "NIV_EVENT"},
                      &error)) {
        ADD_FAILURE() << error;
        return "";
    }
    // It writes nothing on standard output: the read ends when the server does.
    std::string line;
    while (server.readLine(&line, kServerRunLimit)) {
    }
    server.stop();
    return readFile(log_path);
}

TEST(GaneshaParser, GeneratedConfigurationIsAcceptedByTheServer) {
    testing::TempDir dir;
    const std::string base = dir.path() + "/exports";
    std::filesystem::create_directories(base + "/with space");
    std::filesystem::create_directories(base + "/acme");

    NFSConfiguration config;
    config.global.nfs_port = testing::freeLoopbackPort();
    config.global.rquota_port = testing::freeLoopbackPort();
    config.global.nlm_port = -1;
    GaneshaExportConfig root;
    root.export_id = 1;
    root.path = base;
    root.pseudo_path = "/";
    root.tag = "root";
    GaneshaExportConfig spaced;
    spaced.export_id = 100;
    spaced.path = base + "/with space";
    spaced.pseudo_path = "/with space";
    spaced.nfs_v4 = false;
    spaced.security_flavors = {"sys"};
    GaneshaExportConfig tenant;
    tenant.export_id = 101;
    tenant.path = base + "/acme";
    tenant.pseudo_path = "/acme";
    tenant.tag = "tenant-acme";
    GaneshaClientConfig network;
    network.clients = "10.0.0.0/8";
    network.access_type = "RO";
    GaneshaClientConfig squash_all;
    squash_all.clients = "*";
    squash_all.root_squash = false;
    squash_all.all_squash = true;
    GaneshaClientConfig no_squash;
    no_squash.clients = "127.0.0.1";
    no_squash.root_squash = false;
    tenant.clients = {network, squash_all, no_squash};
    config.exports = {root, spaced, tenant};

    std::string invalid;
    ASSERT_TRUE(GaneshaConfigGenerator::validateConfig(config, invalid)) << invalid;
    const std::string text = GaneshaConfigGenerator::generateGaneshaConf(config);
    const std::string log = serverLogFor(dir, text);
    EXPECT_NE(log.find("Configuration file successfully parsed"), std::string::npos) << log;
    EXPECT_EQ(configurationComplaints(log, dir.path() + "/ganesha.conf"),
              std::vector<std::string>{})
        << text << log;
}

TEST(GaneshaParser, ComplaintsAreSeenInTheLog) {
    // The check above would notice a fault: a parameter the server does not know.
    testing::TempDir dir;
    NFSConfiguration config;
    config.global.nfs_port = testing::freeLoopbackPort();
    config.global.rquota_port = testing::freeLoopbackPort();
    std::string text = GaneshaConfigGenerator::generateGaneshaConf(config);
    // After the core block, so the known warnings keep their line numbers.
    text.replace(text.find("    Only_Numeric_Owners = false;"), 0, "    Not_A_Parameter = 1;\n");
    const std::string log = serverLogFor(dir, text);
    const std::vector<std::string> complaints =
        configurationComplaints(log, dir.path() + "/ganesha.conf");
    ASSERT_EQ(complaints.size(), 1u) << log;
    EXPECT_NE(complaints[0].find("Not_A_Parameter"), std::string::npos);
}

}  // namespace
}  // namespace korvax::data
