#pragma once

// What the tenant document routes (workspaces, task outputs, agents, skills, automations) share:
// JSON replies, the storage requests they make through the daemon's storage facade, generated
// ids, and the create/replace/read/delete of one schema-free JSON document. Compiled into the
// daemon library; the functions run on the connection's thread and keep no state.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/data_daemon.h"

namespace korvax::data::documents {

constexpr const char* kJsonType = "application/json";
constexpr const char* kMethodNotAllowed = "Method not allowed";
// 500 of a create whose every generated id was taken.
constexpr const char* kNoUnusedId = "No unused id could be generated";
// Every listing of the document routes asks for one page of this many entries.
constexpr int32_t kListLimit = 1000;

// Compact JSON replies, invalid UTF-8 replaced (json_text.h); errors as {"error": message}.
void sendJson(int client_fd, int status, const nlohmann::json& value);
void sendError(int client_fd, int status, const std::string& message);
// A failed storage write: a quota refusal is answered as the storage route answers it
// (kQuotaRefusalStatus with the result document), anything else 500 with the error text.
void sendWriteFailure(int client_fd, const StorageResult& written);

// Writes `text` (a document's compact text, made once in memory or, a large one, in a file of
// the temporary upload space) to the tenant's `path`, calls `stored` once the write is done
// (whatever its outcome), and answers `status` with the text, or the write's failure: a large
// document is not held again for either.
void storeAndAnswer(ZaveVozava& daemon, int client_fd, int status, const std::string& tenant,
                    const std::string& path, AnswerText& text,
                    const std::function<void()>& stored = nullptr);

StorageListRequest listRequest(const std::string& tenant, const std::string& path, bool recursive);
// The listing a client asked for: as listRequest, but it takes one of the tenant's listing
// turns (as the storage route's listings do) and stops once the client of `client_fd` has gone.
StorageListRequest clientListRequest(const std::string& tenant, const std::string& path,
                                     bool recursive, int client_fd);
// For a failed clientListRequest listing: answers 503 when the tenant had no listing turn
// free, nothing when its client has gone; true when it was one of those (nothing more to do).
bool endedWithoutListing(int client_fd, const StorageResult& listing);
StorageReadRequest wholeFileRequest(const std::string& tenant, const std::string& path);
StorageWriteRequest writeRequest(const std::string& tenant, const std::string& path,
                                 const std::string& data, const std::string& content_type);

// True when a failed listing of `directory` failed only because the tenant never had it: the
// directory is missing while the tenant's own tree answers. Never true without storage or for a
// tenant the storage service refuses.
bool collectionMissing(ZaveVozava& daemon, const std::string& tenant, const std::string& directory);

// A failed read, listing or removal of `path`: 404 with `not_found` when the path is missing (a
// record that never was or is gone), else 500 with the storage's error.
void sendFailureOnPath(ZaveVozava& daemon, int client_fd, const std::string& tenant,
                       const std::string& path, const StorageResult& failed,
                       const std::string& not_found);

// A generated id and the claim on it: while `hold` is kept, no other create of a generated id
// draws, so the caller writes its document before anyone can take the same id. Keep it until
// the document (or the folder that makes the id taken) is written.
struct ClaimedId {
    std::string id;
    std::unique_lock<std::mutex> hold;
};

// `prefix` and kGeneratedIdChars characters of a fresh daemon id, drawn again while
// `occupied_path(id)` exists in the tenant's storage; empty when every draw was taken.
std::optional<ClaimedId> claimUnusedId(
    ZaveVozava& daemon, const std::string& tenant, const std::string& prefix,
    const std::function<std::string(const std::string&)>& occupied_path);

// One stored record of a listing: its name in the listing's folder and its document's path.
struct ListedRecord {
    std::string name;
    std::string path;
};
// What a listing shows of a record that cannot be read or is no JSON.
enum class UnreadableRecord {
    kLeftOut,  // nothing
    kIdOnly,   // {"id": its name}
};
// How a listing shows its records beyond their stored documents.
struct RecordListingForm {
    UnreadableRecord unreadable = UnreadableRecord::kLeftOut;
    // Set: a record nested too deep is left out whatever `unreadable` says, and logged with
    // this text before its name.
    std::string too_deep_left_out;
    // The form each record is shown in (a record that is not in it counts as unreadable).
    JsonShownForm shown;
};
// Answers 200 {"<member>": [...]} with each record's stored document, compact with members in
// ascending order (as a parsed document is written), streamed from its file into the answer
// one record at a time: a record of any size costs about one run of its largest object's
// members (common/canonical_json.h).
void sendRecordListing(ZaveVozava& daemon, int client_fd, const std::string& tenant,
                       const std::string& member, const std::vector<ListedRecord>& records,
                       const RecordListingForm& form);
void sendRecordListing(ZaveVozava& daemon, int client_fd, const std::string& tenant,
                       const std::string& member, const std::vector<ListedRecord>& records,
                       UnreadableRecord unreadable);

// A kind of schema-free JSON document kept one per id in the request tenant's storage.
struct DocumentFamily {
    std::string directory;   // "agents", "skills", "automations"
    std::string id_prefix;   // of generated ids: "agent-", "skill-", "auto-"
    std::string not_found;   // 404 message of a failed read
    std::string invalid_id;  // 400 message of a write under an id that names no document
    // Agents keep "<directory>/<id>/agent.json" beside their state; the others
    // "<directory>/<id>.json".
    bool own_directory = false;

    std::string documentPath(const std::string& id) const;
    // The longest id a write takes: a whole file name for a directory, less ".json" for a file.
    size_t idLimit() const;
    // What a document occupies: its directory, or its file.
    std::string occupiedPath(const std::string& id) const;
};

// POST on the collection: the body object with its "id" (given, or generated and unused), written
// compact; 201 with the written text.
void createDocument(ZaveVozava& daemon, int client_fd, const DocumentFamily& family,
                    const std::string& tenant, const std::string& body);
// PUT on an id: the body object (null counts as {}) with "id" set to `id`, replacing the whole
// document; 200 with the written text.
void replaceDocument(ZaveVozava& daemon, int client_fd, const DocumentFamily& family,
                     const std::string& tenant, const std::string& id, const std::string& body);
// GET on an id: the stored bytes, unchanged; 404 with the family's message.
void readDocument(ZaveVozava& daemon, int client_fd, const DocumentFamily& family,
                  const std::string& tenant, const std::string& id);
// DELETE on an id: what the document occupies (an agent's directory recursively, a file
// alone); 200 {"deleted": true}, 404 with the family's message when it is missing, or 500 with
// the storage error.
void deleteDocument(ZaveVozava& daemon, int client_fd, const DocumentFamily& family,
                    const std::string& tenant, const std::string& id);

}  // namespace korvax::data::documents
