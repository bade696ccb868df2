// Process entry of korvax-quord: options, configuration file, daemon mode, signals, the
// configuration summary, and the run loop around the daemon object.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/freed_memory.h"
#include "common/log_text.h"
#include "common/sqlite_memory.h"
#include "daemon/daemon_config.h"
#include "daemon/data_daemon.h"
#include "daemon/library_state.h"

using korvax::data::ZaveVozava;
using korvax::data::ZaveVozavaConfig;

namespace {

constexpr const char* kVersion = "4.1.0";
constexpr std::chrono::milliseconds kRunLoopPoll{100};

// Written by the signal handler only; read by the main thread. The handler may run on any
// thread, and on two at once when two signals arrive together, so its state is lock-free atomics
// (safe in a handler) and each signal claims its own slot with one fetch_add.
// Signals recorded but not yet announced are kept in a small ring, so each notice names its own
// signal; more than kSignalRing signals within one poll interval reuse the oldest slots.
constexpr int kSignalRing = 8;
std::atomic<bool> g_running{true};
std::atomic<int> g_signals[kSignalRing] = {};  // 0: free, or claimed but not written yet
std::atomic<int> g_signal_count{0};            // slots claimed so far
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler's state must be lock-free");

// Only records the signal: the notice and the stop run on an ordinary thread (main), since
// stopping joins threads and takes locks, which a handler must never do.
void signalHandler(int signal) {
    const int slot = g_signal_count.fetch_add(1);
    g_signals[slot % kSignalRing].store(signal);
    g_running.store(false);
}

void printSignalNotice(int signal) {
    std::printf("\n[korvax-quord] Received signal %d, shutting down...\n", signal);
    std::fflush(stdout);
}

void printVersion() {
    std::printf("korvax-quord %s\n", kVersion);
}

void printBanner() {
    std::fputs(
        "\n"
        "  ╔═══════════════════════════════════════════════════════════╗\n"
        "  ║                                                           ║\n"
        "  ║    ██╗  ██╗ ██████╗ ██████╗ ██╗   ██╗ █████╗ ██╗  ██╗     ║\n"
        "  ║    ██║ ██╔╝██╔═══██╗██╔══██╗██║   ██║██╔══██╗╚██╗██╔╝     ║\n"
        "  ║    █████╔╝ ██║   ██║██████╔╝██║   ██║███████║ ╚███╔╝      ║\n"
        "  ║    ██╔═██╗ ██║   ██║██╔══██╗╚██╗ ██╔╝██╔══██║ ██╔██╗      ║\n"
        "  ║    ██║  ██╗╚██████╔╝██║  ██║ ╚████╔╝ ██║  ██║██╔╝ ██╗     ║\n"
        "  ║    ╚═╝  ╚═╝ ╚═════╝ ╚═╝  ╚═╝  ╚═══╝  ╚═╝  ╚═╝╚═╝  ╚═╝     ║\n"
        "  ║                                                           ║\n"
        "  ║                        DATA WORKER                        ║\n"
        "  ╚═══════════════════════════════════════════════════════════╝\n"
        "\n",
        stdout);
    std::printf("  Version: %s\n", kVersion);
}

void printUsage(const char* program) {
    std::printf("Usage: %s [OPTIONS]\n", program);
    std::printf(
        "\n"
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
        "Examples:\n"
        "  # Start standalone with custom storage path\n"
        "  %s --storage-path /data/korvax\n"
        "\n"
        "  # Start with NFS enabled\n"
        "  %s --nfs --storage-path /data/korvax\n"
        "\n"
        "  # Add SQLite source on startup\n"
        "  %s --add-source '{\"id\":\"mydb\",\"type\":\"sqlite\",\"path\":\"/data/mydb.db\"}'\n"
        "\n",
        program, program, program);
}

// The note printed after a connector type name in the connector list.
const char* connectorNote(const std::string& type) {
    if (type == "sqlite")
        return " (built-in, always available)";
    if (type == "postgresql")
        return " (libpq)";
    if (type == "mysql")
        return " (libmysqlclient)";
    if (type == "db2_odbc")
        return " (unixODBC)";
    if (type == "db2_cli")
        return " (IBM DB2 CLI)";
    return "";
}

void printConnectors() {
    std::printf("Available database connectors:\n\n");
    for (const std::string& type : korvax::data::availableConnectorTypeNames()) {
        std::printf("  - %s%s\n", type.c_str(), connectorNote(type));
    }
    std::printf(
        "\n"
        "Not available (requires recompilation):\n"
        "  - mysql (requires libmysqlclient-dev)\n"
        "  - db2_odbc (requires unixODBC-dev)\n"
        "  - db2_cli (requires IBM DB2 client)\n"
        "\n");
}

// Reads a decimal option value the way strtol does (leading blanks and a sign allowed, digits
// up to the first other character). A value without digits or outside the signed 32-bit range
// ends the program: a port or interval must never silently become something else.
bool readNumberOption(const char* option, const char* text, int32_t& value) {
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max()) {
        std::fprintf(stderr, "Invalid value for %s: %s\n", option, text);
        return false;
    }
    value = static_cast<int32_t>(number);
    return true;
}

