// Route handler of the daemon for /api/v1/models: the model registry (list, register, rescan,
// show, delete), a model's files in tenant "default" storage (upload, download) and the GGUF
// header of its model file (metadata, tensors, the byte ranges of a pull). Every route works in
// tenant "default" whatever the request's identity; the per-model routes hold
// model_registry_mutex from the look-up to the answer.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "models/gguf_parser.h"
#include "models/model_registry.h"
#include "storage/storage_paths.h"
#include "storage/storage_service.h"

namespace korvax::data {
namespace {

using json = nlohmann::json;
using korvax::pipeline::GGUFModelMetadata;
using korvax::pipeline::GGUFParser;

constexpr const char* kJsonType = "application/json";
constexpr const char* kOctetStream = "application/octet-stream";
constexpr const char* kModelTenant = "default";
constexpr const char* kModelsDirectory = "models/";
constexpr const char* kDefaultUploadName = "model.bin";
constexpr const char* kFallbackErrorText = "Internal server error";
// "/api/v1/models" and the one character after it, dropped whatever it is.
constexpr size_t kModelsPrefixLength = 15;

void sendJson(int client_fd, int status, const json& document) {
    ZaveVozava::sendResponse(client_fd, status, document.dump(), kJsonType);
}

// An error whose message holds text from a request or a file: cleaned so that it serialises,
// with a fixed text when even the cleaned one does not.
void sendCleanError(int client_fd, int status, const std::string& message) {
    try {
        ZaveVozava::sendError(client_fd, status, sanitize_utf8(message));
    } catch (const std::exception&) {
        ZaveVozava::sendError(client_fd, status, kFallbackErrorText);
    }
}

void sendModelNotFound(int client_fd, const std::string& id) {
    sendCleanError(client_fd, 404, "Model not found: " + id);
}

json withId(const json& entry, const std::string& id) {
    json copy = entry;
    copy["id"] = id;
    return copy;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// A JSON number as a signed 64-bit integer (a fraction is cut off); the library's type error
// for any other value, out_of_range for a number beyond 64 bits.
int64_t integerValue(const json& value, const char* key) {
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            throw std::out_of_range(std::string(key) + " is out of range");
        }
        return static_cast<int64_t>(number);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // -2^63 and 2^63 as doubles bound what a signed 64-bit integer holds.
        if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) {
            throw std::out_of_range(std::string(key) + " is out of range");
        }
        return static_cast<int64_t>(number);
    }
    return value.get<int64_t>();
}

int64_t integerField(const json& object, const char* key, int64_t fallback) {
    const auto it = object.find(key);
    return it == object.end() ? fallback : integerValue(*it, key);
}

int32_t int32Field(const json& object, const char* key, int32_t fallback) {
    const int64_t value = integerField(object, key, fallback);
    if (value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        throw std::out_of_range(std::string(key) + " is out of range");
    }
    return static_cast<int32_t>(value);
}

json parseObject(const std::string& body) {
    json parsed = parseBoundedJson(body);
    if (!parsed.is_object()) {
        throw std::invalid_argument("request body is not a JSON object");
    }
    return parsed;
}

// The model's GGUF file: the first "files" element naming a .gguf file, in the model's storage
// directory; else its "model_path" (only one naming a .gguf file for the metadata route).
// Empty when there is none.
std::string findGGUFPath(const json& entry, const std::string& storage_path,
                         bool model_path_needs_gguf) {
    const json files = entry.value("files", json::array());
    if (files.is_array()) {
        for (const json& file : files) {
            const std::string name = file.get<std::string>();
            if (name.find(".gguf") != std::string::npos) {
                return modelFileLocalPath(storage_path, entry.value("storage_path", ""), name);
            }
        }
    }
    const std::string model_path = entry.value("model_path", "");
    if (!model_path.empty() &&
        (!model_path_needs_gguf || model_path.find(".gguf") != std::string::npos)) {
        return model_path;
    }
    return "";
}

enum class GGUFRoute { kMetadata, kTensors };

// With model_registry_mutex held: finds and parses the GGUF file of model `id`, or answers the
// request itself (404 for no such model or no GGUF file, 500 for a file that does not parse,
// each with its route's message) and returns false.
bool parseModelHeader(int client_fd, const ModelRegistry& registry, const std::string& storage_path,
                      const std::string& id, GGUFRoute route, GGUFModelMetadata& metadata,
                      std::string& gguf_path) {
    const auto it = registry.find(id);
    if (it == registry.end()) {
        sendModelNotFound(client_fd, id);
        return false;
    }
    gguf_path = findGGUFPath(it->second, storage_path, route == GGUFRoute::kMetadata);
    if (gguf_path.empty()) {
        sendCleanError(client_fd, 404, "No GGUF file found for model: " + id);
        return false;
    }
    if (!GGUFParser::parseMetadata(gguf_path, metadata)) {
        sendCleanError(client_fd, 500,
                       route == GGUFRoute::kMetadata ? "Failed to parse GGUF file: " + gguf_path
                                                     : "Failed to parse GGUF file");
        return false;
    }
    return true;
}

