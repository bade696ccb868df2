// The dashboard in a real browser: each case starts the daemon on a free loopback port and runs
// one scenario script (browser/*.js) that drives Debian's chromium headless through
// playwright-core. The script prints one line per check and exits non-zero when one failed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "kq_test/daemon_folders.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/stub_controller.h"

namespace {

// Runs browser/<scenario> against `daemon`; screenshots go to the build tree's artefacts.
void runScenario(const kq_test::DaemonProcess& daemon, const std::string& scenario,
                 std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {
        KQ_NODE_BINARY, std::string(KQ_BROWSER_SCRIPTS) + "/" + scenario,
        "--base",       "http://127.0.0.1:" + std::to_string(daemon.port()),
        "--modules",    KQ_BROWSER_MODULES,
        "--chromium",   KQ_CHROMIUM_BINARY,
        "--out",        std::string(KQ_BROWSER_ARTEFACTS) + "/" + scenario,
    };
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string output;
    const int code = korvax::test::runCommand(argv, &output);
    EXPECT_EQ(code, 0) << output << "\n" << daemon.output();
    EXPECT_NE(output.find("all checks passed"), std::string::npos) << output;
}

// Starts `daemon` from a configuration file that keeps the fixture's loopback address, port and
// folders, puts the vector path under its root (vector storage may only live inside it) and
// leaves vector storage off until a test turns it on;
// `extra` arguments follow the file. Returns the vector path.
std::string startWithVectorPath(kq_test::DaemonProcess& daemon,
                                const std::vector<std::string>& extra = {}) {
    const std::string vector_dir = daemon.rootDir() + "/vectors";
    nlohmann::json config = kq_test::daemonFolders(daemon);
    config.update({{"bind_address", "127.0.0.1"},
                   {"port", daemon.port()},
                   {"data_dir", daemon.dataDir()},
                   {"vector_path", vector_dir},
                   {"vector_enabled", false}});
    const std::string path = daemon.rootDir() + "/config.json";
    std::ofstream(path) << config.dump();
    std::vector<std::string> args = {"--config", path};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon.setExactArgs(args);
    EXPECT_TRUE(daemon.start()) << daemon.output();
    return vector_dir;
}

// DNS rebinding: a page under a name the daemon does not know reads none of its GET routes; one
// under a name the operator listed with --allowed-host reads them.
TEST(DashboardBrowser, PagesUnderANameThatIsNotTheDaemonsReadNothing) {
    kq_test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "rebinding.js", {"--loopback-name", "evil.example", "--allowed", "no"});
}

TEST(DashboardBrowser, PagesUnderANameTheOperatorListedRead) {
    kq_test::DaemonProcess daemon({"--allowed-host", "dash.example"});
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "rebinding.js", {"--loopback-name", "dash.example", "--allowed", "yes"});
}

TEST(DashboardBrowser, FrameSidebarAndSharedUtilities) {
    kq_test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "shell.js");
}

TEST(DashboardBrowser, StorageAndDatabasesPagesWorkOnTheLiveRoutes) {
    kq_test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    // An empty file is an empty SQLite database: the source opens it read-only.
    const std::string database = daemon.rootDir() + "/notes.db";
    std::ofstream(database).close();
    runScenario(daemon, "live.js", {"--sqlite", database});
}

TEST(DashboardBrowser, NfsVectorAndSciencePageFunctions) {
    kq_test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "functions.js");
}

TEST(DashboardBrowser, VirOzuzAviWizardsAndAgentCatalogue) {
    kq_test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "tools.js");
}

TEST(DashboardBrowser, OverviewFiguresAndStatusFollowTheDaemon) {
    // A SQLite source from the start, so the pool and query figures have something to count.
    const std::string database =
        ::testing::TempDir() + "/overview-" + std::to_string(::getpid()) + ".db";
    std::ofstream(database).close();
    kq_test::DaemonProcess daemon;
    const std::string vectors = startWithVectorPath(
        daemon, {"--add-source", R"({"id":"notes","type":"sqlite","path":")" + database + R"("})"});
    ASSERT_TRUE(daemon.running());
    runScenario(daemon, "overview.js", {"--source", "notes", "--vector-on", vectors});
    std::remove(database.c_str());
}

TEST(DashboardBrowser, OverviewSaysStorageIsOffUnderNoStorage) {
    kq_test::DaemonProcess daemon;
    startWithVectorPath(daemon, {"--no-storage"});
    ASSERT_TRUE(daemon.running());
    runScenario(daemon, "overview.js", {"--expect-storage", "off"});
}

