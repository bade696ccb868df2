// The command line of the built binary: texts, exit codes and option order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/invisible_characters.h"

namespace {

using kq_test::DaemonProcess;
using kq_test::ProcessResult;
using kq_test::runDaemonCommand;

// A configuration file in its own temporary folder, removed with the object.
class ConfigFile {
  public:
    explicit ConfigFile(const std::string& content) : dir_(kq_test::makeTempDir("kq-cfg-")) {
        std::ofstream(path()) << content;
    }
    ~ConfigFile() { std::filesystem::remove_all(dir_); }
    std::string path() const { return dir_ + "/config.json"; }

  private:
    std::string dir_;
};

const char* const kUsageTail =
    "Options:\n"
    "  -c, --controller URL    Controller URL for registration\n"
    "  -p, --port PORT         Listen port (default: 8892)\n"
    "  -b, --bind ADDRESS      Bind address (default: 0.0.0.0)\n"
    "  -n, --name NAME         Daemon name\n"
    "  -d, --daemon            Run as background daemon\n"
    "  -l, --label LABEL       Add node label (can be repeated)\n"
    "  --allowed-host NAME     Host name clients may reach this daemon by, besides its\n"
    "                          addresses and own names (can be repeated; adds to the\n"
    "                          configuration's allowed_hosts)\n"
    "  --config FILE           Load configuration from JSON file\n"
    "  --add-source JSON       Add data source on startup\n"
    "  --data-dir DIR          Data directory for persistence\n"
    "  --log-file FILE         Log file path\n"
    "  --heartbeat MS          Heartbeat interval in milliseconds\n"
    "  --list-connectors       List available database connectors\n"
    "\n"
    "Storage Options:\n"
    "  --storage-path PATH     Storage base path (default: /var/lib/korvax/storage)\n"
    "  --storage-backend TYPE  Storage backend: filesystem, s3 (default: filesystem)\n"
    "  --no-storage            Disable storage service\n"
    "  --nfs                   Enable NFS server\n"
    "  --nfs-port PORT         NFS port (default: 2049)\n"
    "  --ganesha-conf FILE     NFS-Ganesha configuration file that NFS apply writes\n"
    "                          (default: /etc/ganesha/ganesha.conf)\n"
    "  --agent-storage         Enable unified agent storage\n"
    "  --sandbox-host-exec     Run commands of sandboxes without a container on this host\n"
    "\n"
    "  -V, --version           Show version\n"
    "  -h, --help              Show this help message\n"
    "\n"
    "Examples:\n";

std::string expectedUsage() {
    const std::string program = kq_test::daemonBinary();
    return "Usage: " + program + " [OPTIONS]\n\n" + kUsageTail +
           "  # Start standalone with custom storage path\n" + "  " + program +
           " --storage-path /data/korvax\n\n" + "  # Start with NFS enabled\n" + "  " + program +
           " --nfs --storage-path /data/korvax\n\n" + "  # Add SQLite source on startup\n" + "  " +
           program +
           " --add-source '{\"id\":\"mydb\",\"type\":\"sqlite\",\"path\":\"/data/mydb.db\"}'\n\n";
}

TEST(CommandLine, VersionPrintsTheProgramVersionAndExitsZero) {
    for (const char* option : {"-V", "--version"}) {
        SCOPED_TRACE(option);
        ProcessResult result = runDaemonCommand({option});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "korvax-quord 4.1.0\n");
        EXPECT_EQ(result.err, "");
    }
}

TEST(CommandLine, HelpPrintsTheExactUsageText) {
    for (const char* option : {"-h", "--help"}) {
        SCOPED_TRACE(option);
        ProcessResult result = runDaemonCommand({option});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, expectedUsage());
    }
}

TEST(CommandLine, UnknownOptionOrMissingArgumentPrintsUsageAndExitsOne) {
    for (const char* option : {"--bogus", "-x", "--port"}) {
        SCOPED_TRACE(option);
        ProcessResult result = runDaemonCommand({option});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, expectedUsage());
        EXPECT_NE(result.err, "");  // getopt's own diagnostic
    }
}