json byteRange(const char* type, int64_t offset, int64_t size) {
    return {{"type", type}, {"offset", offset}, {"size", size}};
}

}  // namespace

void ZaveVozava::handleModelsApi(int client_fd, const std::string& method, const std::string& path,
                                 const std::string& body) {
    try {
        const auto storage = loadService(storage_service);
        if (!storage) {
            sendError(client_fd, 503, kStorageUnavailable);
            return;
        }
        std::string rest =
            path.size() > kModelsPrefixLength ? path.substr(kModelsPrefixLength) : "";
        if (!rest.empty() && rest.back() == '/') {
            rest.pop_back();
        }
        const size_t slash = rest.find('/');
        const std::string id = rest.substr(0, slash);
        const std::string sub_path = slash == std::string::npos ? "" : rest.substr(slash + 1);

        if (id.empty()) {
            if (method == "GET") {
                listModels(client_fd);
            } else if (method == "POST") {
                registerModel(client_fd, *storage, body);
            } else {
                sendError(client_fd, 400, "Model ID required");
            }
        } else if (id == "scan" && method == "POST") {
            rescanModels(client_fd);
        } else if (sub_path.empty() && method == "GET") {
            showModel(client_fd, id);
        } else if (sub_path.empty() && method == "DELETE") {
            deleteModel(client_fd, *storage, id);
        } else if (sub_path == "download" && method == "GET") {
            downloadModel(client_fd, *storage, id);
        } else if (sub_path == "upload" && method == "POST") {
            uploadModel(client_fd, *storage, id, body);
        } else if (sub_path == "metadata" && method == "GET") {
            sendModelMetadata(client_fd, id);
        } else if (sub_path == "tensors" && method == "GET") {
            sendModelTensors(client_fd, id);
        } else if (sub_path == "pull" && method == "POST") {
            pullModelRanges(client_fd, id, body);
        } else {
            sendError(client_fd, 404, "Unknown model API endpoint");
        }
    } catch (const std::exception& e) {
        // A registry entry of an unexpected form, or a text from a GGUF file that is not valid
        // UTF-8: answered here, never left to end the connection without a reply.
        if (!response_sent_) {
            sendCleanError(client_fd, 500, *e.what() ? e.what() : kFallbackErrorText);
        }
    } catch (...) {
        if (!response_sent_) {
            sendError(client_fd, 500, kFallbackErrorText);
        }
    }
}

void ZaveVozava::listModels(int client_fd) {
    json models = json::array();
    {
        std::lock_guard<std::mutex> lock(model_registry_mutex);
        for (const auto& [id, entry] : model_registry) {
            models.push_back(withId(entry, id));
        }
    }
    const size_t count = models.size();
    sendJson(client_fd, 200, {{"count", count}, {"models", std::move(models)}});
}

void ZaveVozava::registerModel(int client_fd, StorageService& storage, const std::string& body) {
    try {
        const json request = parseObject(body);
        std::string id = request.value("id", "");
        if (id.empty()) {
            if (request.value("name", "").empty()) {
                sendError(client_fd, 400, "name or id is required");
                return;
            }
            id = generateModelId();
        } else if (!isAcceptableModelId(id)) {
            sendError(client_fd, 400, "Invalid model ID");
            return;
        }
        const json entry = {
            {"name", request.value("name", id)},
            {"base_model", request.value("base_model", "")},
            {"format", request.value("format", "gguf")},
            {"backend_hint", request.value("backend_hint", "ollama")},
            {"size_bytes", integerField(request, "size_bytes", 0)},
            {"files", request.contains("files") ? request.at("files") : json::array()},
            {"storage_path", kModelsDirectory + id + "/"},
            {"nfs_path",
             modelStorageRoot(config.storage_path) + "/tenants/default/models/" + id + "/"},
            {"created_by", request.value("created_by", "upload")},
            {"created_at", utcNow()},
            {"tags", request.contains("tags") ? request.at("tags") : json::array()},
            {"quantization", request.value("quantization", "")},
            {"parameters", request.value("parameters", "")},
        };

        StorageWriteRequest marker;
        marker.tenant_id = kModelTenant;
        marker.path = kModelsDirectory + id + "/.keep";
        storage.write(marker);  // the model is registered whether or not its folder could be made

        {
            std::lock_guard<std::mutex> lock(model_registry_mutex);
            model_registry[id] = entry;
            saveModelRegistry();
        }
        sendJson(client_fd, 201, withId(entry, id));
        logInfo("[ZaveVozava] Registered model: " + id + " (" +
                entry.at("name").get<std::string>() + ")");
    } catch (const std::exception& e) {
        if (!response_sent_) {
            sendCleanError(client_fd, 400, std::string("Invalid JSON: ") + e.what());
        }
    }
}

