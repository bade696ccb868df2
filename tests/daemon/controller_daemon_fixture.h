#pragma once

// A fixture for end-to-end tests of the controller link: a fresh stand-in controller,
// started before each test and stopped after it, and the built daemon started from a
// configuration file that points it at the stand-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kq_test/daemon_folders.h"
#include "kq_test/daemon_process.h"
#include "kq_test/stub_controller.h"

namespace kq_test {

class ControllerDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(stub_.start()) << stub_.error(); }

    void TearDown() override {
        daemon_.reset();
        if (!config_dir_.empty()) {
            std::filesystem::remove_all(config_dir_);
        }
    }

    // Starts the daemon from a configuration file of `config` over the fixture's own keys
    // (controller URL, loopback address, port, storage and data folders), with `args`
    // following "--config FILE" on the command line.
    void startDaemonWithConfig(const nlohmann::json& config, std::vector<std::string> args = {}) {
        daemon_ = std::make_unique<DaemonProcess>();
        if (config_dir_.empty()) {
            config_dir_ = makeTempDir("kq-controller-cfg-");
        }
        nlohmann::json full = kq_test::daemonFolders(*daemon_);
        full.update({{"controller_url", stub_.url()},
                     {"bind_address", "127.0.0.1"},
                     {"port", daemon_->port()},
                     {"data_dir", daemon_->dataDir()}});
        full.update(config);
        const std::string path = config_dir_ + "/config.json";
        std::ofstream(path) << full.dump();
        args.insert(args.begin(), {"--config", path});
        daemon_->setExactArgs(std::move(args));
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }

    StubController stub_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::string config_dir_;
};

}  // namespace kq_test
