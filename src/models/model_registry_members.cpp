// The daemon's model registry: its file, its start-up load and the scans of the model
// directories (at start-up, every minute on the model-scan thread, and on request).
#include <chrono>
#include <exception>
#include <mutex>
#include <string>

#include "common/memory_account.h"
#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "models/model_registry.h"

namespace korvax::data {

std::string ZaveVozava::getModelRegistryPath() const {
    return modelRegistryPath(config.storage_path);
}

std::string ZaveVozava::generateModelId() {
    return korvax::data::generateModelId();
}

bool ZaveVozava::loadModelRegistry() {
    std::lock_guard<std::mutex> lock(model_registry_mutex);
    const RegistryLoad load = loadRegistryFile(getModelRegistryPath(), model_registry);
    if (!load.ok) {
        logError("[ZaveVozava] Failed to load model registry: " + load.error);
        return false;
    }
    logInfo("[ZaveVozava] Loaded model registry: " + std::to_string(model_registry.size()) +
            " models");
    return true;
}

bool ZaveVozava::saveModelRegistry() {
    const std::string path = getModelRegistryPath();
    std::string error;
    if (!saveRegistryFile(path, model_registry, error)) {
        logError("[ZaveVozava] Failed to save model registry to: " + path);
        return false;
    }
    return true;
}

void ZaveVozava::scanModelFiles() {
    // Without storage the registry was never loaded: a save would replace the file with less.
    if (!loadService(storage_service)) {
        return;
    }
    try {
        const std::vector<std::string> directories = modelDirectories(config.storage_path);
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        std::lock_guard<std::mutex> lock(model_registry_mutex);
        // The registry outlives the request that asks for a scan; entries and file together.
        const ServiceMemory kept;
        const ModelScanReport report = scanModelDirectories(directories, model_registry, now);
        for (const ScanLogLine& line : report.lines) {
            line.is_error ? logError(line.text) : logInfo(line.text);
        }
        if (report.new_files > 0) {
            saveModelRegistry();
            logInfo("[ZaveVozava] Discovered " + std::to_string(report.new_files) +
                    " new model files, total: " + std::to_string(model_registry.size()) +
                    " models");
        }
    } catch (const std::exception& e) {
        // Nothing may end the model-scan thread.
        logError(std::string("[ZaveVozava] Model scan failed: ") + e.what());
    }
}

}  // namespace korvax::data