void ZaveVozava::rescanModels(int client_fd) {
    scanModelFiles();
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(model_registry_mutex);
        count = model_registry.size();
    }
    sendJson(client_fd, 200, {{"models_count", count}, {"status", "scanned"}});
}

void ZaveVozava::showModel(int client_fd, const std::string& id) {
    std::lock_guard<std::mutex> lock(model_registry_mutex);
    const auto it = model_registry.find(id);
    if (it == model_registry.end()) {
        sendModelNotFound(client_fd, id);
        return;
    }
    sendJson(client_fd, 200, withId(it->second, id));
}

void ZaveVozava::deleteModel(int client_fd, StorageService& storage, const std::string& id) {
    std::lock_guard<std::mutex> lock(model_registry_mutex);
    const auto it = model_registry.find(id);
    if (it == model_registry.end()) {
        sendModelNotFound(client_fd, id);
        return;
    }
    const std::string own_directory = kModelsDirectory + id;
    const std::string storage_path = it->second.value("storage_path", "");
    if (!storage_path.empty()) {
        // Only the model's own folder goes: an entry naming any other storage path (a scanned
        // file's disk path, or an edited registry) keeps that path's files.
        if (isAcceptableModelId(id) && sanitizeStoragePath(storage_path) == own_directory) {
            storage.remove(kModelTenant, own_directory, /*recursive=*/true);
        }
    }
    model_registry.erase(it);
    saveModelRegistry();
    sendJson(client_fd, 200, {{"id", id}, {"status", "deleted"}});
    logInfo("[ZaveVozava] Deleted model: " + id);
}

void ZaveVozava::downloadModel(int client_fd, StorageService& storage, const std::string& id) {
    std::lock_guard<std::mutex> lock(model_registry_mutex);
    const auto it = model_registry.find(id);
    if (it == model_registry.end()) {
        sendModelNotFound(client_fd, id);
        return;
    }
    const json files = it->second.value("files", json::array());
    const std::string directory = it->second.value("storage_path", "");
    if (files.empty() || directory.empty()) {
        sendError(client_fd, 404, "No model files available for download");
        return;
    }
    StorageReadRequest request;
    request.tenant_id = kModelTenant;
    request.path = directory + files.at(0).get<std::string>();
    request.offset = 0;
    request.length = -1;
    const StorageResult result = storage.read(request);
    if (!result.success) {
        sendError(client_fd, 404, "Model file not found in storage");
        return;
    }
    sendResponse(client_fd, 200, result.data, kOctetStream);
}

void ZaveVozava::uploadModel(int client_fd, StorageService& storage, const std::string& id,
                             const std::string& body) {
    std::lock_guard<std::mutex> lock(model_registry_mutex);
    const auto it = model_registry.find(id);
    if (it == model_registry.end()) {
        sendModelNotFound(client_fd, id);
        return;
    }
    std::string file_name = kDefaultUploadName;
    std::string data;
    try {
        const json request = parseObject(body);
        file_name = request.value("filename", kDefaultUploadName);
        data = request.value("data", "");
    } catch (const std::exception&) {
        // Any body that is not the JSON form is the file itself.
        file_name = kDefaultUploadName;
        data = body;
    }
    if (data.empty()) {
        sendError(client_fd, 400, "No file data provided");
        return;
    }
    json& entry = it->second;
    StorageWriteRequest request;
    request.tenant_id = kModelTenant;
    request.path = entry.value("storage_path", kModelsDirectory + id + "/") + file_name;
    request.data = data;
    request.content_type = kOctetStream;
    const StorageResult written = storage.write(request);
    if (isQuotaRefusal(written)) {
        sendJson(client_fd, kQuotaRefusalStatus, written.toJson());
        return;
    }
    if (!written.success) {
        sendError(client_fd, 500, "Failed to write file to storage");
        return;
    }
    if (!entry.contains("files") || !entry.at("files").is_array()) {
        entry["files"] = json::array();
    }
    json& files = entry["files"];
    if (std::find(files.begin(), files.end(), json(file_name)) == files.end()) {
        files.push_back(file_name);
    }
    entry["size_bytes"] = data.size();
    saveModelRegistry();
    sendJson(client_fd, 201,
             {{"filename", file_name},
              {"model_id", id},
              {"size_bytes", data.size()},
              {"status", "uploaded"}});
    logInfo("[ZaveVozava] Uploaded file for model " + id + ": " + file_name + " (" +
            std::to_string(data.size()) + " bytes)");
}

