#include "vector/vector_limits.h"

#include <cctype>
#include <cmath>
#include <filesystem>

#include "common/curl_transfer.h"
#include "common/resource_ids.h"
#include "vector/vector_file_names.h"

namespace korvax::data {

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
    std::string VectorStorageConfig::*member;
    std::string EmbeddingConfig::*embedding_member;
};

const std::string& settingOf(const VectorStorageConfig& config, const UrlSetting& setting) {
    return setting.member != nullptr ? config.*setting.member
                                     : config.embedding.*setting.embedding_member;
}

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

std::string chunkingError(const VectorStorageConfig& config) {
    if (config.chunk_size >= 0 && config.chunk_overlap >= config.chunk_size) {
        return "chunk_overlap must be less than chunk_size";
    }
    return "";
}

}  // namespace

std::vector<RefusedVectorSetting> refusedVectorSettings(const VectorStorageConfig& config) {
    std::vector<RefusedVectorSetting> refused;
    for (const UrlSetting& setting : kUrlSettings) {
        const std::string& url = settingOf(config, setting);
        if (const std::string why = peerUrlError(url, /*required=*/false); !why.empty()) {
            refused.push_back(
                {setting.field, maskUrlCredentials(url), setting.reason_prefix + why});
        }
    }
    if (const std::string why = dimensionError(config.embedding.dimension); !why.empty()) {
        refused.push_back({"embedding.dimension", std::to_string(config.embedding.dimension), why});
    }
    if (const std::string why = chunkingError(config); !why.empty()) {
        refused.push_back({"chunk_overlap", std::to_string(config.chunk_overlap), why});
    }
    return refused;
}

VectorStorageConfig usableVectorSettings(const VectorStorageConfig& config) {
    VectorStorageConfig usable = config;
    const VectorStorageConfig defaults;
    if (!dimensionError(config.embedding.dimension).empty()) {
        usable.embedding.dimension = defaults.embedding.dimension;
    }
    if (!chunkingError(config).empty()) {
        usable.chunk_size = defaults.chunk_size;
        usable.chunk_overlap = defaults.chunk_overlap;
    }
    return usable;
}

nlohmann::json refusedVectorSettingsJson(const VectorStorageConfig& config) {
    nlohmann::json list = nlohmann::json::array();
    for (const RefusedVectorSetting& setting : refusedVectorSettings(config)) {
        list.push_back(
            {{"field", setting.field}, {"reason", setting.reason}, {"value", setting.value}});
    }
    return list;
}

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
        if (const std::string refused = peerUrlError(url, /*required=*/false); !refused.empty()) {
            return setting.reason_prefix + refused;
        }
    }
    if (kept == nullptr || config.chunk_size != kept->chunk_size ||
        config.chunk_overlap != kept->chunk_overlap) {
        return chunkingError(config);
    }
    return "";
}

std::string embeddingValuesError(const std::vector<float>& embedding, int32_t dimension,
                                 const std::string& what) {
    if (embedding.size() != static_cast<size_t>(dimension)) {
        return what + " has " + std::to_string(embedding.size()) + " values; the namespace takes " +
               std::to_string(dimension);
    }
    for (float value : embedding) {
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
    const fs::path wanted = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) {
        return refused;
    }
    // Compared as texts without a final "/": the folder itself, or a path below it.
    auto text = [](const fs::path& p) {
        std::string form = p.lexically_normal().string();
        while (!form.empty() && form.back() == '/') {
            form.pop_back();
        }
        return form;
    };
    const std::string inside = text(base);
    const std::string asked = text(wanted);
    if (asked != inside && asked.compare(0, inside.size() + 1, inside + "/") != 0) {
        return refused;
    }
    return "";
}

}  // namespace korvax::data
