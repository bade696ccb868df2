/*
 * Stores, reads, lists and deletes JSON documents in a tenant's storage and sends the HTTP answers
 * for them. A DocumentFamily decides where a document lies and how long its id may be. Create and
 * replace parse the body, set its id and pass it through writeAndAnswer to storeAndAnswer, so the
 * client receives the very text that was stored. A generated id is held under one process-wide
 * mutex, which travels inside ClaimedId from claimUnusedId to the end of the storage write.
 * Listings are built record by record in one AnswerText, and a record that fails is cut out again.
 */
#include "agents/tenant_documents.h"

#include <cstring>
#include <exception>
#include <set>
#include <utility>

#include "agents/document_ids.h"
#include "agents/json_text.h"
#include "common/memory_account.h"
#include "common/peer_gone.h"
#include "daemon/daemon_log.h"
#include "daemon/request_document.h"

namespace korvax::data::documents {
namespace {

using json = nlohmann::json;

// Guards the claim of generated ids, from the first draw to the write of the document: two
// creates of one tenant never see the same id as free. Taken before any storage lock.
std::mutex generated_id_mutex;
// The file of a document kept one file per id.
constexpr const char* kDocumentFileSuffix = ".json";
// The one member of a document's body the routes read and set; the others are stored as sent
// (compact, members in ascending order) without being built.
constexpr const char* kIdMember = "id";
const std::set<std::string> kReadMembers = {kIdMember};

// Writes the compact text of `document` to the tenant's `path`, lets go of `claim` (the id's,
// held until the write), and answers `status` with the text, or the write's failure.
void writeAndAnswer(ZaveVozava& daemon, int client_fd, int status, const std::string& tenant,
                    const std::string& path, JsonMembers document, std::optional<ClaimedId> claim) {
    AnswerText text = daemon.answerText();
    const bool made = document.writeCompact(text);
    document = JsonMembers();  // its kept members are in the text now
    // Nothing has been stored yet. The claim is a parameter of this function, so returning
    // releases it and the id may be drawn again.
    if (!made) {
        ZaveVozava::sendAnswerFailure(client_fd, text);
        return;
    }
    // The claim goes as soon as the write has returned and before the answer is sent, so a slow
    // client does not keep other creates waiting on the mutex. For a replace the claim is empty
    // and the reset does nothing.
    storeAndAnswer(daemon, client_fd, status, tenant, path, text, [&claim] { claim.reset(); });
}

// Logged before the path of a listed record that its listing could not read within the
// request's memory share (shown as one it cannot read).
const std::string kRecordPastShare =
    "[ZaveVozava] Listing a record it cannot read within the request memory share: ";

}  // namespace

void storeAndAnswer(ZaveVozava& daemon, int client_fd, int status, const std::string& tenant,
                    const std::string& path, AnswerText& text,
                    const std::function<void()>& stored) {
    StorageWriteRequest request = writeRequest(tenant, path, "", kJsonType);
    // A text held in a file is passed on as that file and `data` stays empty, so a large document
    // is not copied into the request. A negative value means the text is in memory.
    if (text.file() >= 0) {
        request.data_file = text.file();
    } else {
        request.data = text.text();  // no more than kAnswerInMemoryBytes
    }
    const StorageResult written = daemon.storageWrite(request);
    // Called whether or not the write succeeded, and before either answer; writeAndAnswer relies
    // on this to release its claim on both paths.
    if (stored) {
        stored();
    }
    if (!written.success) {
        sendWriteFailure(client_fd, written);
        return;
    }
    ZaveVozava::sendAnswerText(client_fd, status, text, kJsonType);
}

void sendJson(int client_fd, int status, const json& value) {
    ZaveVozava::sendResponse(client_fd, status, compactJson(value), kJsonType);
}

void sendError(int client_fd, int status, const std::string& message) {
    sendJson(client_fd, status, {{"error", message}});
}

void sendWriteFailure(int client_fd, const StorageResult& written) {
    // A quota refusal has its own status and sends the storage result as JSON, so the client gets
    // more than the bare error text that other failures send with 500.
    if (isQuotaRefusal(written)) {
        sendJson(client_fd, kQuotaRefusalStatus, written.toJson());
    } else {
        sendError(client_fd, 500, written.error);
    }
}

void sendRecordListing(ZaveVozava& daemon, int client_fd, const std::string& tenant,
                       const std::string& member, const std::vector<ListedRecord>& records,
                       UnreadableRecord unreadable) {
    RecordListingForm form;
    form.unreadable = unreadable;
    sendRecordListing(daemon, client_fd, tenant, member, records, form);
}

void sendRecordListing(ZaveVozava& daemon, int client_fd, const std::string& tenant,
                       const std::string& member, const std::vector<ListedRecord>& records,
                       const RecordListingForm& form) {
    // The form is passed on only when it asks for something; otherwise writeStoredDocument gets a
    // null pointer and applies no changes to the record.
    const bool shown = form.shown.object_only || form.shown.outer_string;
    AnswerText answer = daemon.answerText();
    bool written = answer.write("{" + compactJson(member) + ":[");
    bool first = true;
    for (const ListedRecord& record : records) {
        if (!written) {
            break;
        }
        // Taken before the comma, so that truncating removes the separator together with a partly
        // written record. After `{"skills":[{"id":"a"}` the mark is 21; the comma makes it 22, and
        // a failing second record brings it back to 21, leaving no stray comma.
        const uint64_t mark = answer.size();
        if (!first && !answer.write(",", 1)) {
            written = false;
            break;
        }
        // Nothing when reading the record could never fit the request's memory share: it is
        // shown as one it cannot read and the listing goes on (a refusal that may pass once
        // other requests are done is the whole listing's).
        const std::optional<ZaveVozava::StoredDocumentRead> read = readWithinMemoryShare([&] {
            return daemon.writeStoredDocument(client_fd, tenant, record.path, answer,
                                              kCompactLayout, shown ? &form.shown : nullptr);
        });
        // `read` is empty when the record could not fit the memory share. An empty optional equals
        // none of the outcomes, so such a record passes the tests for kWritten and kStopped and
        // reaches the truncation below.
        if (read == ZaveVozava::StoredDocumentRead::kWritten) {
            // Cleared only once a record really stands in the answer; clearing it for one that was
            // cut out would put a comma right after the opening bracket.
            first = false;
            continue;
        }
        if (read == ZaveVozava::StoredDocumentRead::kStopped) {
            return;  // its client has gone: nobody to answer
        }
        // kFailed gives up the whole listing without trying to truncate. Any other outcome here
        // costs only this record, provided the answer can be cut back to the mark; if it cannot,
        // the listing fails too.
        written = read != ZaveVozava::StoredDocumentRead::kFailed && answer.truncate(mark);
        // With a log text given, a record nested too deeply is left out even under kIdOnly, since
        // this `continue` skips the placeholder below. A failed truncation is still noticed, at
        // the top of the next round or after the loop.
        if (read == ZaveVozava::StoredDocumentRead::kTooDeep && !form.too_deep_left_out.empty()) {
            // Anyone who can write the tenant's storage can store such a record.
            logError(form.too_deep_left_out + sanitize_utf8(record.name));
            continue;
        }
        if (!read) {
            logError(kRecordPastShare + sanitize_utf8(record.path));
        }
        // The placeholder is an object with the record's name as its id. The truncation took the
        // comma away, so it is written again here unless this is the first element.
        if (written && form.unreadable == UnreadableRecord::kIdOnly) {
            written = answer.write((first ? "" : ",") + compactJson(json{{"id", record.name}}));
            first = false;
        }
    }
    // Status 200 is sent only after the closing brackets are in, so a listing that broke off
    // midway is answered as a failure and not as a shorter list.
    if (!written || !answer.write("]}", 2)) {
        ZaveVozava::sendAnswerFailure(client_fd, answer);
        return;
    }
    ZaveVozava::sendAnswerText(client_fd, 200, answer, kJsonType);
}

StorageListRequest listRequest(const std::string& tenant, const std::string& path, bool recursive) {
    StorageListRequest request;
    request.tenant_id = tenant;
    request.path = path;
    request.recursive = recursive;
    // One page from the start is all that is asked for, so callers see at most kListLimit entries.
    request.limit = kListLimit;
    request.offset = 0;
    return request;
}

StorageListRequest clientListRequest(const std::string& tenant, const std::string& path,
                                     bool recursive, int client_fd) {
    StorageListRequest request = listRequest(tenant, path, recursive);
    request.take_turn = true;
    // The descriptor is captured by value and asked about while the listing runs, so it must stay
    // open until storageList returns.
    request.stop = [client_fd] { return peerHasGone(client_fd); };
    return request;
}

// True tells the caller to send nothing more: either the 503 has gone out here or the client has
// left. False after a failed listing leaves the answer to the caller.
bool endedWithoutListing(int client_fd, const StorageResult& listing) {
    if (listing.success) {
        return false;
    }
    if (listing.error == kListingsBusyError) {
        sendError(client_fd, 503, listing.error);
        return true;
    }
    return peerHasGone(client_fd);
}

StorageReadRequest wholeFileRequest(const std::string& tenant, const std::string& path) {
    StorageReadRequest request;
    request.tenant_id = tenant;
    request.path = path;
    request.offset = 0;
    request.length = -1;
    return request;
}

StorageWriteRequest writeRequest(const std::string& tenant, const std::string& path,
                                 const std::string& data, const std::string& content_type) {
    StorageWriteRequest request;
    request.tenant_id = tenant;
    request.path = path;
    request.data = data;
    request.content_type = content_type;
    return request;
}

bool collectionMissing(ZaveVozava& daemon, const std::string& tenant,
                       const std::string& directory) {
    return daemon.storagePathMissing(tenant, directory);
}

void sendFailureOnPath(ZaveVozava& daemon, int client_fd, const std::string& tenant,
                       const std::string& path, const StorageResult& failed,
                       const std::string& not_found) {
    // The failure's own `missing` flag is looked at first, which spares a second storage call.
    // Only a path that is really absent becomes 404; any other failure keeps its error text and is
    // sent as 500.
    if (failed.missing || daemon.storagePathMissing(tenant, path)) {
        sendError(client_fd, 404, not_found);
    } else {
        sendError(client_fd, 500, failed.error);
    }
}

std::optional<ClaimedId> claimUnusedId(
    ZaveVozava& daemon, const std::string& tenant, const std::string& prefix,
    const std::function<std::string(const std::string&)>& occupied_path) {
    RandomIdSource source = documentIdSource();
    if (!source) {
        source = &ZaveVozava::generateDaemonId;
    }
    // Locked before the first draw, because a check made outside the lock could find an id free
    // that another create is about to write.
    std::unique_lock<std::mutex> hold(generated_id_mutex);
    // A drawn id is refused while something is found at its occupied path, and drawUnusedId then
    // decides whether to draw again. An empty result means it found none.
    std::optional<std::string> id = drawUnusedId(prefix, source, [&](const std::string& drawn) {
        return daemon.storageStat(tenant, occupied_path(drawn)).success;
    });
    if (!id) {
        return std::nullopt;
    }
    // The lock moves into the claim, so the mutex stays held after this function returns, until
    // the claim is destroyed or reset. A thread that holds a claim must not ask for another one,
    // since the mutex is not recursive.
    return ClaimedId{std::move(*id), std::move(hold)};
}

// An id may contain "/": with directory "skills" the id "a/b" gives "skills/a/b.json". A family
// with own directories gets a fixed file name below the id instead.
std::string DocumentFamily::documentPath(const std::string& id) const {
    return own_directory ? directory + "/" + id + "/agent.json"
                         : directory + "/" + id + kDocumentFileSuffix;
}

size_t DocumentFamily::idLimit() const {
    // Where the id is also the file name, the 5 bytes of ".json" have to fit beside it, so they
    // are counted in the limit. With an own directory nothing is appended to the id.
    return own_directory ? kMaxRecordIdBytes : recordIdLimit(std::strlen(kDocumentFileSuffix));
}

// The path whose existence makes an id taken, and which a delete removes. For an own directory
// that is the directory itself, so an id counts as used even if its agent.json is not there.
std::string DocumentFamily::occupiedPath(const std::string& id) const {
    return own_directory ? directory + "/" + id : documentPath(id);
}

void createDocument(ZaveVozava& daemon, int client_fd, const DocumentFamily& family,
                    const std::string& tenant, const std::string& body) {
    JsonMembers document;
    std::optional<std::string> id;
    try {
        document = requestMembers(body, kReadMembers, UnreadMembers::kKept);
        requireObject(document.read);
        const auto given = document.read.find(kIdMember);
        if (given != document.read.end()) {
            // An id that is not a string, null included, throws here and is answered with 400; a
            // generated id is used only when the member is absent.
            id = given->get<std::string>();
        }
    } catch (const std::exception& e) {
        sendError(client_fd, 400, e.what());
        return;
    }
    std::optional<ClaimedId> claim;  // held until the document is written
    if (!id) {
        claim = claimUnusedId(
            daemon, tenant, family.id_prefix,
            [&family](const std::string& drawn) { return family.occupiedPath(drawn); });
        if (!claim) {
            sendError(client_fd, 500, kNoUnusedId);
            return;
        }
        id = claim->id;
    } else if (const std::string problem =
                   documentIdWriteProblem(*id, family.invalid_id, family.idLimit());
               !problem.empty()) {
        sendError(client_fd, 400, problem);
        return;
    }
    document.read[kIdMember] = *id;
    // Done after every check on the request, so a refused create leaves no directory behind. A
    // generated id is still claimed at this point, which keeps other creates from drawing it
    // before its directory and file exist.
    daemon.storageMkdir(tenant, family.own_directory ? family.occupiedPath(*id) : family.directory);
    writeAndAnswer(daemon, client_fd, 201, tenant, family.documentPath(*id), std::move(document),
                   std::move(claim));
}

void replaceDocument(ZaveVozava& daemon, int client_fd, const DocumentFamily& family,
                     const std::string& tenant, const std::string& id, const std::string& body) {
    // The id comes from the request path and is checked before the body is parsed, so a bad id is
    // reported even when the body is faulty as well.
    if (const std::string problem = documentIdWriteProblem(id, family.invalid_id, family.idLimit());
        !problem.empty()) {
        sendError(client_fd, 400, problem);
        return;
    }
    JsonMembers document;
    try {
        document = requestMembers(body, kReadMembers, UnreadMembers::kKept);
        // A body that reads as null counts as an empty object: replacing "a" with it stores
        // `{"id":"a"}`.
        if (document.read.is_null()) {
            document.read = json::object();
        }
        requireObject(document.read);
    } catch (const std::exception& e) {
        sendError(client_fd, 400, e.what());
        return;
    }
    // The id of the path wins over one in the body: `{"id":"b","n":1}` sent to "a" is stored as
    // `{"id":"a","n":1}`, so the document always agrees with its file name.
    document.read[kIdMember] = id;
    writeAndAnswer(daemon, client_fd, 200, tenant, family.documentPath(id), std::move(document),
                   std::nullopt);
}

void readDocument(ZaveVozava& daemon, int client_fd, const DocumentFamily& family,
                  const std::string& tenant, const std::string& id) {
    // Checked before the id becomes part of a storage path. The answer is the same 404 as for an
    // absent document, unlike the 400 that create and replace give.
    if (!isUsableDocumentId(id)) {
        sendError(client_fd, 404, family.not_found);
        return;
    }
    // Sent as stored, from where it is stored: no copy in the request's memory.
    std::string error;
    if (!daemon.sendStoredFile(client_fd, tenant, family.documentPath(id), kJsonType, "", &error)) {
        sendError(client_fd, 404, family.not_found);
    }
}

void deleteDocument(ZaveVozava& daemon, int client_fd, const DocumentFamily& family,
                    const std::string& tenant, const std::string& id) {
    if (!isUsableDocumentId(id)) {
        sendError(client_fd, 404, family.not_found);
        return;
    }
    // Removes the same path that claimUnusedId tests, so the id can be drawn again afterwards. For
    // a family with own directories that is the whole directory, and the last argument tells
    // storage so.
    const StorageResult removed =
        daemon.storageDelete(tenant, family.occupiedPath(id), family.own_directory);
    if (!removed.success) {
        sendFailureOnPath(daemon, client_fd, tenant, family.occupiedPath(id), removed,
                          family.not_found);
        return;
    }
    sendJson(client_fd, 200, {{"deleted", true}});
}

}  // namespace korvax::data::documents