void ZaveVozava::sendModelMetadata(int client_fd, const std::string& id) {
    std::lock_guard<std::mutex> lock(model_registry_mutex);
    GGUFModelMetadata metadata;
    std::string gguf_path;
    if (!parseModelHeader(client_fd, model_registry, config.storage_path, id, GGUFRoute::kMetadata,
                          metadata, gguf_path)) {
        return;
    }
    json document = metadata.toJson();
    document["model_id"] = id;
    document["gguf_path"] = gguf_path;
    sendJson(client_fd, 200, document);
    logInfo("[ZaveVozava] Parsed GGUF metadata for " + id + ": " +
            std::to_string(metadata.total_layers) +
            " layers, hidden_size=" + std::to_string(metadata.hidden_size));
}

void ZaveVozava::sendModelTensors(int client_fd, const std::string& id) {
    std::lock_guard<std::mutex> lock(model_registry_mutex);
    GGUFModelMetadata metadata;
    std::string gguf_path;
    if (!parseModelHeader(client_fd, model_registry, config.storage_path, id, GGUFRoute::kTensors,
                          metadata, gguf_path)) {
        return;
    }
    json tensors = json::array();
    for (const auto& tensor : metadata.tensors) {
        tensors.push_back(tensor.toJson());
    }
    sendJson(client_fd, 200,
             {{"model_id", id},
              {"tensor_count", metadata.tensors.size()},
              {"tensors", std::move(tensors)}});
}

void ZaveVozava::pullModelRanges(int client_fd, const std::string& id, const std::string& body) {
    std::lock_guard<std::mutex> lock(model_registry_mutex);
    const auto it = model_registry.find(id);
    if (it == model_registry.end()) {
        sendModelNotFound(client_fd, id);
        return;
    }
    try {
        const json request = parseObject(body);
        const int32_t layer_start = int32Field(request, "layer_start", -1);
        const int32_t layer_end = int32Field(request, "layer_end", -1);
        const bool include_embedding = request.value("include_embedding", false);
        const bool include_output = request.value("include_output", false);

        const std::string gguf_path = findGGUFPath(it->second, config.storage_path, false);
        if (gguf_path.empty()) {
            sendError(client_fd, 404, "No GGUF file found");
            return;
        }
        GGUFModelMetadata metadata;
        if (!GGUFParser::parseMetadata(gguf_path, metadata)) {
            sendError(client_fd, 500, "Failed to parse GGUF metadata");
            return;
        }
        json ranges = json::array();
        int64_t total_bytes = 0;
        bool overflow = false;
        auto add = [&](json range, int64_t size) {
            overflow = overflow || __builtin_add_overflow(total_bytes, size, &total_bytes);
            ranges.push_back(std::move(range));
        };
        if (include_embedding && metadata.embed_offset > 0) {
            add(byteRange("embedding", metadata.embed_offset, metadata.embed_size),
                metadata.embed_size);
        }
        for (const auto& layer : metadata.layer_ranges) {
            if (layer.layer_start >= layer_start && layer.layer_start < layer_end) {
                json range = byteRange("layer", layer.offset, layer.size);
                range["layer"] = layer.layer_start;
                add(std::move(range), layer.size);
            }
        }
        if (include_output && metadata.output_offset > 0) {
            add(byteRange("output", metadata.output_offset, metadata.output_size),
                metadata.output_size);
        }
        if (overflow) {
            // Sizes no real file has: the header is not to be trusted.
            sendError(client_fd, 500, "Failed to parse GGUF metadata");
            return;
        }
        const size_t range_count = ranges.size();
        sendJson(client_fd, 200,
                 {{"gguf_path", gguf_path},
                  {"layer_end", layer_end},
                  {"layer_start", layer_start},
                  {"model_id", id},
                  {"range_count", range_count},
                  {"ranges", std::move(ranges)},
                  {"total_bytes", total_bytes}});
    } catch (const std::exception& e) {
        if (!response_sent_) {
            sendCleanError(client_fd, 400, std::string("Invalid JSON: ") + e.what());
        }
    }
}

}  // namespace korvax::data
