// Route handler of the daemon for vector storage: everything under /api/v1/vector. Tenant and
// namespace come from the path or from the body, never from the identity headers. The handler
// takes one snapshot of the daemon's service per request, so a service that the configuration
// route stops meanwhile stays alive until the request is done.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/canonical_json.h"
#include "common/curl_transfer.h"
#include "common/json_numbers.h"
#include "common/shared_state_change.h"
#include "common/url_credentials.h"
#include "daemon/data_daemon.h"
#include "daemon/http_request.h"
#include "daemon/request_document.h"
#include "daemon/route_paths.h"
#include "daemon/sanitize_utf8.h"
#include "daemon/stored_documents.h"
#include "storage/atomic_file.h"
#include "vector/vector_limits.h"
#include "vector/vector_storage.h"

namespace korvax::data {

namespace {

using json = nlohmann::json;

constexpr const char* kJsonType = "application/json";
constexpr const char* kNotEnabled =
    "Vector storage service not enabled. Enable it via /api/v1/vector/config or dashboard.";
constexpr const char* kMethodNotAllowed = "Method not allowed";
constexpr const char* kInvalidId = "Tenant and namespace ids must be valid UTF-8";
constexpr const char* kConfigPath = "/api/v1/vector/config";
constexpr const char* kNamespacesPrefix = "/api/v1/vector/namespaces/";
constexpr const char* kDocumentsPrefix = "/api/v1/vector/documents/";
constexpr const char* kSourcesPrefix = "/api/v1/vector/sources/";
constexpr int32_t kDefaultTextSearchLimit = 100;

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Replies in the strict form: a text that is not valid UTF-8 raises the JSON library's error.
void sendStrict(int fd, int status, const json& document) {
    ZaveVozava::sendResponse(fd, status, document.dump(), kJsonType);
}

// Replies that carry stored text: invalid UTF-8 goes out as U+FFFD.
void sendReplacing(int fd, int status, const json& document) {
    ZaveVozava::sendResponse(fd, status, dumpReplacing(document), kJsonType);
}

// {"error": message}; a message quoting bytes that are not UTF-8 still goes out as valid JSON.
void sendFailure(int fd, int status, const std::string& message) {
    sendReplacing(fd, status, json{{"error", message}});
}

// How a large body (a batch of documents, an ingest) is read: cleaned as sanitize_utf8 cleans
// it (its document charged to the request's memory account as every other).
constexpr BodyParse kLargeBody = {BodyBytes::kReplaceInvalid};

bool isValidUtf8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

// "<first>/<rest>" of the text after a route prefix.
struct PathPair {
    std::string first;
    std::string rest;
};

PathPair splitPair(const std::string& text) {
    const TenantAndFilePath piece = splitTenantAndFilePath(text);
    return {piece.tenant_id, piece.file_path};
}

// The member of a namespace removal's body that is read (on the tenant's path).
const std::set<std::string> kNamespaceDeleteMembers = {"id"};

void handleNamespaces(int fd, VectorStorageService& service, const std::string& method,
                      const std::string& tenant, const std::string& ns, const std::string& body) {
    if (method == "GET" && ns.empty()) {
        json list = json::array();
        for (const VectorNamespace& record : service.listNamespaces(tenant)) {
            list.push_back(record.toJson());
        }
        sendStrict(fd, 200, list);
    } else if (method == "GET") {
        const auto record = service.getNamespace(tenant, ns);
        if (!record) {
            sendFailure(fd, 404, "Namespace not found");
            return;
        }
        sendStrict(fd, 200, record->toJson());
    } else if (method == "POST" && ns.empty()) {
        try {
            VectorNamespace record = VectorNamespace::fromJson(
                requestMembers(body, VectorNamespace::kMembers, UnreadMembers::kDropped).read,
                IntegerSource::kRequest);
            record.tenant_id = tenant;
            std::string refused = newVectorIdError(tenant, "Tenant");
            if (refused.empty()) {
                refused = namespaceRecordError(record);
            }
            if (!refused.empty()) {
                sendFailure(fd, 400, refused);
                return;
            }
            std::string not_kept;
            if (!service.createNamespace(tenant, record, &not_kept)) {
                not_kept.empty() ? sendFailure(fd, 400, "Failed to create namespace")
                                 : sendFailure(fd, 500, not_kept);
                return;
            }
            sendStrict(fd, 201, json{{"id", record.id}, {"status", "created"}});
        } catch (const std::exception& error) {
            sendFailure(fd, 400, error.what());
        }
    } else if (method == "DELETE" && (!ns.empty() || !body.empty())) {
        // A namespace an earlier build created under an id no path can name (empty, holding a
        // control character) is named by the body instead: {"id": ...} on the tenant's path.
        std::string id = ns;
        if (ns.empty()) {
            try {
                const json parsed =
                    requestMembers(body, kNamespaceDeleteMembers, UnreadMembers::kDropped).read;
                if (!parsed.is_object() || !parsed.contains("id")) {
                    sendFailure(fd, 400, "Missing 'id' field");
                    return;
                }
                id = parsed.at("id").get<std::string>();
            } catch (const std::exception& error) {
                sendFailure(fd, 400, error.what());
                return;
            }
        }
        std::string filesystem_error;
        const bool removed = service.deleteNamespace(tenant, id, &filesystem_error);
        if (!filesystem_error.empty()) {
            sendFailure(fd, 500, filesystem_error);
        } else if (!removed) {
            sendFailure(fd, 404, "Namespace not found");
        } else {
            sendStrict(fd, 200, json{{"status", "deleted"}});
        }
    } else {
        sendFailure(fd, 405, kMethodNotAllowed);
    }
}

// Reads a large body (a batch of documents, an ingest) in one pass from where it is: `fromFile`
// with its file when it waits in one as well-formed UTF-8 (never read whole), else `fromText`
// over its text (a file that holds bytes that are not UTF-8 is read into memory for their
// replacement, as any document body is; that text lives until this returns). False with the
// status and error of a body that could not be read; throws what the readers throw.
template <typename FromFile, typename FromText>
bool readLargeBody(const std::string& body, FromFile fromFile, FromText fromText, int* status,
                   std::string* error) {
    ReceivedBody& received = currentRequestBody();
    std::string taken;
    const std::string* text = &body;
    if (received.streamed_document && received.file >= 0) {
        const std::optional<bool> utf8 = fileIsWellFormedUtf8(received.file);
        if (utf8.value_or(false)) {
            try {
                fromFile(received.file);
                return true;
            } catch (const JsonInputUnreadable& unreadable) {
                *status = 500;
                *error = kBodyNotRead + std::string(unreadable.what());
                return false;
            }
        }
        received.streamed_document = false;
        *status = takeSpooledDocument(received, taken, *error);
        if (*status != 0) {
            return false;
        }
        text = &taken;
    }
    fromText(*text);
    return true;
}

// The batch of a body, read as it is parsed (VectorAddRequest::fromJsonText), its bytes that are
// not UTF-8 replaced first as kLargeBody replaces them.
bool readAddRequest(const std::string& body, VectorAddRequest* request, int* status,
                    std::string* error) {
    return readLargeBody(
        body, [&](int file) { *request = VectorAddRequest::fromJsonFile(file); },
        [&](const std::string& text) {
            // The cleaned copy lives only while it is parsed, and not at all when cleaning
            // changes nothing (the usual case).
            std::string cleaned = sanitize_utf8(text);
            if (cleaned == text) {
                cleaned = std::string();
            }
            const std::string& read = cleaned.empty() ? text : cleaned;
            JsonInput input(read.data(), read.size());
            *request = VectorAddRequest::fromJsonText(input);
        },
        status, error);
}

void handleDocuments(int fd, VectorStorageService& service, const std::string& method,
                     const std::string& tenant, const std::string& ns, const std::string& id,
                     const std::string& body) {
    if (method == "POST" && id.empty()) {
        try {
            VectorAddRequest request;
            int status = 0;
            std::string refusal;
            if (!readAddRequest(body, &request, &status, &refusal)) {
                sendFailure(fd, status, refusal);
                return;
            }
            request.tenant_id = tenant;
            request.namespace_id = ns;
            const VectorAddResponse response = service.addDocuments(std::move(request));
            sendReplacing(fd, response.success ? 201 : 400, response.toJson());
        } catch (const std::exception& error) {
            sendFailure(fd, 400, error.what());
        }
    } else if (method == "GET" && !id.empty()) {
        const auto document = service.getDocument(tenant, ns, id);
        if (!document) {
            sendFailure(fd, 404, "Document not found");
            return;
        }
        sendReplacing(fd, 200, document->toJson());
    } else if (method == "DELETE" && !id.empty()) {
        if (!service.deleteDocuments(tenant, ns, {id})) {
            sendFailure(fd, 404, "Document not found");
            return;
        }
        sendStrict(fd, 200, json{{"status", "deleted"}});
    } else {
        sendFailure(fd, 405, kMethodNotAllowed);
    }
}

// The status of a search's answer: a failure as the other vector routes answer it.
int searchStatus(const VectorSearchResponse& response) {
    switch (response.fault) {
        case VectorSearchResponse::Fault::kRequest:
            return 400;
        case VectorSearchResponse::Fault::kMissingNamespace:
            return 404;
        case VectorSearchResponse::Fault::kEmbedder:
            return 502;
        case VectorSearchResponse::Fault::kNone:
            break;
    }
    return 200;
}

void handleSearch(int fd, VectorStorageService& service, const std::string& body) {
    const VectorSearchRequest request = VectorSearchRequest::fromJson(
        requestMembers(body, VectorSearchRequest::kMembers, UnreadMembers::kDropped,
                       {BodyBytes::kReplaceInvalid})
            .read);
    const VectorSearchResponse response = service.search(request);
    sendReplacing(fd, searchStatus(response), response.toJson());
}

// A key of a body read key by key: its default when absent, else the library's conversion.
template <typename T>
T bodyValue(const json& body, const char* key, T fallback) {
    if (!body.is_object()) {
        // Reading keys of anything else fails as the library fails for it.
        return body.at(key).get<T>();
    }
    return body.contains(key) ? body.at(key).get<T>() : fallback;
}

// The members of a text search's, an embedding's and a source removal's bodies that are read: any
// other member is checked and passed over unbuilt.
const std::set<std::string> kTextSearchMembers = {"tenant_id", "namespace_id", "query", "limit",
                                                  "field"};
const std::set<std::string> kEmbedMembers = {"text", "texts"};
const std::set<std::string> kSourceMembers = {"source"};

void handleTextSearch(int fd, VectorStorageService& service, const std::string& body) {
    const json parsed = requestMembers(body, kTextSearchMembers, UnreadMembers::kDropped,
                                       {BodyBytes::kReplaceInvalid})
                            .read;
    const std::string tenant = bodyValue<std::string>(parsed, "tenant_id", "default");
    const std::string ns = bodyValue<std::string>(parsed, "namespace_id", "");
    const std::string query = bodyValue<std::string>(parsed, "query", "");
    const int32_t limit = parsed.is_object() && parsed.contains("limit")
                              ? integerField<int32_t>(parsed.at("limit"), "limit")
                              : kDefaultTextSearchLimit;
    const std::string field = bodyValue<std::string>(parsed, "field", "");
    if (query.empty()) {
        sendFailure(fd, 400, "Missing 'query' field");
        return;
    }
    if (!isValidUtf8(tenant) || !isValidUtf8(ns)) {
        sendFailure(fd, 400, kInvalidId);
        return;
    }
    const VectorSearchResponse response = service.textSearch(tenant, ns, query, limit, field);
    sendReplacing(fd, searchStatus(response), response.toJson());
}

// A failed embedding is the embedding server's fault, not the client's.
void sendEmbeddingFailure(int fd, const std::string& cause) {
    sendFailure(fd, 502, "Embedding generation failed: " + cause);
}

void handleEmbed(int fd, VectorStorageService& service, const std::string& body) {
    const json parsed =
        requestMembers(body, kEmbedMembers, UnreadMembers::kDropped, {BodyBytes::kReplaceInvalid})
            .read;
    std::string cause;
    if (parsed.is_object() && parsed.contains("text")) {
        const Embedding vector =
            service.generateEmbedding(parsed.at("text").get<std::string>(), &cause);
        if (!cause.empty()) {
            sendEmbeddingFailure(fd, cause);
            return;
        }
        sendStrict(fd, 200, json{{"dimension", vector.size()}, {"embedding", vector}});
        return;
    }
    if (parsed.is_object() && parsed.contains("texts") && parsed.at("texts").is_array()) {
        const auto texts = parsed.at("texts").get<std::vector<std::string>>();
        const std::vector<Embedding> vectors = service.generateEmbeddings(texts, &cause);
        if (!cause.empty()) {
            sendEmbeddingFailure(fd, cause);
            return;
        }
        const size_t dimension = vectors.empty() ? 0 : vectors.front().size();
        sendStrict(
            fd, 200,
            json{{"count", vectors.size()}, {"dimension", dimension}, {"embeddings", vectors}});
        return;
    }
    sendFailure(fd, 400, "Missing 'text' or 'texts' field");
}

void handleSourceRoutes(int fd, VectorStorageService& service, const std::string& method,
                        const std::string& tenant, const std::string& ns, const std::string& body) {
    if (method == "GET") {
        sendStrict(fd, 200, json(service.listSources(tenant, ns)));
    } else if (method == "DELETE") {
        try {
            const json parsed = requestMembers(body, kSourceMembers, UnreadMembers::kDropped).read;
            if (!parsed.is_object() || !parsed.contains("source")) {
                sendFailure(fd, 400, "Missing 'source' field");
                return;
            }
            const int32_t removed =
                service.deleteBySource(tenant, ns, parsed.at("source").get<std::string>());
            sendStrict(fd, 200, json{{"deleted_count", removed}, {"status", "deleted"}});
        } catch (const std::exception& error) {
            sendFailure(fd, 400, error.what());
        }
    } else {
        sendFailure(fd, 405, kMethodNotAllowed);
    }
}

// An ingest's chunks waiting to be stored where answers past kAnswerInMemoryBytes wait: in
// memory while few, then in a file of the temporary upload space, counted in the request's
// share of it.
class SpooledChunks : public IngestSpool {
  public:
    explicit SpooledChunks(AnswerText& text) : text_(text) {}
    bool write(const char* data, size_t size) override { return noted(text_.write(data, size)); }
    bool read(uint64_t offset, char* data, size_t size) override {
        return noted(text_.read(offset, data, size));
    }
    bool failed() const { return failed_; }

