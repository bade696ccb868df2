// The info, health and metrics documents and their routes (every method).
#include "daemon/data_daemon.h"

namespace korvax::data {

// Each entry is a two-element list starting with a string, which is what makes nlohmann::json
// build an object here and not an array.
nlohmann::json ZaveVozava::getInfo() const {
    return {
        {"available_connectors", availableConnectorTypeNames()},
        {"bind_address", config.bind_address},
        {"daemon_id", config.daemon_id},
        {"daemon_name", config.daemon_name},
        {"hostname", getHostname()},
        {"ip_address", getLocalIP()},
        {"port", static_cast<int64_t>(config.port)},
        {"version", "1.0.0"},
    };
}

nlohmann::json ZaveVozava::getHealth() const {
    int64_t total = 0;
    int64_t healthy = 0;
    countConnectionPools(total, healthy);
    int64_t uptime_seconds = 0;
    // Read once, so that the status and the uptime in one answer agree even if the flag changes in
    // between.
    const bool is_running = running;
    if (is_running) {
        // The steady clock ignores changes to the system time, and the cast drops fractions: 59.9
        // seconds are reported as 59. While not running, the uptime stays 0.
        uptime_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - start_time)
                             .count();
    }
    // The status follows the running flag alone; with 0 of 3 sources healthy it still reads
    // "healthy", so source trouble shows only in the two counts.
    return {
        {"daemon_id", config.daemon_id},
        {"healthy_sources", healthy},
        {"status", is_running ? "healthy" : "stopped"},
        {"total_sources", total},
        {"uptime_seconds", uptime_seconds},
    };
}

nlohmann::json ZaveVozava::getMetrics() const {
    int64_t queries = 0;
    int64_t executes = 0;
    int64_t errors = 0;
    countSourceRuns(queries, executes, errors);
    return {
        {"daemon_id", config.daemon_id}, {"sources", listDataSourcesJson()},
        {"total_errors", errors},        {"total_executes", executes},
        {"total_queries", queries},
    };
}

// The HTTP code is 200 even when the document says "stopped", so callers must read the status
// field.
void ZaveVozava::handleHealth(int client_fd, const std::string&) {
    sendResponse(client_fd, 200, getHealth().dump(), "application/json");
}

void ZaveVozava::handleMetrics(int client_fd, const std::string&) {
    sendResponse(client_fd, 200, getMetrics().dump(), "application/json");
}

void ZaveVozava::handleInfo(int client_fd, const std::string&) {
    sendResponse(client_fd, 200, getInfo().dump(), "application/json");
}

}  // namespace korvax::data