TEST(CommandLine, OptionsAfterAnExitingOptionAreNotRead) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"-V", "--bogus"}, "korvax-quord 4.1.0\n"},
        {{"-h", "--port", "abc"}, expectedUsage()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ProcessResult result = runDaemonCommand(c.args);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
}

TEST(CommandLine, ListConnectorsPrintsTheListAndExitsWithoutStarting) {
    ProcessResult result = runDaemonCommand({"--list-connectors", "--bogus"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.rfind("Available database connectors:\n\n", 0), 0u) << result.out;
    const std::string tail =
        "\nNot available (requires recompilation):\n"
        "  - mysql (requires libmysqlclient-dev)\n"
        "  - db2_odbc (requires unixODBC-dev)\n"
        "  - db2_cli (requires IBM DB2 client)\n"
        "\n";
    ASSERT_GE(result.out.size(), tail.size());
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);
    EXPECT_EQ(result.out.find("Configuration:"), std::string::npos);
}

TEST(CommandLine, ConfigFileErrorsExitOneWithTheirMessage) {
    ConfigFile not_json("{\"port\": ");
    ConfigFile wrong_type(R"({"port": "8080"})");
    struct Case {
        std::vector<std::string> args;
        std::string err_prefix;
    };
    const Case cases[] = {
        {{"--config", "/nonexistent/kq.json"}, "Cannot open config file: /nonexistent/kq.json\n"},
        {{"--config", not_json.path()}, "Error reading config file: [json.exception.parse_error"},
        {{"--config", wrong_type.path()},
         "Error reading config file: [json.exception.type_error.302] type must be number, but "
         "is string\n"},
        // A failing --config before -h still ends with 1.
        {{"--config", "/nonexistent/kq.json", "-h"}, "Cannot open config file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        ProcessResult result = runDaemonCommand(c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err.rfind(c.err_prefix, 0), 0u) << result.err;
    }
}

TEST(CommandLine, NumericOptionsWithoutDigitsOrOutOfRangeExitOneNamingTheOption) {
    struct Case {
        std::vector<std::string> args;
        std::string option;
    };
    const Case cases[] = {
        {{"--port", "abc"}, "--port"},
        {{"-p", "99999999999"}, "--port"},
        {{"--heartbeat", ""}, "--heartbeat"},
        {{"--nfs-port", "-3000000000"}, "--nfs-port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ProcessResult result = runDaemonCommand(c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(c.option), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("Configuration:"), std::string::npos);
    }
}

// The controller is reached over http or https only: any other URL (a gopher:// one would send
// raw bytes to a local service) stops the start-up before anything is started, and so does one
// holding a line break or a blank. A URL without a scheme means http:// (see
// controller_link_e2e_test.cpp).
TEST(CommandLine, ControllerUrlThatIsNotHttpStopsTheStart) {
    ConfigFile configured(R"({"controller_url": "file:///etc/hostname"})");
    ConfigFile broken(R"({"controller_url": "http://127.0.0.1:9/\r\nX-Injected: 1"})");
    const std::string scheme = "Controller URL must start with http:// or https://";
    const std::string control =
        "Controller URL must not hold control characters, blanks or invisible characters";
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"--controller", "gopher://127.0.0.1:70/_raw", "--no-storage", "-b", "127.0.0.1"}, scheme},
        {{"-c", "dict://127.0.0.1:11211/stats", "--no-storage", "-b", "127.0.0.1"}, scheme},
        {{"-c", "file:/etc/hostname", "--no-storage", "-b", "127.0.0.1"}, scheme},
        {{"--config", configured.path(), "--no-storage", "-b", "127.0.0.1"}, scheme},
        {{"-c", "http://127.0.0.1:9/a b", "--no-storage", "-b", "127.0.0.1"}, control},
        {{"--config", broken.path(), "--no-storage", "-b", "127.0.0.1"}, control},
        {{"-c", "http://127.0.0.1:9/a\xc2\xa0z", "--no-storage", "-b", "127.0.0.1"}, control},
        {{"-c", "http://127.0.0.1:9/\xe2\x80\xa8", "--no-storage", "-b", "127.0.0.1"}, control},
        {{"-c", "http:///x", "--no-storage", "-b", "127.0.0.1"}, "Controller URL must name a host"},
        {{"-c", "http://user:p@ss@127.0.0.1:9/", "--no-storage", "-b", "127.0.0.1"},
         "Controller URL user information must not hold \"@\" (write it as %40)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        ProcessResult result = runDaemonCommand(c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("Data daemon started"), std::string::npos);
    }
}

// Every invisible character stops the start with its name, given with -c; the configuration
// file's key goes through the same check (a few of them there, each start being slow).
TEST(CommandLine, ControllerUrlWithAnInvisibleCharacterStopsTheStart) {
    const std::vector<kq_test::InvisibleCharacter> characters = kq_test::invisibleCharacters();
    for (size_t i = 0; i < characters.size(); ++i) {
        const kq_test::InvisibleCharacter& c = characters[i];
        SCOPED_TRACE(c.name);
        const std::string url = "http://127.0.0.1:9/a" + c.utf8 + "b";
        ConfigFile configured(nlohmann::json{{"controller_url", url}}.dump());
        std::vector<std::vector<std::string>> starts = {
            {"-c", url, "--no-storage", "-b", "127.0.0.1"}};
        if (i % 9 == 0) {
            starts.push_back({"--config", configured.path(), "--no-storage", "-b", "127.0.0.1"});
        }
        for (const std::vector<std::string>& args : starts) {
            SCOPED_TRACE(args[0]);
            ProcessResult result = runDaemonCommand(args);
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_NE(result.err.find("Controller URL must not hold control characters, blanks "
                                      "or invisible characters (" +
                                      c.name + ")"),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(result.out.find("Data daemon started"), std::string::npos);
        }
    }
}

// Starts the daemon with exactly `args`, waits for its start, stops it and returns its output.
ProcessResult runUntilStarted(DaemonProcess& daemon, std::vector<std::string> args) {
    daemon.setExactArgs(std::move(args));
    EXPECT_TRUE(daemon.startAndWaitForOutput("Data daemon started\n")) << daemon.output();
    return daemon.stop();
}

TEST(CommandLine, SummaryShowsTheConfigurationAndLaterOptionsWin) {
    DaemonProcess daemon;
    const std::string port = std::to_string(daemon.port());
    const std::string nfs_port = std::to_string(kq_test::freeLoopbackPort());
    ConfigFile file(R"({"bind_address": "127.0.0.1", "port": )" + port +
                    R"(, "daemon_name": "from-file", "storage_path": ")" + daemon.storageDir() +
                    R"("})");
    ProcessResult result = runUntilStarted(
        daemon, {"-n", "lost", "--port", "1", "--config", file.path(), "--nfs", "--nfs-port",
                 nfs_port, "--data-dir", daemon.dataDir(), "extra-word"});
    EXPECT_EQ(result.exit_code, 0);
    const std::string summary =
        "Configuration:\n"
        "  Controller: (standalone)\n"
        "  Bind:       127.0.0.1:" +
        port +
        "\n"
        "  Daemon ID:  (auto)\n"
        "  Storage:    enabled\n"
        "  Backend:    filesystem\n"
        "  Path:       " +
        daemon.storageDir() +
        "\n"
        "  NFS:        enabled (:" +
        nfs_port +
        ")\n"
        "\n";
    EXPECT_NE(result.out.find(summary), std::string::npos) << result.out;
}

// Credentials in the controller URL's query are shown masked in the summary and never in the
// output.
TEST(CommandLine, SummaryMasksCredentialsInTheControllerQuery) {
    DaemonProcess daemon;
    ProcessResult result =
        runUntilStarted(daemon, {"-c", "http://127.0.0.1:9/base?token=CTOK9&Api_Key=CKEY7&x=1",
                                 "--no-storage", "-b", "127.0.0.1", "-p",
                                 std::to_string(daemon.port()), "--data-dir", daemon.dataDir()});
    EXPECT_NE(result.out.find("  Controller: http://127.0.0.1:9/base?token=***&Api_Key=***&x=1\n"),
              std::string::npos)
        << result.out;
    for (const char* secret : {"CTOK9", "CKEY7"}) {
        EXPECT_EQ((result.out + result.err).find(secret), std::string::npos) << result.err;
    }
}

TEST(CommandLine, ConfigFileReplacesEarlierOptionsAndLaterOptionsApply) {
    DaemonProcess daemon;
    const std::string port = std::to_string(daemon.port());
    // The file sets no port: -p before --config is lost, so the default port 8892 shows. The
    // summary is all this run is for: it comes before the listener binds, so whether that port
    // is free (another run may hold it) does not matter.
    ConfigFile no_port(R"({"bind_address": "127.0.0.1", "storage_enabled": false})");
    daemon.setExactArgs({"-p", port, "--config", no_port.path(), "--storage-backend", "memory"});
    EXPECT_TRUE(daemon.startAndWaitForOutput("  Storage:    disabled\n\n")) << daemon.output();
    const ProcessResult lost = daemon.stop();
    EXPECT_NE(lost.out.find("  Bind:       127.0.0.1:8892\n"), std::string::npos) << lost.out;
    EXPECT_NE(lost.out.find("  Storage:    disabled\n\n"), std::string::npos) << lost.out;
    EXPECT_EQ(lost.out.find("  Backend:"), std::string::npos);

    DaemonProcess second;
    ProcessResult kept =
        runUntilStarted(second, {"--config", no_port.path(), "-p", std::to_string(second.port()),
                                 "-c", "", "-b", "127.0.0.1"});
    EXPECT_NE(kept.out.find("  Bind:       127.0.0.1:" + std::to_string(second.port()) + "\n"),
              std::string::npos)
        << kept.out;
}

TEST(CommandLine, DataSourceTextThatIsNotJsonIsReportedAndStartUpGoesOn) {
    DaemonProcess daemon;
    ProcessResult result =
        runUntilStarted(daemon, {"--add-source", "{not json", "-b", "127.0.0.1", "-p",
                                 std::to_string(daemon.port()), "--no-storage"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err.rfind("Error parsing data source: [json.exception.parse_error", 0), 0u)
        << result.err;
    EXPECT_NE(result.out.find("Data daemon started\n\n"), std::string::npos);
}

TEST(CommandLine, TopLevelArrayConfigGivesTheDefaults) {
    DaemonProcess daemon;
    ConfigFile array_file("[1, 2, 3]");
    ProcessResult result = runUntilStarted(
        daemon, {"--config", array_file.path(), "-b", "127.0.0.1", "-p",
                 std::to_string(daemon.port()), "--storage-path", daemon.storageDir()});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("  Daemon ID:  (auto)\n  Storage:    enabled\n  Backend:    "
                              "filesystem\n"),
              std::string::npos)
        << result.out;
}

TEST(CommandLine, BannerPrecedesTheSummaryInForegroundMode) {
    DaemonProcess daemon;
    ProcessResult result = runUntilStarted(
        daemon, {"-b", "127.0.0.1", "-p", std::to_string(daemon.port()), "--no-storage"});
    EXPECT_EQ(result.out.rfind("\n  ╔", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("DATA WORKER"), std::string::npos);
    EXPECT_NE(result.out.find("╝\n\n  Version: 4.1.0\nConfiguration:\n"), std::string::npos)
        << result.out;
}

// The processes of the daemon binary started detached (`-d`) on `port`: the command line names
// both. A zombie's command line is empty, so a child that has ended is not listed.
std::vector<pid_t> detachedDaemonsOn(int port) {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string content((std::istreambuf_iterator<char>(cmdline)), {});
        if (content.find(kq_test::daemonBinary()) == 0 &&
            content.find(std::string("-d") + '\0') != std::string::npos &&
            content.find(std::string(1, '\0') + std::to_string(port) + '\0') != std::string::npos) {
            found.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return found;
}

TEST(CommandLine, DaemonModeParentExitsZeroAndChildPrintsNothing) {
    // The detached child's standard error is the null device, so a port taken between the pick
    // and the child's bind shows only as the child ending unanswered: then another port is tried.
    constexpr int kAttempts = 3;
    std::string last_failure;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        DaemonProcess picker;
        const int port = picker.port();
        ProcessResult parent =
            runDaemonCommand({"-d", "-b", "127.0.0.1", "-p", std::to_string(port), "--no-storage"});
        EXPECT_EQ(parent.exit_code, 0) << parent.err;
        EXPECT_EQ(parent.out, "");
        // The child serves; it is found by its command line and stopped by its process id.
        kq_test::HttpResponse health;
        std::vector<pid_t> children = detachedDaemonsOn(port);
        const auto give_up = std::chrono::steady_clock::now() + kq_test::kDaemonStartTimeout;
        while (!children.empty() && std::chrono::steady_clock::now() < give_up) {
            health = kq_test::httpGet(port, "/health");
            if (health.status == 200)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            children = detachedDaemonsOn(port);
        }
        for (pid_t child : children) {
            kill(child, SIGTERM);
        }
        // Await the child's end: its port stops accepting connections.
        const auto stopped_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!children.empty() && std::chrono::steady_clock::now() < stopped_by) {
            int fd = kq_test::connectLoopback(port);
            if (fd < 0)
                break;
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (health.status == 200) {
            EXPECT_EQ(children.size(), 1u);
            return;
        }
        last_failure = "port " + std::to_string(port) + ": " +
                       (children.empty() ? "the detached child ended before it answered"
                                         : "/health answered " + std::to_string(health.status));
        if (!children.empty())
            break;
    }
    FAIL() << last_failure;
}

}  // namespace

TEST(CommandLine, EveryOptionIsAcceptedAndListedInTheHelp) {
    // Each long option the daemon reads, with a value when it takes one. "-V" after it ends the
    // run at once, so an option that is read exits 0 and an unknown one 1.
    const std::vector<std::vector<std::string>> options = {
        {"--controller", "http://127.0.0.1:1"},
        {"--port", "1"},
        {"--bind", "127.0.0.1"},
        {"--name", "n"},
        {"--label", "l"},
        {"--add-source", "{}"},
        {"--data-dir", "/tmp"},
        {"--log-file", "/tmp/x.log"},
        {"--heartbeat", "1000"},
        {"--storage-path", "/tmp"},
        {"--storage-backend", "filesystem"},
        {"--no-storage"},
        {"--nfs"},
        {"--nfs-port", "1"},
        {"--ganesha-conf", "/tmp/ganesha.conf"},
        {"--agent-storage"},
    };
    const std::string help = runDaemonCommand({"--help"}).out;
    for (const auto& option : options) {
        SCOPED_TRACE(option[0]);
        std::vector<std::string> args = option;
        args.push_back("-V");
        EXPECT_EQ(runDaemonCommand(args).exit_code, 0);
        EXPECT_NE(help.find(" " + option[0] + " "), std::string::npos) << help;
    }
}

// A socket listening on a free loopback port, closed with the object.
class BusyPort {
  public:
    BusyPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof(address);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~BusyPort() { close(fd_); }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = -1;
};

TEST(CommandLine, ListenerThatCannotListenEndsTheDaemonBeforeItSaysItStarted) {
    const BusyPort busy;
    ASSERT_GT(busy.port(), 0);
    const std::string free_port = std::to_string(kq_test::freeLoopbackPort());
    const std::string busy_port = std::to_string(busy.port());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> reasons;  // each must be on standard error
    };
    const Case cases[] = {
        {"HTTP port taken",
         {"--bind", "127.0.0.1", "--port", busy_port, "--no-storage"},
         {"[ZaveVozava] Failed to bind to port " + busy_port + ": Address already in use\n"}},
        {"bind address that is no IPv4 address",
         {"--bind", "localhost:80", "--port", free_port, "--no-storage"},
         {"[ZaveVozava] Failed to bind to port " + free_port +
          ": not an IPv4 address: localhost:80\n"}},
        // An NFS endpoint that cannot listen does not end the daemon: see
        // tests/nfs/nfs_endpoint_e2e_test.cpp.
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult result = runDaemonCommand(c.args);
        EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
        for (const std::string& reason : c.reasons) {
            EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
        }
        EXPECT_NE(result.err.find("Failed to start data daemon\n"), std::string::npos);
        EXPECT_EQ(result.out.find("Started on"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("Data daemon started"), std::string::npos) << result.out;
    }
}
