// The daemon object: creation, initialize/start/stop and the idle thread loops.
#include "daemon/data_daemon.h"

#include <algorithm>
#include <cstdlib>

#include "common/child_program.h"
#include "common/curl_transfer.h"
#include "daemon/controller_messages.h"
#include "daemon/daemon_log.h"
#include "science/science_key_file.h"

namespace korvax::data {
namespace {

constexpr int kModelScanSlices = 60;
constexpr std::chrono::seconds kModelScanSlice{1};
constexpr int kCommandLoopSlices = 2;
// How long the stop waits, once the requests have drained, for the programs they ran to be
// reaped (each was ended when the stop began, and is reaped by its request's worker).
constexpr std::chrono::seconds kProgramsReapWait{5};

}  // namespace

ZaveVozava& ZaveVozava::getInstance() {
    // Function-local static: created once even when first calls race, destroyed at exit.
    static ZaveVozava instance;
    return instance;
}

ZaveVozava::~ZaveVozava() {
    stop();  // the agent store closes after this, with the members
}

bool ZaveVozava::initialize(const ZaveVozavaConfig& new_config) {
    if (initialized) {
        return true;
    }
    // The controller is reached over http or https only; refused before anything starts. A URL
    // without a scheme means http://, as libcurl has always read it ("-c host:port").
    ZaveVozavaConfig taken = new_config;
    taken.controller_url = withDefaultHttpScheme(new_config.controller_url);
    const std::string refused = peerUrlError(taken.controller_url, /*required=*/false);
    if (!refused.empty()) {
        logError("[ZaveVozava] Controller " + refused);
        return false;
    }
    config = std::move(taken);
    if (config.daemon_id.empty()) {
        config.daemon_id = generateDaemonId();
    }
    machine_id = generateMachineId();

    if (config.storage_enabled) {
        startStorageService();
        if (loadService(storage_service)) {
            loadModelRegistry();
            scanModelFiles();
            if (config.nfs_enabled) {
                createNFSServer();
            }
        }
    }

    startVectorStorage();

    startScienceConnector(loadScienceApiKeys(scienceApiKeyFilePath()));

    if (!config.controller_url.empty()) {
        startClusterDiscovery();
    }

    initialized = true;
    logInfo("[ZaveVozava] Initialized with ID: " + config.daemon_id);
    return true;
}

bool ZaveVozava::start() {
    if (!initialized) {
        logError("[ZaveVozava] Not initialized");
        return false;
    }
    bool expected = false;
    if (!running.compare_exchange_strong(expected, true)) {
        return true;
    }
    start_time = std::chrono::steady_clock::now();
    setProgramLog(logError);
    allowPrograms();

    // The HTTP listener is open before the daemon says it started: a service manager must not
    // see a daemon as up that can never answer. The NFS endpoint is not needed to answer: one
    // that cannot listen (NFS-Ganesha on this host takes the same port) is logged and the
    // daemon goes on.
    if (!openListener()) {
        running = false;
        return false;
    }
    if (config.nfs_enabled && config.storage_enabled) {
        startNFSServer();
    }

    if (!config.controller_url.empty() && config.auto_register) {
        if (!registerWithController()) {
            logError("[ZaveVozava] Failed to register with controller");
        }
    }

    heartbeat_thread = std::thread(&ZaveVozava::heartbeatLoop, this);
    metrics_thread = std::thread(&ZaveVozava::metricsLoop, this);
    command_thread = std::thread(&ZaveVozava::commandLoop, this);
    server_thread = std::thread(&ZaveVozava::httpServerLoop, this);
    model_scan_thread = std::thread(&ZaveVozava::modelScanLoop, this);

    logInfo("[ZaveVozava] Started on " + config.bind_address + ":" + std::to_string(config.port));
    return true;
}

void ZaveVozava::stop() {
    bool expected = true;
    if (!running.compare_exchange_strong(expected, false)) {
        return;
    }
    logInfo("[ZaveVozava] Stopping...");
    server_running = false;
    shutdownListeningSocket();
    // Queries in progress end now: their requests are answered ("Query interrupted") while the
    // event loop drains, instead of holding it to the drain deadline and being cut there.
    interruptDataSources();
    // Programs running for requests (docker, the NFS tools) end now, with all they started, and
    // none starts from here on: their requests answer while the event loop drains.
    stopAllPrograms();

    deregisterFromController();

    for (std::thread* thread : {&heartbeat_thread, &metrics_thread, &command_thread, &server_thread,
                                &model_scan_thread}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    closeListeningSocket();
    // No handler may still run when the services it uses are freed below.
    drainConnections();
    if (!waitForPrograms(std::chrono::steady_clock::now() + kProgramsReapWait)) {
        logError("[ZaveVozava] Stopping with programs of requests still running");
    }

    stopNFSServer();
    stopVectorStorage();
    stopStorageService();

    std::lock_guard<std::mutex> lock(sources_mutex);
    shutdownConnectionPools();
    logInfo("[ZaveVozava] Stopped");
}

std::chrono::seconds ZaveVozava::heartbeatBackoff(int previous_failures) {
    return std::chrono::seconds(heartbeatBackoffSeconds(previous_failures));
}

void ZaveVozava::sleepInSlices(int64_t interval_ms) {
    const int64_t slice_ms = kLoopSlice.count();
    int64_t slices = interval_ms <= 0 ? 1 : (interval_ms + slice_ms - 1) / slice_ms;
    for (int64_t i = 0; i < slices && running; ++i) {
        std::this_thread::sleep_for(kLoopSlice);
    }
}

void ZaveVozava::heartbeatLoop() {
    while (running) {
        sleepInSlices(config.heartbeat_interval_ms);
        if (!running) {
            return;
        }
        if (!config.controller_url.empty()) {
            sendHeartbeat();
        }
        syncClusterResources();
    }
}

void ZaveVozava::metricsLoop() {
    while (running) {
        sleepInSlices(config.metrics_interval_ms);
    }
}

void ZaveVozava::commandLoop() {
    while (running) {
        sleepInSlices(kCommandLoopSlices * kLoopSlice.count());
    }
}

void ZaveVozava::modelScanLoop() {
    while (running) {
        for (int i = 0; i < kModelScanSlices && running; ++i) {
            std::this_thread::sleep_for(kModelScanSlice);
        }
        if (running) {
            scanModelFiles();
        }
    }
}

}  // namespace korvax::data
