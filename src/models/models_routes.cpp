// Route handler of the daemon for /api/v1/models: the model registry (list, register, rescan,
// show, delete), a model's files in tenant "default" storage (upload, download) and the GGUF
// header of its model file (metadata, tensors, the byte ranges of a pull). Every route works in
// tenant "default" whatever the request's identity; the per-model routes hold
// model_registry_mutex from the look-up to the answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/json_numbers.h"
#include "common/memory_account.h"
#include "common/open_beneath.h"
#include "common/resource_ids.h"
#include "common/resource_shortage.h"
#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "daemon/request_document.h"
#include "daemon/stored_documents.h"
#include "models/gguf_parser.h"
#include "models/model_registry.h"
#include "storage/storage_paths.h"
#include "storage/storage_service.h"

namespace korvax::data {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using korvax::pipeline::GGUFModelMetadata;
using korvax::pipeline::GGUFParser;
using korvax::pipeline::GGUFStream;
using korvax::pipeline::GGUFTensorInfo;
using korvax::pipeline::GGUFTensorTable;

constexpr const char* kJsonType = "application/json";
constexpr const char* kOctetStream = "application/octet-stream";
constexpr const char* kModelTenant = "default";
constexpr const char* kModelsDirectory = "models/";
constexpr const char* kDefaultUploadName = "model.bin";
constexpr const char* kInvalidUploadName =
    "filename must name a file: not empty, \".\" or \"..\", nor holding control characters";
// An upload's file name with a part between two "/" longer than a file's name may be
// (fileNameLengthProblem: 255 bytes).
constexpr const char* kUploadNamePartTooLong =
    "filename has a part longer than 255 bytes (a name too long for a file)";
constexpr const char* kFallbackErrorText = "Internal server error";
constexpr const char* kModelFileMissing = "GGUF file not found for model: ";
constexpr const char* kModelFileOutside = "GGUF file leads outside the model storage of model: ";
constexpr const char* kMetadataTooLarge = "GGUF metadata too large for its file";
constexpr const char* kRangeBeyondFile = "Byte range beyond the end of the GGUF file";
constexpr const char* kInvalidModelId = "Invalid model ID";
// Bound of the metadata and tensor replies: bytes of reply per byte of the file, and bytes
// every reply may take beside them (the summary members).
constexpr uint64_t kMaxReplyBytesPerFileByte = 8;
constexpr uint64_t kReplySlackBytes = 64 * 1024;
// "/api/v1/models" and the one character after it, dropped whatever it is.
constexpr size_t kModelsPrefixLength = 15;

// Compact text of a reply. Texts from a model file (architecture, model type, tensor names) need
// not be UTF-8: bytes that are not are shown as U+FFFD, as the other routes show them.
std::string replyText(const json& document) {
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendJson(int client_fd, int status, const json& document) {
    ZaveVozava::sendResponse(client_fd, status, replyText(document), kJsonType);
}

// Why the storage refused to write the model file `file_name` (as stored, "." and ".." dropped)
// into the model's folder `directory`, when the request caused it: a part of the name that is a
// file where a folder must be, or a name that is a folder. Empty when neither is the cause.
std::string uploadPathProblem(StorageService& storage, const std::string& directory,
                              const std::string& file_name) {
    for (size_t slash = file_name.find('/');; slash = file_name.find('/', slash + 1)) {
        const bool last = slash == std::string::npos;
        const std::string part = file_name.substr(0, slash);
        const StorageResult found = storage.stat(kModelTenant, directory + part);
        if (!found.success || !found.entry) {
            return "";  // nothing there: the rest does not exist either
        }
        if (last) {
            return found.entry->is_directory ? "filename names a folder: " + replyText(json(part))
                                             : "";
        }
        if (!found.entry->is_directory) {
            return "filename's part " + replyText(json(part)) + " is a file, not a folder";
        }
    }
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

// `key` of a request object by the one checked reading (integerField: an integer from `lowest`,
// else refused naming the key and the value), or `fallback` when it is absent.
template <typename T>
T requestInteger(const json& object, const char* key, T fallback,
                 T lowest = std::numeric_limits<T>::min()) {
    const auto it = object.find(key);
    return it == object.end() ? fallback : integerField<T>(*it, key, lowest);
}

// The members of a register's and of a pull's body that are read: any other member is checked
// and passed over unbuilt.
const std::set<std::string> kRegisterMembers = {
    "id",    "name", "base_model", "format",       "backend_hint", "size_bytes",
    "files", "tags", "created_by", "quantization", "parameters"};
const std::set<std::string> kPullMembers = {"layer_start", "layer_end", "include_embedding",
                                            "include_output"};

// The body's `members`; throws std::invalid_argument when it is no object, and as requestJson
// when it is not JSON.
json parseObject(const std::string& body, const std::set<std::string>& members) {
    json parsed = requestMembers(body, members, UnreadMembers::kDropped).read;
    if (!parsed.is_object()) {
        throw std::invalid_argument("request body is not a JSON object");
    }
    return parsed;
}

// Where a model's GGUF file lies. A file kept in tenant "default" storage is opened below the
// tenant's folder, and a file the scan found below the model directory it lies in, so that a
// symbolic link in the model's folder cannot lead out of it (to another tenant's files or the
// host's); a "model_path" of the registry (written by the operator) is opened as it stands.
struct ModelFile {
    std::string shown_path;  // as replies name it
    std::string root;        // folder the file is opened below; empty for a "model_path"
    std::string relative;    // below root
    bool outside = false;    // names a place outside every model directory: never opened
};

// The file a scanned entry names: its "storage_path" is the file's full path, a file directly in
// one of the model directories the scan reads (the scan records nothing else). A path that
// names no file there (another folder, a "..", a path of an earlier storage root) is outside.
// Nothing for an entry that is not a scanned GGUF file.
std::optional<ModelFile> scannedGGUFFile(const json& entry, const std::string& storage_path) {
    const auto recorded = entry.find("storage_path");
    if (recorded == entry.end() || !recorded->is_string()) {
        return std::nullopt;
    }
    const std::string full_path = recorded->get<std::string>();
    const fs::path name_path = fs::path(full_path).filename();
    if (full_path.empty() || full_path.front() != '/' ||
        modelFileFormat(name_path.string(), name_path.extension().string()) != "gguf") {
        return std::nullopt;
    }
    for (const std::string& directory : modelDirectories(storage_path)) {
        const std::string prefix = directory + "/";
        if (full_path.size() <= prefix.size() || full_path.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string name = full_path.substr(prefix.size());
        if (name.find('/') == std::string::npos && name.find('\0') == std::string::npos) {
            return ModelFile{full_path, directory, name};
        }
    }
    return ModelFile{full_path, "", "", /*outside=*/true};
}

// The model's GGUF file: the first "files" element naming a .gguf file, in the model's storage
// directory; else its "model_path" (only one naming a .gguf file for the metadata route); else,
// for an entry with neither, the GGUF file the scan found. Nothing when there is none.
std::optional<ModelFile> findGGUFFile(const json& entry, const std::string& storage_path,
                                      bool model_path_needs_gguf) {
    const json files = entry.value("files", json::array());
    if (files.is_array()) {
        for (const json& file : files) {
            const std::string name = file.get<std::string>();
            if (name.find(".gguf") != std::string::npos) {
                const std::string storage_dir = entry.value("storage_path", "");
                return ModelFile{modelFileLocalPath(storage_path, storage_dir, name),
                                 modelStorageRoot(storage_path) + "/tenants/" + kModelTenant,
                                 sanitizeStoragePath(storage_dir + name)};
            }
        }
    }
    const std::string model_path = entry.value("model_path", "");
    if (!model_path.empty() &&
        (!model_path_needs_gguf || model_path.find(".gguf") != std::string::npos)) {
        return ModelFile{model_path, "", ""};
    }
    if (model_path.empty() && (!files.is_array() || files.empty())) {
        return scannedGGUFFile(entry, storage_path);
    }
    return std::nullopt;
}

// The open file, or -1 with errno set (EXDEV or ELOOP for a link that leads out).
int openModelFile(const ModelFile& file) {
    if (file.outside) {
        errno = EXDEV;
        return -1;
    }
    if (file.root.empty()) {
        return ::open(file.shown_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    return openFileBeneath(file.root, file.relative);
}

// A copy of model `id`'s entry, taken under `mutex`: the routes answer from the copy, so that
// no reply is sent (to a client that may read slowly) with the registry locked.
std::optional<json> copyEntry(std::mutex& mutex, const ModelRegistry& registry,
                              const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = registry.find(id);
    if (it == registry.end()) {
        return std::nullopt;
    }
    return it->second;
}

enum class GGUFRoute { kMetadata, kTensors, kPull };

// The 500 of a route whose model file does not read as GGUF.
std::string parseFailureText(GGUFRoute route, const std::string& gguf_path) {
    return route == GGUFRoute::kMetadata  ? "Failed to parse GGUF file: " + gguf_path
           : route == GGUFRoute::kTensors ? std::string("Failed to parse GGUF file")
                                          : std::string("Failed to parse GGUF metadata");
}

// The tensor table of a file whose summary was read, open to be read again tensor by tensor.
struct OpenTensorTable {
    std::unique_ptr<GGUFStream> stream;
    GGUFTensorTable table;
};

// Finds, opens and parses the GGUF file of the model whose entry is `entry` (nothing: no such
// model), or answers the request itself and returns false: 404 for no such model, no GGUF file
// or a file that is missing, 403 for a file reached through a link that leads out of the
// tenant's storage or the model directory (or a scanned path outside every model directory),
// 500 for a file that does not parse, or one that passes a limit of the reader (named). The
// tensor table is not held (GGUFParser::parseSummary; a pull keeps the layer ranges) but left
// open in `open_table`.
bool parseModelHeader(int client_fd, const std::optional<json>& entry,
                      const std::string& storage_path, const std::string& id, GGUFRoute route,
                      GGUFModelMetadata& metadata, std::string& gguf_path,
                      OpenTensorTable& open_table) {
    if (!entry) {
        sendModelNotFound(client_fd, id);
        return false;
    }
    const std::optional<ModelFile> file =
        findGGUFFile(*entry, storage_path, route == GGUFRoute::kMetadata);
    if (!file) {
        sendCleanError(client_fd, 404,
                       route == GGUFRoute::kPull ? std::string("No GGUF file found")
                                                 : "No GGUF file found for model: " + id);
        return false;
    }
    gguf_path = file->shown_path;
    const int fd = openModelFile(*file);
    if (fd < 0) {
        const int error = errno;
        if (noteIfResourceShortage(error)) {
            sendCleanError(client_fd, kResourceShortageStatus, resourceShortageText(error));
        } else if (error == EXDEV || error == ELOOP) {
            sendCleanError(client_fd, 403, kModelFileOutside + id);
        } else {
            sendCleanError(client_fd, 404, kModelFileMissing + id);
        }
        return false;
    }
    open_table.stream = std::make_unique<GGUFStream>(GGUFStream::OwnedDescriptor{fd});
    const auto ranges =
        route == GGUFRoute::kPull ? GGUFParser::LayerRanges::kKept : GGUFParser::LayerRanges::kNone;
    if (!GGUFParser::parseSummary(*open_table.stream, gguf_path, metadata, open_table.table,
                                  ranges)) {
        if (metadata.limit_passed != nullptr) {
            sendCleanError(client_fd, 500, metadata.limit_passed + std::string(": ") + gguf_path);
            return false;
        }
        sendCleanError(client_fd, 500, parseFailureText(route, gguf_path));
        return false;
    }
    return true;
}

// Most bytes a metadata or tensor reply may take: the reply is text about the file's own
// header, and every tensor record of a well-formed file gives less text than
// kMaxReplyBytesPerFileByte times its own bytes (numbers of at most 20 digits for 8 bytes,
// names escaped at most sixfold), so only a reply out of proportion to its file meets it.
uint64_t replyByteLimit(const GGUFModelMetadata& metadata) {
    return static_cast<uint64_t>(metadata.file_size_bytes) * kMaxReplyBytesPerFileByte +
           kReplySlackBytes;
}

enum class TensorReply {
    kWritten,
    kTooLarge,    // it would pass replyByteLimit
    kUnreadable,  // the table no longer reads as it did (the file changed)
    kNotWritten,  // the answer refused a write
};

// `document` dumped into `answer` with its "tensors" member (which must be an empty array)
// replaced by the tensor list, read again from `open_table` and written tensor by tensor, so that
// neither the table nor a document of every tensor is ever held. Object keys are sorted, so the
// member keeps its place, and the text '"tensors":[]' can only be that member: a quote inside a
// string value is always escaped.
TensorReply replyWithTensors(const json& document, const GGUFModelMetadata& metadata,
                             OpenTensorTable& open_table, AnswerText& answer) {
    const std::string head = replyText(document);
    const std::string marker = "\"tensors\":[]";
    const size_t list_end = head.find(marker) + marker.size() - 1;  // at its ']'
    const uint64_t limit = replyByteLimit(metadata);
    if (!answer.write(head.data(), list_end)) {
        return TensorReply::kNotWritten;
    }
    TensorReply outcome = TensorReply::kWritten;
    bool first = true;
    const bool read = GGUFParser::visitTensors(
        *open_table.stream, open_table.table, [&](const GGUFTensorInfo& tensor) {
            if ((!first && !answer.write(",", 1)) || !answer.write(replyText(tensor.toJson()))) {
                outcome = TensorReply::kNotWritten;
                return false;
            }
            first = false;
            if (answer.size() > limit) {
                outcome = TensorReply::kTooLarge;
                return false;
            }
            return true;
        });
    open_table.stream->close();
    if (outcome != TensorReply::kWritten) {
        return outcome;
    }
    if (!read) {
        return TensorReply::kUnreadable;
    }
    if (!answer.write(head.data() + list_end, head.size() - list_end)) {
        return TensorReply::kNotWritten;
    }
    return answer.size() <= limit ? TensorReply::kWritten : TensorReply::kTooLarge;
}

// Answers a metadata or tensor request with `document` and the tensor list (replyWithTensors);
// true when the 200 went out.
bool sendTensorReply(int client_fd, GGUFRoute route, const json& document,
                     const GGUFModelMetadata& metadata, OpenTensorTable& open_table,
                     const std::string& gguf_path, AnswerText& answer) {
    switch (replyWithTensors(document, metadata, open_table, answer)) {
        case TensorReply::kWritten:
            ZaveVozava::sendAnswerText(client_fd, 200, answer, kJsonType);
            return true;
        case TensorReply::kTooLarge:
            ZaveVozava::sendError(client_fd, 500, kMetadataTooLarge);
            return false;
        case TensorReply::kUnreadable:
            sendCleanError(client_fd, 500, parseFailureText(route, gguf_path));
            return false;
        case TensorReply::kNotWritten:
            break;
    }
    ZaveVozava::sendAnswerFailure(client_fd, answer);
    return false;
}

json byteRange(const char* type, int64_t offset, int64_t size) {
    return {{"type", type}, {"offset", offset}, {"size", size}};
}

}  // namespace

void ZaveVozava::handleModelsApi(int client_fd, const std::string& method, const std::string& path,
                                 std::string body) {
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
            downloadModel(client_fd, id);
        } else if (sub_path == "upload" && method == "POST") {
            uploadModel(client_fd, *storage, id, std::move(body));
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
        const json request = parseObject(body, kRegisterMembers);
        std::string id = request.value("id", "");
        if (id.empty()) {
            if (request.value("name", "").empty()) {
                sendError(client_fd, 400, "name or id is required");
                return;
            }
            id = generateModelId();
        } else if (!isAcceptableModelId(id)) {
            sendError(client_fd, 400, kInvalidModelId);
            return;
        } else if (const std::string too_long = recordIdLengthProblem(kInvalidModelId, id);
                   !too_long.empty()) {
            sendError(client_fd, 400, too_long);
            return;
        }
        const json entry = {
            {"name", request.value("name", id)},
            {"base_model", request.value("base_model", "")},
            {"format", request.value("format", "gguf")},
            {"backend_hint", request.value("backend_hint", "ollama")},
            {"size_bytes", requestInteger<int64_t>(request, "size_bytes", 0, 0)},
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
            // The registry outlives the request, and its entry and file change together.
            const ServiceMemory kept;
            model_registry[id] = entry;
            saveModelRegistry();
        }
        sendJson(client_fd, 201, withId(entry, id));
        logInfo("[ZaveVozava] Registered model: " + id + " (" +
                entry.at("name").get<std::string>() + ")");
    } catch (const JsonNumberOutOfRange& e) {
        // Names the field and the value itself: the document was valid JSON.
        if (!response_sent_) {
            sendCleanError(client_fd, 400, e.what());
        }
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
    const std::optional<json> entry = copyEntry(model_registry_mutex, model_registry, id);
    if (!entry) {
        sendModelNotFound(client_fd, id);
        return;
    }
    sendJson(client_fd, 200, withId(*entry, id));
}

void ZaveVozava::deleteModel(int client_fd, StorageService& storage, const std::string& id) {
    {
        std::lock_guard<std::mutex> lock(model_registry_mutex);
        const auto it = model_registry.find(id);
        if (it == model_registry.end()) {
            sendModelNotFound(client_fd, id);  // short: nothing a slow reader can hold up
            return;
        }
        const std::string own_directory = kModelsDirectory + id;
        const std::string storage_path = it->second.value("storage_path", "");
        if (!storage_path.empty()) {
            // Only the model's own folder goes: an entry naming any other storage path (a
            // scanned file's disk path, or an edited registry) keeps that path's files.
            if (isAcceptableModelId(id) && sanitizeStoragePath(storage_path) == own_directory) {
                storage.remove(kModelTenant, own_directory, /*recursive=*/true);
            }
        }
        const ServiceMemory kept;  // the registry's memory; its entry and file go together
        model_registry.erase(it);
        saveModelRegistry();
    }
    sendJson(client_fd, 200, {{"id", id}, {"status", "deleted"}});
    logInfo("[ZaveVozava] Deleted model: " + id);
}

void ZaveVozava::downloadModel(int client_fd, const std::string& id) {
    const std::optional<json> entry = copyEntry(model_registry_mutex, model_registry, id);
    if (!entry) {
        sendModelNotFound(client_fd, id);
        return;
    }
    const json files = entry->value("files", json::array());
    const std::string directory = entry->value("storage_path", "");
    if (files.empty() || directory.empty()) {
        sendError(client_fd, 404, "No model files available for download");
        return;
    }
    // Sent from where it is stored: a model file is far larger than any request's memory.
    std::string error;
    if (!sendStoredFile(client_fd, kModelTenant, directory + files.at(0).get<std::string>(),
                        kOctetStream, "", &error)) {
        sendError(client_fd, 404, "Model file not found in storage");
    }
}

void ZaveVozava::uploadModel(int client_fd, StorageService& storage, const std::string& id,
                             std::string body) {
    // The file's bytes are held once: moved out of the body (raw form) or out of the form's
    // text (JSON form, whose body is then let go), never copied; or left in the file the body
    // arrived in.
    StorageWriteRequest request;
    request.tenant_id = kModelTenant;
    request.content_type = kOctetStream;
    std::string file_name = kDefaultUploadName;
    UploadForm form;
    BudgetHold form_memory;
    int refusal_status = 0;
    std::string refusal;
    if (!readUploadForm(body, &form, &form_memory, &refusal_status, &refusal)) {
        sendError(client_fd, refusal_status, refusal);
        return;
    }
    // Any body that is not the JSON form (an object whose "filename" and "data", where given,
    // are texts) is the file itself.
    const bool json_form = form.is_object && (!form.filename.present || form.filename.is_text) &&
                           (!form.data.present || form.data.is_text);
    if (json_form) {
        if (form.filename.present) {
            // Recorded by the name it is stored under: the storage drops "." and ".." segments
            // (a name that climbs stays in the model's folder). A name that comes down to none,
            // or holds control characters, is refused.
            file_name = sanitizeStoragePath(form.filename.text);
            if (file_name.empty() || holdsControlByte(form.filename.text)) {
                sendError(client_fd, 400, kInvalidUploadName);
                return;
            }
            if (const std::string too_long =
                    fileNameLengthProblem(file_name, kUploadNamePartTooLong);
                !too_long.empty()) {
                sendError(client_fd, 400, too_long);
                return;
            }
        }
        request.data = std::move(form.data.text);
        if (form.data.in_file) {
            request.data_file = form.data_file.get();  // the form keeps it open
        }
        std::string().swap(body);
    } else if (currentRequestBody().file >= 0) {
        request.data_file = currentRequestBody().file;
    } else {
        request.data = std::move(body);
    }
    struct stat body_file_info {};
    const bool from_file =
        request.data_file >= 0 && ::fstat(request.data_file, &body_file_info) == 0;
    if (request.data.empty() && (!from_file || body_file_info.st_size == 0)) {
        sendError(client_fd, 400, "No file data provided");
        return;
    }
    const size_t size =
        from_file ? static_cast<size_t>(body_file_info.st_size) : request.data.size();
    {
        std::lock_guard<std::mutex> lock(model_registry_mutex);
        const auto it = model_registry.find(id);
        if (it == model_registry.end()) {
            sendModelNotFound(client_fd, id);
            return;
        }
        json& entry = it->second;
        const std::string directory = entry.value("storage_path", kModelsDirectory + id + "/");
        request.path = directory + file_name;
        const StorageResult written = storage.write(request);
        if (isQuotaRefusal(written)) {
            sendJson(client_fd, kQuotaRefusalStatus, written.toJson());
            return;
        }
        // A write the system failed (a full disk) is the server's error; one the file name made
        // impossible is the client's, answered with what in the name is wrong.
        if (!written.success && written.system_failure) {
            sendError(client_fd, 500, "Failed to write file to storage");
            return;
        }
        if (!written.success) {
            const std::string problem = uploadPathProblem(storage, directory, file_name);
            sendError(client_fd, 400, problem.empty() ? written.error : problem);
            return;
        }
        std::string().swap(request.data);
        // The file is written: the registry's entry and file follow it whole.
        const ServiceMemory kept;
        if (!entry.contains("files") || !entry.at("files").is_array()) {
            entry["files"] = json::array();
        }
        json& files = entry["files"];
        if (std::find(files.begin(), files.end(), json(file_name)) == files.end()) {
            files.push_back(file_name);
        }
        entry["size_bytes"] = size;
        saveModelRegistry();
    }
    sendJson(
        client_fd, 201,
        {{"filename", file_name}, {"model_id", id}, {"size_bytes", size}, {"status", "uploaded"}});
    logInfo("[ZaveVozava] Uploaded file for model " + id + ": " + file_name + " (" +
            std::to_string(size) + " bytes)");
}

void ZaveVozava::sendModelMetadata(int client_fd, const std::string& id) {
    GGUFModelMetadata metadata;
    std::string gguf_path;
    OpenTensorTable open_table;
    if (!parseModelHeader(client_fd, copyEntry(model_registry_mutex, model_registry, id),
                          config.storage_path, id, GGUFRoute::kMetadata, metadata, gguf_path,
                          open_table)) {
        return;
    }
    json document = metadata.summaryJson();
    document["model_id"] = id;
    document["gguf_path"] = gguf_path;
    document["tensors"] = json::array();
    AnswerText answer = answerText();
    if (!sendTensorReply(client_fd, GGUFRoute::kMetadata, document, metadata, open_table, gguf_path,
                         answer)) {
        return;
    }
    logInfo("[ZaveVozava] Parsed GGUF metadata for " + id + ": " +
            std::to_string(metadata.total_layers) +
            " layers, hidden_size=" + std::to_string(metadata.hidden_size));
}

void ZaveVozava::sendModelTensors(int client_fd, const std::string& id) {
    GGUFModelMetadata metadata;
    std::string gguf_path;
    OpenTensorTable open_table;
    if (!parseModelHeader(client_fd, copyEntry(model_registry_mutex, model_registry, id),
                          config.storage_path, id, GGUFRoute::kTensors, metadata, gguf_path,
                          open_table)) {
        return;
    }
    const json document = {
        {"model_id", id}, {"tensor_count", metadata.tensor_count}, {"tensors", json::array()}};
    AnswerText answer = answerText();
    sendTensorReply(client_fd, GGUFRoute::kTensors, document, metadata, open_table, gguf_path,
                    answer);
}

void ZaveVozava::pullModelRanges(int client_fd, const std::string& id, const std::string& body) {
    const std::optional<json> entry = copyEntry(model_registry_mutex, model_registry, id);
    if (!entry) {
        sendModelNotFound(client_fd, id);
        return;
    }
    try {
        const json request = parseObject(body, kPullMembers);
        const int32_t layer_start = requestInteger<int32_t>(request, "layer_start", -1);
        const int32_t layer_end = requestInteger<int32_t>(request, "layer_end", -1);
        const bool include_embedding = request.value("include_embedding", false);
        const bool include_output = request.value("include_output", false);

        GGUFModelMetadata metadata;
        std::string gguf_path;
        OpenTensorTable open_table;  // the layer ranges are all a pull reads of the table
        if (!parseModelHeader(client_fd, entry, config.storage_path, id, GGUFRoute::kPull, metadata,
                              gguf_path, open_table)) {
            return;
        }
        json ranges = json::array();
        int64_t total_bytes = 0;
        bool overflow = false;
        bool beyond_end = false;
        auto add = [&](json range, int64_t offset, int64_t size) {
            overflow = overflow || __builtin_add_overflow(total_bytes, size, &total_bytes);
            // A range is a piece of this file: one past its end is a header not to be trusted.
            beyond_end =
                beyond_end || offset < 0 || size < 0 || offset > metadata.file_size_bytes - size;
            ranges.push_back(std::move(range));
        };
        if (include_embedding && metadata.embed_offset > 0) {
            add(byteRange("embedding", metadata.embed_offset, metadata.embed_size),
                metadata.embed_offset, metadata.embed_size);
        }
        for (const auto& layer : metadata.layer_ranges) {
            if (layer.layer_start >= layer_start && layer.layer_start < layer_end) {
                json range = byteRange("layer", layer.offset, layer.size);
                range["layer"] = layer.layer_start;
                add(std::move(range), layer.offset, layer.size);
            }
        }
        if (include_output && metadata.output_offset > 0) {
            add(byteRange("output", metadata.output_offset, metadata.output_size),
                metadata.output_offset, metadata.output_size);
        }
        if (overflow) {
            // Sizes no real file has: the header is not to be trusted.
            sendError(client_fd, 500, "Failed to parse GGUF metadata");
            return;
        }
        if (beyond_end) {
            sendError(client_fd, 400, kRangeBeyondFile);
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
    } catch (const JsonNumberOutOfRange& e) {
        // Names the field and the value itself: the document was valid JSON.
        if (!response_sent_) {
            sendCleanError(client_fd, 400, e.what());
        }
    } catch (const std::exception& e) {
        if (!response_sent_) {
            sendCleanError(client_fd, 400, std::string("Invalid JSON: ") + e.what());
        }
    }
}

}  // namespace korvax::data