// Replaces `config` with the one in `path`; false (after its message) when that fails.
bool loadConfigFile(const char* path, ZaveVozavaConfig& config) {
    std::ifstream file(path);
    if (!file) {
        std::fprintf(stderr, "Cannot open config file: %s\n", path);
        return false;
    }
    try {
        config = ZaveVozavaConfig::fromJson(korvax::data::parseBoundedJsonPrefix(file));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error reading config file: %s\n", e.what());
        return false;
    }
    return true;
}

// Detaches into the background. Returns in the child only; descriptors 0-2 stay taken by the
// null device so that no file or socket opened later gets one of those numbers.
bool daemonize() {
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "Failed to fork\n");
        return false;
    }
    if (pid > 0) {
        std::exit(0);
    }
    setsid();
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        if (null_fd > STDERR_FILENO) {
            close(null_fd);
        }
    }
    return true;
}

void printSummary(const ZaveVozavaConfig& config) {
    std::printf("Configuration:\n");
    std::printf("  Controller: %s\n", config.controller_url.empty()
                                          ? "(standalone)"
                                          : korvax::data::loggedUrl(config.controller_url).c_str());
    std::printf("  Bind:       %s:%d\n", config.bind_address.c_str(), config.port);
    std::printf("  Daemon ID:  %s\n", config.daemon_id.empty()
                                          ? "(auto)"
                                          : korvax::data::logText(config.daemon_id).c_str());
    std::printf("  Storage:    %s\n", config.storage_enabled ? "enabled" : "disabled");
    if (config.storage_enabled) {
        std::printf("  Backend:    %s\n", config.storage_backend.c_str());
        std::printf("  Path:       %s\n", korvax::data::logText(config.storage_path).c_str());
        if (config.nfs_enabled) {
            std::printf("  NFS:        enabled (:%d)\n", config.nfs_port);
        } else {
            std::printf("  NFS:        disabled\n");
        }
    }
    if (config.sandbox_host_exec) {
        std::printf(
            "  Sandboxes:  host execution ON (commands of sandboxes without a container "
            "run on this host)\n");
    }
    std::printf("\n");
    std::fflush(stdout);
}

void addCommandLineSources(ZaveVozava& daemon, const std::vector<std::string>& sources) {
    for (const std::string& text : sources) {
        try {
            std::string id;
            if (daemon.addDataSourceFromJson(korvax::data::parseBoundedJson(text), id)) {
                std::printf("Added data source: %s\n", id.c_str());
                std::fflush(stdout);
            } else {
                std::fprintf(stderr, "Failed to add data source: %s\n", id.c_str());
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Error parsing data source: %s\n", e.what());
        }
    }
}

// Prints one notice for every signal recorded since the last call.
void announceSignals(int& announced) {
    for (int claimed = g_signal_count.load(); announced < claimed;
         claimed = g_signal_count.load()) {
        if (claimed - announced > kSignalRing) {
            announced = claimed - kSignalRing;  // the older slots were reused
        }
        // A slot is claimed before it is written: an empty one is announced on the next call.
        const int signal = g_signals[announced % kSignalRing].exchange(0);
        if (signal == 0) {
            return;
        }
        printSignalNotice(signal);
        ++announced;
    }
}

// Stops the daemon on a helper thread while announcing every further signal, so that a
// second signal during a long stop is still acknowledged and changes nothing else.
void shutDown(ZaveVozava& daemon) {
    int announced = 0;
    announceSignals(announced);
    std::atomic<bool> stopped{false};
    std::thread stopper([&daemon, &stopped] {
        daemon.stop();
        stopped = true;
    });
    while (!stopped) {
        std::this_thread::sleep_for(kRunLoopPoll);
        announceSignals(announced);
    }
    stopper.join();
}

}  // namespace