  private:
    bool noted(bool done) {
        failed_ = failed_ || !done;
        return done;
    }
    AnswerText& text_;
    bool failed_ = false;
};

void handleIngest(int fd, VectorStorageService& service, const std::string& body,
                  AnswerText& spooled) {
    // Bounded nesting: the metadata reader below writes nested values out recursively. Bounded
    // memory: a large body is read from its file, keeping only the members read (the text
    // taken from the parser, never copied); a small one is refused before its document takes
    // more than a few times the body.
    json parsed;
    std::optional<VectorMetadata> given_metadata;
    int status = 0;
    std::string refusal;
    if (!readLargeBody(
            body,
            [&](int file) {
                IngestBody read = ingestBodyMembers(file);
                parsed = std::move(read.members);
                given_metadata = std::move(read.metadata);
            },
            [&](const std::string& text) {
                parsed = requestJson(text, kLargeBody);
                if (parsed.is_object() && parsed.contains("metadata")) {
                    given_metadata =
                        VectorMetadata(readTextMap(parsed.at("metadata"), metadataValueText));
                }
            },
            &status, &refusal)) {
        sendFailure(fd, status, refusal);
        return;
    }
    const std::string tenant = bodyValue<std::string>(parsed, "tenant_id", "default");
    const std::string ns = bodyValue<std::string>(parsed, "namespace_id", "default");
    // Required: absent, it reads as null and fails the string conversion like a wrong type.
    // Taken out of the document rather than copied.
    std::string text;
    if (const auto given = parsed.find("text"); given != parsed.end() && given->is_string()) {
        text = std::move(given->get_ref<std::string&>());
    } else {
        text = parsed.value("text", json()).get<std::string>();
    }
    const std::string source = bodyValue<std::string>(parsed, "source", "api");
    const VectorMetadata metadata = given_metadata.value_or(VectorMetadata());
    parsed = json();  // not needed while the text is cut and embedded
    SpooledChunks spool(spooled);
    const VectorAddResponse response =
        service.addText(tenant, ns, std::move(text), source, metadata, &spool);
    if (!response.success && spool.failed()) {
        if (spooled.refused()) {
            sendFailure(fd, 503, kUploadSpoolBusy);
        } else {
            sendFailure(fd, 500,
                        response.error + ": " +
                            std::strerror(spooled.error() != 0 ? spooled.error() : EIO));
        }
        return;
    }
    sendReplacing(fd, response.success ? 201 : 400, response.toJson());
}

// The settings as a reply shows them: the credentials of every peer URL masked (the stored
// settings keep them).
json shownVectorConfig(const VectorStorageConfig& config) {
    VectorStorageConfig plain = config;
    plain.unreadable.clear();
    json shown = plain.toJson();
    shown["chromadb_url"] = maskUrlCredentials(config.chromadb_url);
    shown["embedding"]["url"] = maskUrlCredentials(config.embedding.url);
    // A stored member of the wrong type shows as stored, as every stored setting does, beside
    // its entry in "refused_settings".
    putUnreadableSettings(config.unreadable, shown);
    if (json refused = refusedVectorSettingsJson(config); !refused.empty()) {
        shown["refused_settings"] = std::move(refused);
        // What the service works with in their place, whole, so a page can show every value
        // in force (a refused chunk overlap puts the default chunk size in force too).
        VectorStorageConfig usable = usableVectorSettings(config);
        usable.unreadable.clear();
        json in_force = usable.toJson();
        in_force["chromadb_url"] = maskUrlCredentials(usable.chromadb_url);
        in_force["embedding"]["url"] = maskUrlCredentials(usable.embedding.url);
        shown["in_force"] = std::move(in_force);
    }
    return shown;
}

// `body` without the members that send a stored member of the wrong type, or a refused stored
// storage path, back as GET showed it: such a member keeps its stored value (and stays refused),
// as every setting sent back unchanged does. A body that names it with another value replaces it.
json withoutUnreadableSentBack(json body, const VectorStorageConfig& current) {
    if (const auto sent = body.find("storage_path"); sent != body.end() &&
                                                     current.refused_storage_path &&
                                                     *sent == current.refused_storage_path->path) {
        body.erase(sent);
    }
    for (const auto& [name, stored] : current.unreadable) {
        const json::json_pointer at = vectorSettingPointer(name);
        const json::json_pointer parent = at.parent_pointer();
        if (!parent.empty() && !(body.contains(parent) && body.at(parent).is_object())) {
            continue;
        }
        json& holder = body[parent];
        if (const auto sent = holder.find(at.back()); sent != holder.end() && *sent == stored) {
            holder.erase(sent);
        }
    }
    return body;
}

// Runs a route that parses a body: any error it raises is answered 400 with its message.
template <typename Route>
void guarded(int fd, Route route) {
    try {
        route();
    } catch (const std::exception& error) {
        sendFailure(fd, 400, error.what());
    }
}

}  // namespace

bool ZaveVozava::isVectorStorageEnabled() const {
    const auto service = loadService(vector_service);
    return service && service->isRunning();
}

nlohmann::json ZaveVozava::getVectorMetrics() const {
    const auto service = loadService(vector_service);
    if (!service) {
        return json{{"enabled", false}, {"running", false}};
    }
    return json{{"enabled", true},
                {"health", service->getHealth()},
                {"metrics", service->getMetrics()},
                {"running", service->isRunning()}};
}

void ZaveVozava::handleVectorConfig(int fd, const std::string& method, const std::string& body) {
    if (method != "GET" && method != "PUT") {
        sendFailure(fd, 405, kMethodNotAllowed);
        return;
    }
    guarded(fd, [&] {
        json parsed =
            method == "PUT"
                ? requestMembers(body, VectorStorageConfig::kMembers, UnreadMembers::kDropped).read
                : json::object();
        if (!parsed.is_object()) {
            sendFailure(fd, 400, "Vector configuration must be a JSON object");
            return;
        }
        // One change of the service at a time; requests keep using their own snapshots.
        std::lock_guard<std::mutex> lock(vector_mutex);
        auto service = loadService(vector_service);
        const std::string root = vectorSettingsRoot(config.vector_path);
        const VectorStorageConfig daemon = vectorSettingsOfConfigFile();
        // While off, the settings a start would put in force are shown and changed.
        std::vector<std::string> set_through_route;
        VectorStorageConfig current = vectorSettingsInForce(root, daemon, &set_through_route);
        if (service) {
            current = service->getConfig();
        }
        current.enabled = service != nullptr;
        if (method == "GET") {
            sendStrict(fd, 200, shownVectorConfig(current));
            return;
        }
        parsed = withoutUnreadableSentBack(std::move(parsed), current);
        // What this change names is the route's from now on: the configuration file's keys no
        // longer fill it at a start.
        for (std::string& name : vectorSettingsNamedBy(parsed)) {
            if (std::find(set_through_route.begin(), set_through_route.end(), name) ==
                set_through_route.end()) {
                set_through_route.push_back(std::move(name));
            }
        }
        // A member the body leaves out keeps its current value ("enabled" included); a URL sent
        // back as GET showed it keeps its stored credentials.
        VectorStorageConfig wanted =
            VectorStorageConfig::fromJson(parsed, current, IntegerSource::kRequest);
        const MeantUrl embedding_url = urlMeantBy(wanted.embedding.url, current.embedding.url);
        const MeantUrl chromadb_url = urlMeantBy(wanted.chromadb_url, current.chromadb_url);
        if (!embedding_url.error.empty() || !chromadb_url.error.empty()) {
            sendFailure(fd, 400,
                        embedding_url.error.empty() ? "ChromaDB " + chromadb_url.error
                                                    : "Embedding " + embedding_url.error);
            return;
        }
        wanted.embedding.url = embedding_url.url;
        wanted.chromadb_url = chromadb_url.url;
        if (wanted.storage_path.empty()) {
            wanted.storage_path = root;
        }
        if (parsed.contains("storage_path")) {
            if (std::string refused = storagePathError(root, wanted.storage_path);
                !refused.empty()) {
                sendFailure(fd, 400, refused);
                return;
            }
            // The path named replaces a stored one that was not followed.
            wanted.refused_storage_path.reset();
        }
        if (!wanted.enabled && !service && wanted.toJson() == current.toJson()) {
            sendStrict(fd, 200, json{{"status", "unchanged"}});
            return;
        }
        // From here the service, its files and the settings kept for the next start change
        // together: a refusal halfway would leave a service stopped but still in place, or
        // settings in force that no file holds.
        const SharedStateChange change;
        if (!wanted.enabled && service) {
            // Off keeps every setting in force (the storage path too), so switching on again
            // restores them.
            VectorStorageConfig kept = service->getConfig();
            kept.enabled = false;
            service->shutdown();
            storeService(vector_service, std::shared_ptr<VectorStorageService>());
            config.vector_enabled = false;
            keepVectorSettings(root, kept, &set_through_route);
            sendStrict(fd, 200,
                       json{{"message", "Vector storage service stopped"}, {"status", "disabled"}});
            return;
        }
        // A URL kept as it is in force is not judged again: one an earlier build stored stays
        // until a change replaces it (and is reported meanwhile).
        const std::string invalid =
            wanted.enabled && wanted.embedding.type == 0 && wanted.embedding.url.empty()
                ? std::string("Embedding ") + kUrlMissing  // the remote embedder goes nowhere
                : vectorConfigError(wanted, &current);
        if (!invalid.empty()) {
            sendFailure(fd, 400, invalid);
            return;
        }
        if (!wanted.enabled) {
            // While off, a change of the settings is kept for the next start.
            keepVectorSettings(root, wanted, &set_through_route);
            sendStrict(fd, 200, json{{"status", "updated"}});
            return;
        }
        if (service) {
            if (std::string why; !service->updateConfig(wanted, &why)) {
                sendFailure(fd, 500, "Failed to update configuration: " + why);
                return;
            }
            keepVectorSettings(root, service->getConfig(), &set_through_route);
            sendStrict(fd, 200, json{{"status", "updated"}});
            return;
        }
        auto created = std::make_shared<VectorStorageService>();
        if (!created->initialize(wanted)) {
            sendFailure(fd, 500, "Failed to initialize vector storage");
            return;
        }
        keepVectorSettings(root, created->getConfig(), &set_through_route);
        storeService(vector_service, std::move(created));
        config.vector_enabled = true;
        sendStrict(fd, 200,
                   json{{"message", "Vector storage service started"}, {"status", "enabled"}});
    });
}

void ZaveVozava::handleVectorApi(int fd, const std::string& method, const std::string& path,
                                 const std::string& body) {
    try {
        if (path == kConfigPath) {
            handleVectorConfig(fd, method, body);
            return;
        }
        const auto service = loadService(vector_service);
        if (!service) {
            sendFailure(fd, 503, kNotEnabled);
            return;
        }
        if (path == "/api/v1/vector/health") {
            method == "GET" ? sendStrict(fd, 200, service->getHealth())
                            : sendFailure(fd, 405, kMethodNotAllowed);
        } else if (path == "/api/v1/vector/metrics") {
            method == "GET" ? sendStrict(fd, 200, service->getMetrics())
                            : sendFailure(fd, 405, kMethodNotAllowed);
        } else if (startsWith(path, kNamespacesPrefix) || startsWith(path, kDocumentsPrefix) ||
                   startsWith(path, kSourcesPrefix)) {
            const bool documents = startsWith(path, kDocumentsPrefix);
            const bool namespaces = startsWith(path, kNamespacesPrefix);
            const std::string prefix =
                documents ? kDocumentsPrefix : (namespaces ? kNamespacesPrefix : kSourcesPrefix);
            const PathPair tenant_and_rest = splitPair(path.substr(prefix.size()));
            const PathPair ns_and_id =
                documents ? splitPair(tenant_and_rest.rest) : PathPair{tenant_and_rest.rest, ""};
            if (!isValidUtf8(tenant_and_rest.first) || !isValidUtf8(ns_and_id.first)) {
                sendFailure(fd, 400, kInvalidId);
            } else if (documents) {
                handleDocuments(fd, *service, method, tenant_and_rest.first, ns_and_id.first,
                                ns_and_id.rest, body);
            } else if (namespaces) {
                handleNamespaces(fd, *service, method, tenant_and_rest.first, ns_and_id.first,
                                 body);
            } else {
                handleSourceRoutes(fd, *service, method, tenant_and_rest.first, ns_and_id.first,
                                   body);
            }
        } else if (path == "/api/v1/vector/search") {
            method == "POST" ? guarded(fd, [&] { handleSearch(fd, *service, body); })
                             : sendFailure(fd, 405, kMethodNotAllowed);
        } else if (path == "/api/v1/vector/text-search") {
            method == "POST" ? guarded(fd, [&] { handleTextSearch(fd, *service, body); })
                             : sendFailure(fd, 405, kMethodNotAllowed);
        } else if (path == "/api/v1/vector/embed") {
            method == "POST" ? guarded(fd, [&] { handleEmbed(fd, *service, body); })
                             : sendFailure(fd, 405, kMethodNotAllowed);
        } else if (path == "/api/v1/vector/ingest") {
            method == "POST" ? guarded(fd,
                                       [&] {
                                           AnswerText spooled = answerText();
                                           handleIngest(fd, *service, body, spooled);
                                       })
                             : sendFailure(fd, 405, kMethodNotAllowed);
        } else {
            sendFailure(fd, 404, "Vector endpoint not found");
        }
    } catch (const std::exception& error) {
        sendFailure(fd, 500, error.what());
    }
}

}  // namespace korvax::data
