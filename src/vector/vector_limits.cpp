/*
 * Checks the ids, settings, paths and embeddings of the vector storage, and puts usable values in
 * place of stored settings that fail. The error functions answer with a reason as text, where ""
 * means accepted. Small helpers and two tables of member pointers hold each rule once.
 * usableVectorSettings replaces what breaks a rule, refusedVectorSettings reports the same
 * findings next to the replacements, and vectorConfigError applies the rules to a new
 * configuration. Nothing here keeps changing state: the tables and default settings are constant,
 * and each function works from its arguments and, for paths, the file system.
 */
#include "vector/vector_limits.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include "common/curl_transfer.h"
#include "common/json_numbers.h"
#include "common/resource_ids.h"
#include "common/url_credentials.h"
#include "vector/vector_file_names.h"

namespace korvax::data {

// Measures the id as it will stand in a file name, not as it was given: ten "_" count as 30 bytes,
// since each becomes "%5F". Only the length is judged, so an existing namespace whose id breaks
// the stricter rule for new ones can still be used.
std::string vectorIdError(const std::string& id, const char* kind) {
    if (escapeVectorId(id).size() > kMaxVectorIdFileBytes) {
        return std::string(kind) + " id too long (at most " +
               std::to_string(kMaxVectorIdFileBytes) +
               " bytes; '/', '\\', '_', '%' and control bytes count 3)";
    }
    return "";
}

std::string newVectorIdError(const std::string& id, const char* kind) {
    // The narrower length limit first, so that a long id is told the limit that applies.
    if (std::string too_long = vectorIdError(id, kind); !too_long.empty()) {
        return too_long;
    }
    return pathIdProblem(std::string(kind) + " id", id);
}

// Reports the first problem found, in the order id, name, description, dimension. The id has to
// pass the rule for new ids, not just the length limit.
std::string namespaceRecordError(const VectorNamespace& ns) {
    std::string error = newVectorIdError(ns.id, "Namespace");
    if (!error.empty()) {
        return error;
    }
    if (ns.name.size() > kMaxNamespaceNameBytes) {
        return "Namespace name too long (at most " + std::to_string(kMaxNamespaceNameBytes) +
               " bytes)";
    }
    if (ns.description.size() > kMaxNamespaceDescriptionBytes) {
        return "Namespace description too long (at most " +
               std::to_string(kMaxNamespaceDescriptionBytes) + " bytes)";
    }
    // 0 is accepted here, unlike in dimensionError, which starts at 1: the ingest takes the
    // provider's dimension when a namespace's is 0 or less.
    if (ns.embedding_dim < 0 || ns.embedding_dim > kMaxEmbeddingDimension) {
        return "Namespace embedding_dim must be between 0 and " +
               std::to_string(kMaxEmbeddingDimension);
    }
    return "";
}

namespace {

// The URL settings, each with the name answers give it and the word its reasons start with.
struct UrlSetting {
    const char* field;
    const char* reason_prefix;
    // Exactly one of the two member pointers is set in each row. settingOf tries this one first
    // and follows the other without a check, so a row with both null would be undefined behaviour.
    std::string VectorStorageConfig::*member;
    std::string EmbeddingConfig::*embedding_member;
};

// The reference points into `config`, so it is valid only as long as that object lives.
const std::string& settingOf(const VectorStorageConfig& config, const UrlSetting& setting) {
    return setting.member != nullptr ? config.*setting.member
                                     : config.embedding.*setting.embedding_member;
}

// The order matters to vectorConfigError, which returns at the first bad URL;
// refusedVectorSettings lists them all in this order.
const UrlSetting kUrlSettings[] = {
    {"embedding.url", "Embedding ", nullptr, &EmbeddingConfig::url},
    // Stored only, but shown to clients and read by tools as the address of a peer.
    {"chromadb_url", "ChromaDB ", &VectorStorageConfig::chromadb_url, nullptr},
};

}  // namespace

namespace {

std::string dimensionError(int32_t dimension) {
    if (dimension < 1 || dimension > kMaxEmbeddingDimension) {
        return "Embedding dimension must be between 1 and " +
               std::to_string(kMaxEmbeddingDimension);
    }
    return "";
}

// With a chunk_size of 500 an overlap of 499 passes and 500 does not, because fixed windows
// advance by size minus overlap and need a step of at least 1. A negative chunk_size skips the
// rule: the chunking then treats the size as unlimited, so there is no next window to step to.
std::string chunkingError(const VectorStorageConfig& config) {
    if (config.chunk_size >= 0 && config.chunk_overlap >= config.chunk_size) {
        return "chunk_overlap must be less than chunk_size";
    }
    return "";
}

// The integer settings held to a range, each with the value that stands in for a stored one
// out of it.
struct RangedSetting {
    const char* field;
    int32_t VectorStorageConfig::*member;
    int32_t EmbeddingConfig::*embedding_member;
    int32_t lowest;
    int32_t highest;
    int32_t stand_in;
};

// Has to stand above kRangedSettings, which copies values out of it: objects in one source file
// are initialised in the order they are defined.
const VectorStorageConfig kDefaultSettings;

const RangedSetting kRangedSettings[] = {
    {"search_threads", &VectorStorageConfig::search_threads, nullptr, 1, kMaxSearchThreads,
     kDefaultSettings.search_threads},
    {"backend", &VectorStorageConfig::backend, nullptr, 0, kMaxVectorBackend,
     kDefaultSettings.backend},
    // Earlier builds made the local provider of every type but 0: so it stays.
    {"embedding.type", nullptr, &EmbeddingConfig::type, 0, kLocalEmbeddingType,
     kLocalEmbeddingType},
    {"embedding.batch_size", nullptr, &EmbeddingConfig::batch_size, 1, kMaxStoredBatchSize,
     kDefaultSettings.embedding.batch_size},
    {"max_batch_size", &VectorStorageConfig::max_batch_size, nullptr, 1, kMaxStoredBatchSize,
     kDefaultSettings.max_batch_size},
};

int32_t& settingOf(VectorStorageConfig& config, const RangedSetting& setting) {
    return setting.member != nullptr ? config.*setting.member
                                     : config.embedding.*setting.embedding_member;
}

// The cast only lets this overload share the choice of member with the one above. The value is
// copied out and nothing is written through the reference.
int32_t settingOf(const VectorStorageConfig& config, const RangedSetting& setting) {
    return settingOf(const_cast<VectorStorageConfig&>(config), setting);
}

// Both bounds belong to the range, so a setting of 1 to 8 accepts 1 and 8.
bool outOfRange(const VectorStorageConfig& config, const RangedSetting& setting) {
    const int32_t value = settingOf(config, setting);
    return value < setting.lowest || value > setting.highest;
}

// "<field> must be an integer from <lowest> to <highest>".
std::string rangeReason(const RangedSetting& setting) {
    return std::string(setting.field) + " must be an integer from " +
           std::to_string(setting.lowest) + " to " + std::to_string(setting.highest);
}

// Why a stored member of the wrong type is refused: the kind of value its setting takes.
std::string unreadableReason(const std::string& field) {
    // Whatever is in neither set and is not "embedding" is described as a number, so a new text or
    // flag setting must be added here to get the right reason.
    static const std::set<std::string> kTexts = {"storage_path", "chromadb_url", "embedding.url",
                                                 "embedding.model", "embedding.api_key"};
    static const std::set<std::string> kFlags = {"enabled", "semantic_chunking"};
    if (field == "embedding") {
        return "embedding must be an object";
    }
    if (kTexts.count(field) != 0) {
        return field + " must be a string";
    }
    if (kFlags.count(field) != 0) {
        return field + " must be true or false";
    }
    return field + " must be a number";
}

// The setting named `field` ("embedding.dimension") of `config` as the answers show it: a text
// as it is (a URL masked), any other value as its JSON text.
std::string settingText(const VectorStorageConfig& config, const std::string& field) {
    VectorStorageConfig plain = config;
    // Drops the raw values that could not be read, so that the JSON made below cannot depend on
    // them and shows the typed members.
    plain.unreadable.clear();
    const nlohmann::json document = plain.toJson();
    const nlohmann::json::json_pointer at = vectorSettingPointer(field);
    if (!document.contains(at)) {
        return "";
    }
    const nlohmann::json& value = document.at(at);
    return value.is_string() ? maskUrlCredentials(value.get<std::string>())
                             : maskUrlCredentialsInText(dumpReplacing(value));
}

}  // namespace

// Lists every finding instead of stopping at the first. Each entry holds the field, the stored
// value, the reason and the value used in its place; the last is taken from usableVectorSettings,
// so the report and the running settings agree. URLs are masked before they go in.
std::vector<RefusedVectorSetting> refusedVectorSettings(const VectorStorageConfig& config) {
    const VectorStorageConfig usable = usableVectorSettings(config);
    std::vector<RefusedVectorSetting> refused;
    for (const auto& [field, value] : config.unreadable) {
        refused.push_back({field, maskUrlCredentialsInText(dumpReplacing(value)),
                           unreadableReason(field), settingText(usable, field)});
    }
    // By now config.storage_path holds the replacement folder; the path that was refused survives
    // only in refused_storage_path.
    if (config.refused_storage_path) {
        refused.push_back({"storage_path", config.refused_storage_path->path,
                           config.refused_storage_path->reason, config.storage_path});
    }
    for (const UrlSetting& setting : kUrlSettings) {
        const std::string& url = settingOf(config, setting);
        // The remote embedder needs its URL: an empty one leaves it nowhere to go.
        const bool required = setting.embedding_member != nullptr && usable.embedding.type == 0;
        // `required` follows the usable type, not the stored one: an out-of-range type falls back
        // to the local embedder, which needs no URL. The last member stays empty because
        // usableVectorSettings puts nothing in place of a bad URL.
        if (const std::string why = peerUrlError(url, required); !why.empty()) {
            refused.push_back(
                {setting.field, maskUrlCredentials(url), setting.reason_prefix + why, ""});
        }
    }
    if (const std::string why = dimensionError(config.embedding.dimension); !why.empty()) {
        refused.push_back({"embedding.dimension", std::to_string(config.embedding.dimension), why,
                           std::to_string(usable.embedding.dimension)});
    }
    // The rule spans two settings but is reported once, under chunk_overlap, although chunk_size
    // falls back to its default as well.
    if (const std::string why = chunkingError(config); !why.empty()) {
        refused.push_back({"chunk_overlap", std::to_string(config.chunk_overlap), why,
                           std::to_string(usable.chunk_overlap)});
    }
    for (const RangedSetting& setting : kRangedSettings) {
        if (outOfRange(config, setting)) {
            refused.push_back({setting.field, std::to_string(settingOf(config, setting)),
                               rangeReason(setting), std::to_string(settingOf(usable, setting))});
        }
    }
    return refused;
}

// Tests the stored `config` and writes to the copy, so one replacement cannot influence the next
// check. URLs and the unreadable values are carried over as they are.
VectorStorageConfig usableVectorSettings(const VectorStorageConfig& config) {
    VectorStorageConfig usable = config;
    usable.refused_storage_path.reset();  // storage_path already holds the folder in its place
    const VectorStorageConfig defaults;
    if (!dimensionError(config.embedding.dimension).empty()) {
        usable.embedding.dimension = defaults.embedding.dimension;
    }
    if (!chunkingError(config).empty()) {
        // Both are reset together, since the stored size next to the default overlap could break
        // the rule again.
        usable.chunk_size = defaults.chunk_size;
        usable.chunk_overlap = defaults.chunk_overlap;
    }
    for (const RangedSetting& setting : kRangedSettings) {
        if (outOfRange(config, setting)) {
            settingOf(usable, setting) = setting.stand_in;
        }
    }
    return usable;
}

int32_t vectorBackendInForce(const VectorStorageConfig& config) {
    return usableVectorSettings(config).backend;
}

nlohmann::json refusedVectorSettingsJson(const VectorStorageConfig& config) {
    nlohmann::json list = nlohmann::json::array();
    for (const RefusedVectorSetting& setting : refusedVectorSettings(config)) {
        nlohmann::json entry = {
            {"field", setting.field}, {"reason", setting.reason}, {"value", setting.value}};
        // Leaves the key out when nothing took the setting's place, as with a refused URL, instead
        // of sending an empty text.
        if (!setting.in_force.empty()) {
            entry["in_force"] = setting.in_force;
        }
        list.push_back(std::move(entry));
    }
    return list;
}

// Returns the first reason only. With `kept`, a setting equal to the kept one is not checked, so
// an old stored value that breaks today's rules does not block a change to something else; with
// null everything is checked. storage_path is not looked at here, storagePathError judges it.
std::string vectorConfigError(const VectorStorageConfig& config, const VectorStorageConfig* kept) {
    if (kept == nullptr || config.embedding.dimension != kept->embedding.dimension) {
        if (std::string refused = dimensionError(config.embedding.dimension); !refused.empty()) {
            return refused;
        }
    }
    for (const UrlSetting& setting : kUrlSettings) {
        const std::string& url = settingOf(config, setting);
        if (kept != nullptr && url == settingOf(*kept, setting)) {
            continue;
        }
        // Never required here, whatever the embedding type, unlike in refusedVectorSettings.
        if (const std::string refused = peerUrlError(url, /*required=*/false); !refused.empty()) {
            return setting.reason_prefix + refused;
        }
    }
    // A change to either one brings back the check of the pair: with a kept size of 500 and
    // overlap of 100, lowering only the size to 80 is refused.
    if (kept == nullptr || config.chunk_size != kept->chunk_size ||
        config.chunk_overlap != kept->chunk_overlap) {
        if (std::string refused = chunkingError(config); !refused.empty()) {
            return refused;
        }
    }
    for (const RangedSetting& setting : kRangedSettings) {
        const int32_t value = settingOf(config, setting);
        if ((kept == nullptr || value != settingOf(*kept, setting)) &&
            outOfRange(config, setting)) {
            return integerRangeText(setting.field, std::to_string(setting.lowest),
                                    std::to_string(setting.highest), value);
        }
    }
    return "";
}

// Creates nothing. For "/data/a/b" where only "/data" exists, the walk climbs to "/data" and
// judges that folder. A plain file on the way ends the climb too, and is refused as not a
// directory. The root is its own parent, which is why the loop compares the two.
std::string storageDirectoryError(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path existing = fs::absolute(path, ec).lexically_normal();
    if (ec) {
        return "storage_path cannot be used: " + ec.message();
    }
    // The folder itself, else the nearest one above it that exists (where it will be created).
    while (!fs::exists(existing, ec) && existing.has_parent_path() &&
           existing.parent_path() != existing) {
        existing = existing.parent_path();
    }
    if (!fs::is_directory(existing, ec)) {
        return "storage_path must name a directory: " + existing.string() + " is not one";
    }
    // Making an entry in a directory takes both write and search permission, hence both flags.
    if (::access(existing.c_str(), W_OK | X_OK) != 0) {
        return "storage_path must name a directory the daemon can write in: " + existing.string() +
               ": " + std::strerror(errno);
    }
    return "";
}

// `what` starts the message, as in "Embedding of document 3 has 2 values; the namespace takes 4".
// An empty embedding fails unless `dimension` is 0, so callers that allow documents without a
// vector must skip those first, as the ingest does.
std::string embeddingValuesError(const std::vector<float>& embedding, int32_t dimension,
                                 const std::string& what) {
    if (embedding.size() != static_cast<size_t>(dimension)) {
        return what + " has " + std::to_string(embedding.size()) + " values; the namespace takes " +
               std::to_string(dimension);
    }
    for (float value : embedding) {
        // One NaN or infinity would carry over into the scores computed from this vector.
        if (!std::isfinite(value)) {
            return what + " holds a value that is not a finite 32-bit float";
        }
    }
    return "";
}

std::string storagePathError(const std::string& root, const std::string& path) {
    namespace fs = std::filesystem;
    const std::string refused = "storage_path must lie inside the daemon's vector path";
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) {
        return refused;
    }
    // Resolves symbolic links in the part that exists and normalises the rest, so a folder not yet
    // created can be judged, and a link inside the root counts as the place it points to.
    const fs::path wanted = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) {
        return refused;
    }
    // Compared as texts without a final "/": the folder itself, or a path below it.
    auto text = [](const fs::path& p) {
        // A root of "/" becomes "" here; with the "/" added in the comparison below, every
        // absolute path then lies inside it.
        std::string form = p.lexically_normal().string();
        while (!form.empty() && form.back() == '/') {
            form.pop_back();
        }
        return form;
    };
    const std::string inside = text(base);
    const std::string asked = text(wanted);
    // The added "/" keeps siblings out: for the root "/srv/vec", "/srv/vec/new" passes while
    // "/srv/vec2" does not.
    if (asked != inside && asked.compare(0, inside.size() + 1, inside + "/") != 0) {
        return refused;
    }
    return storageDirectoryError(path);
}

}  // namespace korvax::data