TEST(DashboardBrowser, VectorPageOnTheDaemonsOwnVectorStorage) {
    kq_test::DaemonProcess daemon;
    const std::string vectors = startWithVectorPath(daemon);
    ASSERT_TRUE(daemon.running());
    runScenario(daemon, "vector_live.js", {"--vectors", vectors});
}

// Vector storage on with the remote embedder at a loopback port nothing listens on.
TEST(DashboardBrowser, VectorStorageSaysItsEmbeddingServerCannotBeReached) {
    kq_test::DaemonProcess daemon;
    const std::string vectors = startWithVectorPath(daemon);
    ASSERT_TRUE(daemon.running());
    const std::string url =
        "http://quord:secret@127.0.0.1:" + std::to_string(kq_test::freeLoopbackPort());
    runScenario(daemon, "vector_unreachable.js", {"--vectors", vectors, "--embedding-url", url});
}

// A URL saved from the page as the page shows it (credentials masked) keeps the stored
// credentials on the same host and is refused elsewhere: the file holds the credentials.
TEST(DashboardBrowser, VectorPageKeepsStoredCredentialsOfAMaskedUrl) {
    kq_test::DaemonProcess daemon;
    const std::string vectors = startWithVectorPath(daemon);
    ASSERT_TRUE(daemon.running());
    const std::string stored_port = std::to_string(kq_test::freeLoopbackPort());
    std::string other_port = stored_port;
    while (other_port == stored_port) {
        other_port = std::to_string(kq_test::freeLoopbackPort());
    }
    runScenario(daemon, "vector_masked_url.js",
                {"--vectors", vectors, "--stored-port", stored_port, "--other-port", other_port});
    std::ifstream file(vectors + "/vector_config.json");
    const nlohmann::json kept = nlohmann::json::parse(file, nullptr, false);
    ASSERT_FALSE(kept.is_discarded());
    EXPECT_EQ(kept["embedding"]["url"], "http://admin:hunter2@127.0.0.1:" + stored_port + "/v1/");
}

// Stored settings the daemon refuses (an overlap not below the chunk size, search_threads stored
// as text) are shown beside the values in force, and a save that leaves them says they stay
// refused; the file keeps what the page did not change.
TEST(DashboardBrowser, VectorPageShowsRefusedSettingsBesideTheValuesInForce) {
    kq_test::DaemonProcess daemon;
    const std::string vectors = daemon.rootDir() + "/vectors";
    std::filesystem::create_directories(vectors);
    // As an earlier build wrote it, the local embedder so no server is needed.
    std::ofstream(vectors + "/vector_config.json")
        << nlohmann::json{{"enabled", true},
                          {"storage_path", vectors},
                          {"chunk_size", 500},
                          {"chunk_overlap", 900},
                          {"search_threads", "4"},
                          {"embedding", {{"type", 1}, {"dimension", 64}, {"model", "kept-model"}}}}
               .dump();
    ASSERT_EQ(startWithVectorPath(daemon), vectors);
    ASSERT_TRUE(daemon.running());
    runScenario(daemon, "vector_refused.js", {"--vectors", vectors});
    std::ifstream file(vectors + "/vector_config.json");
    const nlohmann::json kept = nlohmann::json::parse(file, nullptr, false);
    ASSERT_FALSE(kept.is_discarded());
    EXPECT_EQ(kept["chunk_overlap"], 60);
    EXPECT_EQ(kept["search_threads"], 8);
    EXPECT_EQ(kept["embedding"]["model"], "kept-model");
    EXPECT_EQ(kept["embedding"]["dimension"], 64);
}

TEST(DashboardBrowser, VectorPageSaysStorageIsOffAndCountsStoredEmbeddings) {
    kq_test::DaemonProcess daemon;
    const std::string vectors = startWithVectorPath(daemon);
    ASSERT_TRUE(daemon.running());
    runScenario(daemon, "vector_off.js", {"--vectors", vectors});
}

TEST(DashboardBrowser, VectorTenantChoiceIsAStyledBoundedField) {
    kq_test::DaemonProcess daemon;
    const std::string vectors = startWithVectorPath(daemon);
    ASSERT_TRUE(daemon.running());
    runScenario(daemon, "vector_tenant_select.js", {"--vectors", vectors});
}

TEST(DashboardBrowser, FieldsLinksDialogsAndSidebarAreUsable) {
    kq_test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "usable.js");
}

TEST(DashboardBrowser, EveryPageWorksOnAPhoneAndKeepsTheDesktopLayout) {
    kq_test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "phone.js");
}

