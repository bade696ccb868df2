/*
 * Keeps a map of model entries in step with a JSON file and with the model files found on disk.
 * Loading merges the file into the map, a scan adds entries for files the map does not know, and
 * saving writes the whole map back as one document. The scan takes a file's format, label and id
 * from its name alone and never opens the file. Nothing here locks the map, so the caller must
 * keep other threads off it; only the random id generator has a lock of its own.
 */
#include "models/model_registry.h"

#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include "common/bounded_json.h"
#include "storage/atomic_file.h"
#include "storage/storage_paths.h"

namespace korvax::data {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kModelIdPrefix = "mdl-";
constexpr const char* kModelIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kModelIdRandomChars = 8;
constexpr uint64_t kBytesPerMiB = 1048576;
constexpr int kRegistryIndent = 2;
// Labels the scan looks for in a file name, in the order they are tried.
constexpr const char* kScanQuantizationLabels[] = {"Q8_0", "Q4_K_M", "Q4_K_S", "Q5_K_M", "Q6_K",
                                                   "Q4_0", "Q5_0",   "F16",    "F32"};

// Plain range tests do not depend on the locale, and bytes of 0x80 and above fall outside every
// range.
bool isIdByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// True when the JSON writer takes the text (valid UTF-8 throughout).
bool isWritableText(const std::string& text) {
    // The dump's default error handling throws on invalid UTF-8, so a trial dump is the test.
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

}  // namespace

std::string modelStorageRoot(const std::string& storage_path) {
    return storage_path.empty() ? kDefaultStorageRoot : storage_path;
}

std::string modelRegistryPath(const std::string& storage_path) {
    return modelStorageRoot(storage_path) + "/model_registry.json";
}

std::vector<std::string> modelDirectories(const std::string& storage_path) {
    // Listed even when it does not exist; the scan passes over what is no directory.
    std::vector<std::string> directories = {modelStorageRoot(storage_path) + "/models"};
    std::error_code ignored;
    if (fs::exists(kSharedModelDirectory, ignored)) {
        directories.push_back(kSharedModelDirectory);
    }
    return directories;
}

std::string generateModelId() {
    // Guards the shared generator: connection threads register models at the same time.
    static std::mutex generator_mutex;
    static std::mt19937 generator{std::random_device{}()};
    // Both ends are included: 0 to 35 covers the 36 characters of kModelIdAlphabet, and the two
    // must change together.
    std::uniform_int_distribution<int> index(0, 35);
    std::string id = kModelIdPrefix;
    std::lock_guard<std::mutex> lock(generator_mutex);
    for (int i = 0; i < kModelIdRandomChars; ++i) {
        id += kModelIdAlphabet[index(generator)];
    }
    return id;
}

// Works byte by byte: "llama 3.1" gives "mdl-llama-3-1", and a two-byte UTF-8 letter gives two
// dashes. Different stems can therefore share an id, which unusedScanId settles for the scan.
std::string modelIdForStem(const std::string& stem) {
    std::string id = kModelIdPrefix + stem;
    for (char& c : id) {
        if (!isIdByte(c)) {
            c = '-';
        }
    }
    return id;
}

// The extension comes with its dot and is compared case-sensitively. A .bin file counts only with
// "model" in its name: "pytorch_model.bin" does, "vocab.bin" does not.
std::string modelFileFormat(const std::string& file_name, const std::string& extension) {
    if (extension == ".gguf") {
        return "gguf";
    }
    if (extension == ".safetensors") {
        return "safetensors";
    }
    if (extension == ".bin" && file_name.find("model") != std::string::npos) {
        return "pytorch";
    }
    return "";
}

std::string scanQuantizationLabel(const std::string& file_name) {
    // The list's order decides, not the place in the name: "m-F16-Q8_0.gguf" gives "Q8_0".
    for (const char* label : kScanQuantizationLabels) {
        if (file_name.find(label) != std::string::npos) {
            return label;
        }
    }
    return "";
}

bool isAcceptableModelId(const std::string& id) {
    if (id.empty() || id == "." || id == "..") {
        return false;
    }
    // As unsigned char, the bytes of non-ASCII text are 0x80 and above and pass; as a signed char
    // they would be negative and fail the test against 0x20.
    for (unsigned char c : id) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

RegistryLoad loadRegistryFile(const std::string& path, ModelRegistry& registry) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return {};
    }
    std::stringstream content;
    content << file.rdbuf();
    json document;
    try {
        // The whole text is parsed before the first entry is merged, so a file that does not parse
        // leaves the registry as it was.
        document = parseBoundedJson(content.str());
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
    if (document.is_object()) {
        const auto models = document.find("models");
        if (models != document.end() && models->is_object()) {
            for (auto it = models->begin(); it != models->end(); ++it) {
                registry[it.key()] = it.value();
            }
        }
    }
    return {};
}

std::string registryFileText(const ModelRegistry& registry) {
    // Starts as an object so that an empty registry is written as {} and not as null.
    json models = json::object();
    for (const auto& [id, entry] : registry) {
        models[id] = entry;
    }
    return json{{"models", std::move(models)}}.dump(kRegistryIndent);
}

bool saveRegistryFile(const std::string& path, const ModelRegistry& registry, std::string& error) {
    std::string text;
    // The text is made before the disk is touched: an entry that cannot be serialised fails the
    // save without creating a folder.
    try {
        text = registryFileText(registry);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    const size_t slash = path.rfind('/');
    // A bare file name has no folder to create, and for a file directly under "/" the folder is
    // the root.
    if (slash != std::string::npos && slash > 0) {
        std::error_code ec;
        fs::create_directories(path.substr(0, slash), ec);
        if (ec) {
            error = ec.message();
            return false;
        }
    }
    return replaceFileAtomically(path, text, /*sync=*/true, &error);
}

namespace {

// A registry id for a scanned file that names no registered model: the stem's id, or that id
// with "-2", "-3", ... when another model holds it ("a b" and "a-b" both come down to "mdl-a-b").
std::string unusedScanId(const ModelRegistry& registry, const std::string& stem) {
    const std::string base = modelIdForStem(stem);
    std::string id = base;
    // Each try starts from base again, so a third holder gets "-3" and not "-2-3".
    for (int suffix = 2; registry.count(id) != 0; ++suffix) {
        id = base + "-" + std::to_string(suffix);
    }
    return id;
}

// Either match is enough. With "x.gguf" registered under the name "x", an "x.safetensors" or a
// second "x.gguf" in another directory counts as known and gets no entry.
bool isKnownModelFile(const ModelRegistry& registry, const std::string& full_path,
                      const std::string& stem) {
    for (const auto& [id, entry] : registry) {
        if (!entry.is_object()) {
            continue;
        }
        const auto path = entry.find("storage_path");
        const auto name = entry.find("name");
        if ((path != entry.end() && path->is_string() && *path == full_path) ||
            (name != entry.end() && name->is_string() && *name == stem)) {
            return true;
        }
    }
    return false;
}

}  // namespace

ModelScanReport scanModelDirectories(const std::vector<std::string>& directories,
                                     ModelRegistry& registry, int64_t now_seconds) {
    ModelScanReport report;
    // Entries join the registry as they are found, so for two files with the same stem the earlier
    // directory wins.
    for (const std::string& directory : directories) {
        // Caught per directory, so that an exception in one leaves the later ones to be scanned.
        try {
            std::error_code ec;
            if (!fs::is_directory(directory, ec)) {
                continue;
            }
            fs::directory_iterator item(directory, ec);
            if (ec) {
                report.lines.push_back(
                    {true, "[ZaveVozava] Error scanning " + directory + ": " + ec.message()});
                continue;
            }
            // The increment that takes ec does not throw; on an error the iterator becomes the
            // end, which stops the loop with ec set.
            for (; item != fs::directory_iterator(); item.increment(ec)) {
                // Only the last extension is split off: "a.b.gguf" has the extension ".gguf" and
                // the stem "a.b".
                const fs::path name_path = item->path().filename();
                const std::string file_name = name_path.string();
                const std::string extension = name_path.extension().string();
                const std::string stem = name_path.stem().string();
                const std::string format = modelFileFormat(file_name, extension);
                if (format.empty()) {
                    continue;
                }
                // Keep this plain join: scannedGGUFFile finds the file again by cutting the
                // directory and "/" off the front.
                const std::string full_path = directory + "/" + file_name;
                // One such path in the registry would make registryFileText throw, and with it
                // every later save fail.
                if (!isWritableText(full_path)) {
                    report.lines.push_back(
                        {true,
                         "[ZaveVozava] Skipping model file whose name is not valid UTF-8 in " +
                             directory});
                    continue;
                }
                // One entry that cannot be read (a link that loops or leads nowhere, a file
                // gone since the listing) is passed over; the rest of the folder is scanned.
                std::error_code entry_error;
                const bool regular = item->is_regular_file(entry_error);
                const uint64_t size =
                    regular && !entry_error ? fs::file_size(item->path(), entry_error) : 0;
                // Must come before the test of regular, which is false after an error too and
                // would drop the file without a line.
                if (entry_error) {
                    report.lines.push_back({true, "[ZaveVozava] Skipping unreadable model file " +
                                                      full_path + ": " + entry_error.message()});
                    continue;
                }
                // Passed over without a line, since a repeated scan meets the same known files
                // each time.
                if (!regular || isKnownModelFile(registry, full_path, stem)) {
                    continue;
                }
                // The entry holds no id of its own: the map's key is the id, and the routes add it
                // to their replies.
                json model = {{"name", stem},
                              {"filename", file_name},
                              {"format", format},
                              {"size_bytes", size},
                              {"storage_path", full_path},
                              {"storage_dir", directory},
                              {"auto_discovered", true},
                              {"discovered_at", now_seconds}};
                const std::string quantization = scanQuantizationLabel(file_name);
                if (!quantization.empty()) {
                    model["quantization"] = quantization;
                }
                // Never over a registered model: a colliding id gets a suffix.
                registry[unusedScanId(registry, stem)] = std::move(model);
                ++report.new_files;
                // The size is whole MiB, rounded down: 5000000000 bytes show as 4768MB, and a file
                // under 1048576 bytes as 0MB.
                report.lines.push_back(
                    {false, "[ZaveVozava] Auto-discovered model: " + stem + " (" + format + ", " +
                                std::to_string(size / kBytesPerMiB) + "MB) at " + full_path});
            }
            // Failures of single files went to entry_error, so ec tells only of a listing that
            // broke off; entries added before that stay.
            if (ec) {
                report.lines.push_back(
                    {true, "[ZaveVozava] Error scanning " + directory + ": " + ec.message()});
            }
        } catch (const std::exception& e) {
            report.lines.push_back(
                {true, "[ZaveVozava] Error scanning " + directory + ": " + e.what()});
        }
    }
    return report;
}

// storage_dir has to bring its own trailing "/", as the "models/<id>/" of a registered model does.
// findGGUFFile opens the file by the same joined text, so a change here must be made there too, or
// replies would name another path than the one read.
std::string modelFileLocalPath(const std::string& storage_path, const std::string& storage_dir,
                               const std::string& file_name) {
    return modelStorageRoot(storage_path) + "/tenants/default/" +
           sanitizeStoragePath(storage_dir + file_name);
}

}  // namespace korvax::data