int main(int argc, char* argv[]) {
    korvax::data::tuneAllocator();
    // Before anything opens a database: SQLite's memory is a request's as its other memory is.
    if (!korvax::data::chargeSqliteMemoryToRequests()) {
        std::fprintf(stderr, "[ZaveVozava] SQLite's memory is not counted in requests' budget\n");
    }
    // glibc's resolver and name services, libcurl and OpenSSL set up their process-wide state
    // now, for no request: made on a first use within a request, an allocation refused to that
    // request could leave it half made, or a lock taken, for every later one.
    korvax::data::setUpProcessWideLibraryState();
    // Whole lines reach a pipe or log collector as they are written.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    enum LongOnly {
        kOptConfig = 1000,
        kOptAddSource,
        kOptDataDir,
        kOptLogFile,
        kOptHeartbeat,
        kOptListConnectors,
        kOptStoragePath,
        kOptStorageBackend,
        kOptNoStorage,
        kOptSandboxHostExec,
        kOptNfs,
        kOptNfsPort,
        kOptGaneshaConf,
        kOptAgentStorage,
        kOptAllowedHost,
    };
    static const option long_options[] = {
        {"controller", required_argument, nullptr, 'c'},
        {"port", required_argument, nullptr, 'p'},
        {"bind", required_argument, nullptr, 'b'},
        {"name", required_argument, nullptr, 'n'},
        {"daemon", no_argument, nullptr, 'd'},
        {"label", required_argument, nullptr, 'l'},
        {"config", required_argument, nullptr, kOptConfig},
        {"add-source", required_argument, nullptr, kOptAddSource},
        {"data-dir", required_argument, nullptr, kOptDataDir},
        {"log-file", required_argument, nullptr, kOptLogFile},
        {"heartbeat", required_argument, nullptr, kOptHeartbeat},
        {"list-connectors", no_argument, nullptr, kOptListConnectors},
        {"storage-path", required_argument, nullptr, kOptStoragePath},
        {"storage-backend", required_argument, nullptr, kOptStorageBackend},
        {"no-storage", no_argument, nullptr, kOptNoStorage},
        {"sandbox-host-exec", no_argument, nullptr, kOptSandboxHostExec},
        {"nfs", no_argument, nullptr, kOptNfs},
        {"nfs-port", required_argument, nullptr, kOptNfsPort},
        {"ganesha-conf", required_argument, nullptr, kOptGaneshaConf},
        {"agent-storage", no_argument, nullptr, kOptAgentStorage},
        {"allowed-host", required_argument, nullptr, kOptAllowedHost},
        {"version", no_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    ZaveVozavaConfig config;
    bool daemon_mode = false;
    std::vector<std::string> source_texts;
    // Added to the configuration file's allowed_hosts after every option is read, whichever
    // of --config and --allowed-host came first.
    std::vector<std::string> allowed_hosts;

    int opt = 0;
    while ((opt = getopt_long(argc, argv, "c:p:b:n:dl:Vh", long_options, nullptr)) != -1) {
        switch (opt) {
            case 'c':
                config.controller_url = optarg;
                break;
            case 'p':
                if (!readNumberOption("--port", optarg, config.port))
                    return 1;
                break;
            case 'b':
                config.bind_address = optarg;
                break;
            case 'n':
                config.daemon_name = optarg;
                break;
            case 'd':
                daemon_mode = true;
                break;
            case 'l':
                config.labels.push_back(optarg);
                break;
            case kOptConfig:
                if (!loadConfigFile(optarg, config))
                    return 1;
                break;
            case kOptAddSource:
                source_texts.push_back(optarg);
                break;
            case kOptDataDir:
                config.data_dir = optarg;
                break;
            case kOptLogFile:
                config.log_file = optarg;
                break;
            case kOptHeartbeat:
                if (!readNumberOption("--heartbeat", optarg, config.heartbeat_interval_ms)) {
                    return 1;
                }
                break;
            case kOptListConnectors:
                printConnectors();
                return 0;
            case kOptStoragePath:
                config.storage_path = optarg;
                break;
            case kOptStorageBackend:
                config.storage_backend = optarg;
                break;
            case kOptSandboxHostExec:
                config.sandbox_host_exec = true;
                break;
            case kOptNoStorage:
                config.storage_enabled = false;
                break;
            case kOptNfs:
                config.nfs_enabled = true;
                break;
            case kOptNfsPort:
                if (!readNumberOption("--nfs-port", optarg, config.nfs_port))
                    return 1;
                break;
            case kOptGaneshaConf:
                config.ganesha_config_path = optarg;
                break;
            case kOptAgentStorage:
                config.agent_storage_enabled = true;
                break;
            case kOptAllowedHost:
                allowed_hosts.push_back(optarg);
                break;
            case 'V':
                printVersion();
                return 0;
            case 'h':
                printUsage(argv[0]);
                return 0;
            default:
                printUsage(argv[0]);
                return 1;
        }
    }

    config.allowed_hosts.insert(config.allowed_hosts.end(), allowed_hosts.begin(),
                                allowed_hosts.end());

    // Resolved once, before daemonizing changes the working folder: the agent store then lives
    // in the folder a link the operator made pointed at when the daemon started.
    config.data_dir = korvax::data::AgentStore::resolvedDataDir(config.data_dir);

    if (daemon_mode) {
        if (!daemonize())
            return 1;
    } else {
        printBanner();
    }

    std::signal(SIGINT, signalHandler);
    std::signal(SIGTERM, signalHandler);
    std::signal(SIGPIPE, SIG_IGN);

    printSummary(config);

    // Started after daemonizing: a thread does not pass the fork.
    const korvax::data::FreedMemoryReturner freed_memory_returner;
    ZaveVozava& daemon = ZaveVozava::getInstance();
    if (!daemon.initialize(config)) {
        std::fprintf(stderr, "Failed to initialize data daemon\n");
        return 1;
    }
    addCommandLineSources(daemon, source_texts);
    if (!daemon.start()) {
        std::fprintf(stderr, "Failed to start data daemon\n");
        return 1;
    }
    std::printf("Data daemon started\n\n");
    std::fflush(stdout);

    while (g_running.load()) {
        std::this_thread::sleep_for(kRunLoopPoll);
    }
    shutDown(daemon);
    return 0;
}