// Runs science_live.js with `extra` against a daemon whose built-in providers all answer from a
// stand-in on 127.0.0.1, so each request the page sends really runs.
void runScienceScenario(std::vector<std::string> extra) {
    kq_test::StubController provider;
    ASSERT_TRUE(provider.start()) << provider.error();
    kq_test::DaemonProcess daemon({"--no-storage"});
    daemon.setEnv("KORVAX_SCIENCE_ORIGIN", provider.url());
    // The folder of the science key file, which the daemon does not create by itself.
    std::filesystem::create_directories(daemon.homeDir() + "/.config/korvax");
    ASSERT_TRUE(daemon.start()) << daemon.output();
    extra.insert(extra.end(), {"--stub", provider.url()});
    runScenario(daemon, "science_live.js", extra);
}

TEST(DashboardBrowser, ScienceExamplesAndListsFollowTheCatalogue) {
    runScienceScenario({});
}

// A folder with no programs in it: as the daemon's PATH, no docker client is found, so a sandbox
// is a record only and nothing is pulled.
std::string emptyPathDir(const kq_test::DaemonProcess& daemon) {
    const std::string dir = daemon.rootDir() + "/no-programs";
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(DashboardBrowser, VirOzuzAviFiguresAndTablesFollowTheirRoutes) {
    kq_test::DaemonProcess daemon;
    daemon.setEnv("PATH", emptyPathDir(daemon));
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "devtools_live.js");
}

// The stand-in docker client first on PATH, answering every "docker create" with a failure.
TEST(DashboardBrowser, VirOzuzAviSandboxWithoutContainerShowsItsStatusAndReason) {
    kq_test::DaemonProcess daemon;
    const std::string bin = daemon.rootDir() + "/docker-bin";
    const std::string answers = daemon.rootDir() + "/docker-answers";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(answers);
    std::filesystem::copy_file(KQ_FAKE_DOCKER, bin + "/docker");
    std::ofstream(answers + "/create.status") << "1";
    const std::string reason = "pull access denied for ubuntu:22.04";
    std::ofstream(answers + "/create.output") << reason << "\n";
    daemon.setEnv("PATH", bin + ":/usr/bin:/bin");
    daemon.setEnv("FAKE_DOCKER_DIR", answers);
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "sandbox_live.js", {"--reason", reason});
}

TEST(DashboardBrowser, VectorDocumentsCardCountsWhatIsStored) {
    kq_test::DaemonProcess daemon;
    const std::string vectors = startWithVectorPath(daemon);
    ASSERT_TRUE(daemon.running());
    runScenario(daemon, "figures_live.js", {"--case", "vector", "--vectors", vectors});
}

TEST(DashboardBrowser, StorageSwarmResultsFollowTheSwarmRoutes) {
    kq_test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "figures_live.js", {"--case", "swarms"});
}

TEST(DashboardBrowser, ScienceTestSendsWhatTheProviderSupports) {
    runScienceScenario({"--case", "test"});
}

TEST(DashboardBrowser, ScienceTestAsksTheProviderAndCachedAnswersSaySo) {
    runScienceScenario({"--case", "cache"});
}

TEST(DashboardBrowser, NfsEmptyTablesPortErrorsAndToastsThatStayClearOfControls) {
    kq_test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "nfs_live.js", {"--case", "errors"});
}

TEST(DashboardBrowser, NfsErrorToastsStayAndLeaveDialogsAndTheSidebarTheirSize) {
    kq_test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "nfs_live.js", {"--case", "kept-errors"});
}

TEST(DashboardBrowser, NfsClientsKeepNetworkAddressesWhole) {
    kq_test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "nfs_live.js", {"--case", "clients"});
}

TEST(DashboardBrowser, NfsPageShowsTheEndpointsRealState) {
    {
        SCOPED_TRACE("without --nfs");
        kq_test::DaemonProcess daemon;
        ASSERT_TRUE(daemon.start()) << daemon.output();
        runScenario(daemon, "nfs_live.js", {"--case", "status", "--expect-running", "no"});
    }
    {
        SCOPED_TRACE("with --nfs");
        kq_test::DaemonProcess daemon(
            {"--nfs", "--nfs-port", std::to_string(kq_test::freeLoopbackPort())});
        ASSERT_TRUE(daemon.start()) << daemon.output();
        runScenario(daemon, "nfs_live.js", {"--case", "status", "--expect-running", "yes"});
    }
}

