#pragma once

// The model registry's pieces that need no daemon: its file, the scan of model directories,
// model ids and the paths of a model's files. The daemon (src/models/model_registry_members.cpp)
// holds the registry map and its mutex and calls these with the mutex held where they touch
// the map.
//
// A registry is an ordered map from model id to the model's entry, a JSON value of any form;
// the scan writes objects, routes may write other keys.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvax::data {

using ModelRegistry = std::map<std::string, nlohmann::json>;

// Storage root used when the configured storage path is empty.
inline constexpr const char* kDefaultStorageRoot = "/var/lib/korvax/storage";
// Model directory scanned after the storage root's own, when it exists.
inline constexpr const char* kSharedModelDirectory = "/data/korvax/models";
// Seconds between two scans of the model-scan thread.
inline constexpr int kModelScanIntervalSeconds = 60;

// The configured storage path, or kDefaultStorageRoot when it is empty.
std::string modelStorageRoot(const std::string& storage_path);
// Storage root + "/model_registry.json" (joined as they stand).
std::string modelRegistryPath(const std::string& storage_path);
// Storage root + "/models", then kSharedModelDirectory when it exists now.
std::vector<std::string> modelDirectories(const std::string& storage_path);

// "mdl-" and 8 characters of [a-z0-9], from one process-wide generator; safe on any thread.
std::string generateModelId();
// "mdl-" + stem, every byte but an ASCII letter, digit, "_" or "-" replaced by "-".
std::string modelIdForStem(const std::string& stem);
// The format a model file's name gives ("gguf", "safetensors", "pytorch"), or "" for a file
// that is no model file.
std::string modelFileFormat(const std::string& file_name, const std::string& extension);
// The first quantization label the scan knows in the file name (case-sensitive), or "".
std::string scanQuantizationLabel(const std::string& file_name);
// False for ids that cannot name one model directory: empty, ".", "..", or holding "/", "\\",
// NUL or another control byte.
bool isAcceptableModelId(const std::string& id);

// Outcome of reading the registry file.
struct RegistryLoad {
    bool ok = true;     // false only for a file that exists and is no JSON document
    std::string error;  // the parser's message when !ok
};
// Adds the members of the file's "models" object to `registry` (ids present are replaced).
// A missing file loads nothing and succeeds; a document of another form loads nothing.
RegistryLoad loadRegistryFile(const std::string& path, ModelRegistry& registry);
// The file's content: {"models": {...}} indented by two spaces, no final newline. Throws the
// JSON library's type error for text that is not valid UTF-8.
std::string registryFileText(const ModelRegistry& registry);
// Writes the file by a temporary file and a rename, creating its directory; the old file stays
// whole on any failure. False with the reason in `error`.
bool saveRegistryFile(const std::string& path, const ModelRegistry& registry, std::string& error);

// One line the scan wants logged, in order.
struct ScanLogLine {
    bool is_error = false;
    std::string text;
};
struct ModelScanReport {
    int new_files = 0;
    std::vector<ScanLogLine> lines;
};
// One pass over `directories` (each skipped unless it is a directory; entries not descended
// into), adding an entry to `registry` for every model file whose path and stem it does not
// hold yet. A new entry never replaces one: its id is "mdl-" + the stem's id, with "-2", "-3",
// ... appended while taken. An entry that cannot be read (a looping or dangling link) and a name
// that is not valid UTF-8 are passed over with an error line and the scan goes on; a directory
// that cannot be listed gets an error line; nothing escapes. new_files counts the entries
// added: the registry changed exactly when it is above 0.
ModelScanReport scanModelDirectories(const std::vector<std::string>& directories,
                                     ModelRegistry& registry, int64_t now_seconds);

// Local path of a model file kept in tenant "default" storage: storage root +
// "/tenants/default/" + the storage path rule applied to `storage_dir` + `file_name` (joined
// without a separator), so the path stays inside the tenant's tree and is where the storage
// service wrote the file.
std::string modelFileLocalPath(const std::string& storage_path, const std::string& storage_dir,
                               const std::string& file_name);

}  // namespace korvax::data