TEST(DashboardBrowser, NfsApplyFailureShowsItsCauseAndWhetherTheFileWasWritten) {
    kq_test::DaemonProcess daemon;
    const std::string conf = daemon.rootDir() + "/ganesha.conf";
    // No NFS-Ganesha programs: the reload cannot reach it.
    daemon.setEnv("PATH", emptyPathDir(daemon));
    daemon.setExactArgs({"--bind", "127.0.0.1", "--port", std::to_string(daemon.port()),
                         "--storage-path", daemon.storageDir(), "--data-dir", daemon.dataDir(),
                         "--ganesha-conf", conf});
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "nfs_live.js", {"--case", "apply", "--conf", conf});
}

TEST(DashboardBrowser, LongNamesWrapAndNoPageIsWiderThanItsWindowAtAnyWidth) {
    kq_test::DaemonProcess daemon;
    const std::string database = daemon.rootDir() + "/long.db";
    std::ofstream(database).close();
    daemon.setEnv("PATH", emptyPathDir(daemon));
    const std::string vectors = startWithVectorPath(daemon);
    ASSERT_TRUE(daemon.running());
    runScenario(daemon, "layout.js", {"--vectors", vectors, "--sqlite", database});
}

TEST(DashboardBrowser, DialogsAreModalAndMoveTheFocus) {
    kq_test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "dialogs.js");
}

TEST(DashboardBrowser, NoConsoleErrorsWithVectorStorageOffOrOn) {
    {
        SCOPED_TRACE("vector storage off");
        kq_test::DaemonProcess daemon;
        startWithVectorPath(daemon);
        ASSERT_TRUE(daemon.running());
        runScenario(daemon, "quiet.js");
    }
    {
        SCOPED_TRACE("vector storage on");
        kq_test::DaemonProcess daemon;
        const std::string vectors = startWithVectorPath(daemon);
        ASSERT_TRUE(daemon.running());
        runScenario(daemon, "quiet.js", {"--vector-on", vectors});
    }
}

std::string baseUrl(const kq_test::DaemonProcess& daemon) {
    return "http://127.0.0.1:" + std::to_string(daemon.port());
}

TEST(DashboardBrowser, AgentsExportAllImportsIntoAnotherDaemonAndFailuresGiveTheirReason) {
    kq_test::DaemonProcess from;
    ASSERT_TRUE(from.start()) << from.output();
    kq_test::DaemonProcess into;
    ASSERT_TRUE(into.start()) << into.output();
    runScenario(from, "actions_live.js", {"--case", "agents-import", "--other", baseUrl(into)});
}

TEST(DashboardBrowser, SyncFromControllerSaysWhetherThereIsAController) {
    {
        SCOPED_TRACE("standalone");
        kq_test::DaemonProcess daemon;
        ASSERT_TRUE(daemon.start()) << daemon.output();
        runScenario(daemon, "actions_live.js", {"--case", "agents-sync", "--controller", "no"});
    }
    {
        SCOPED_TRACE("with a controller");
        kq_test::StubController controller;
        ASSERT_TRUE(controller.start()) << controller.error();
        kq_test::DaemonProcess daemon({"--controller", controller.url()});
        ASSERT_TRUE(daemon.start()) << daemon.output();
        runScenario(daemon, "actions_live.js", {"--case", "agents-sync", "--controller", "yes"});
    }
}

TEST(DashboardBrowser, VirOzuzAviCardsRefreshAndWizardsSayWhatHappened) {
    kq_test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    runScenario(daemon, "actions_live.js", {"--case", "devtools"});
}

TEST(DashboardBrowser, FailedActionsShowTheDaemonsReason) {
    {
        SCOPED_TRACE("forge and skill refused");
        kq_test::DaemonProcess daemon;
        ASSERT_TRUE(daemon.start()) << daemon.output();
        runScenario(daemon, "actions_live.js", {"--case", "reasons"});
    }
    {
        // No data folder and a HOME without its configuration folder: the agent store cannot
        // open, and every agents route answers why.
        SCOPED_TRACE("no agent store");
        kq_test::DaemonProcess daemon;
        const std::string home = kq_test::makeTempDir("kq-agents-home-");
        daemon.setEnv("HOME", home);
        daemon.setExactArgs({"--bind", "127.0.0.1", "--port", std::to_string(daemon.port()),
                             "--storage-path", daemon.storageDir()});
        ASSERT_TRUE(daemon.start()) << daemon.output();
        runScenario(daemon, "actions_live.js", {"--case", "reasons", "--agents", "broken"});
        daemon.stop();
        std::filesystem::remove_all(home);
    }
}

}  // namespace
