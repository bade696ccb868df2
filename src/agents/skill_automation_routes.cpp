// Route handlers of skills (/api/v1/skills) and automations (/api/v1/automations): one JSON
// document per id in "skills/<id>.json" or "automations/<id>.json" of the request tenant's
// storage. Automations are also switched on and off and triggered; a trigger is acknowledged
// only, nothing runs here.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/document_ids.h"
#include "agents/json_text.h"
#include "agents/tenant_documents.h"
#include "daemon/data_daemon.h"
#include "daemon/route_paths.h"

namespace korvax::data {
namespace {

using json = nlohmann::json;

const std::string kSkillsCollection = "/api/v1/skills";
const std::string kSkillsIdPrefix = "/api/v1/skills/";
const std::string kAutomationsCollection = "/api/v1/automations";
const std::string kAutomationsIdPrefix = "/api/v1/automations/";
// Listed documents: the entries whose name ends in this, without regard to case.
const std::string kDocumentSuffix = ".json";

const documents::DocumentFamily kSkills{"skills", "skill-", "Skill not found", "Invalid skill id",
                                        /*own_directory=*/false};
const documents::DocumentFamily kAutomations{"automations", "auto-", "Automation not found",
                                             "Invalid automation id", /*own_directory=*/false};

bool endsWithIgnoringCase(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Answers the family's documents in listing order; an entry that cannot be read or parsed is
// left out, and a failed listing is an empty list. The names are filtered here rather than by a
// storage pattern, so every storage backend lists the same documents.
void listDocuments(ZaveVozava& daemon, int client_fd, const documents::DocumentFamily& family,
                   const std::string& tenant) {
    std::vector<documents::ListedRecord> records;
    const StorageResult listing =
        daemon.storageList(documents::listRequest(tenant, family.directory, false));
    for (const FileEntry& entry : listing.entries) {
        if (listing.success && endsWithIgnoringCase(entry.name, kDocumentSuffix)) {
            records.push_back({entry.name, family.directory + "/" + entry.name});
        }
    }
    documents::sendRecordListing(daemon, client_fd, tenant, family.directory, records,
                                 documents::UnreadableRecord::kLeftOut);
}

// The collection routes and the routes of one id, shared by both families.
void serveCollection(ZaveVozava& daemon, int client_fd, const documents::DocumentFamily& family,
                     const std::string& method, const std::string& tenant,
                     const std::string& body) {
    if (method == "GET") {
        listDocuments(daemon, client_fd, family, tenant);
    } else if (method == "POST") {
        documents::createDocument(daemon, client_fd, family, tenant, body);
    } else {
        documents::sendError(client_fd, 405, documents::kMethodNotAllowed);
    }
}

void serveDocument(ZaveVozava& daemon, int client_fd, const documents::DocumentFamily& family,
                   const std::string& method, const std::string& tenant, const std::string& id,
                   const std::string& body) {
    if (method == "GET") {
        documents::readDocument(daemon, client_fd, family, tenant, id);
    } else if (method == "PUT") {
        documents::replaceDocument(daemon, client_fd, family, tenant, id, body);
    } else if (method == "DELETE") {
        documents::deleteDocument(daemon, client_fd, family, tenant, id);
    } else {
        documents::sendError(client_fd, 405, documents::kMethodNotAllowed);
    }
}

// POST .../enable or .../disable: the stored automation with "enabled" and "status" set.
void switchAutomation(ZaveVozava& daemon, int client_fd, const std::string& tenant,
                      const std::string& id, bool enable) {
    if (!isUsableDocumentId(id)) {
        documents::sendError(client_fd, 404, kAutomations.not_found);
        return;
    }
    // A write like any other: held to the same id limit as a create or replace.
    if (const std::string too_long =
            recordIdLengthProblem(kAutomations.invalid_id, id, kAutomations.idLimit());
        !too_long.empty()) {
        documents::sendError(client_fd, 400, too_long);
        return;
    }
    const std::string path = kAutomations.documentPath(id);
    // Streamed from its file to its new text with the two members set, long strings in pieces:
    // an automation is switched within what its write took. One whose text cannot be read so
    // is read whole below, for the parser's own word on why.
    JsonShownForm form;
    form.outer_members = {{"enabled", enable ? "true" : "false"},
                          {"status", enable ? "\"enabled\"" : "\"disabled\""}};
    AnswerText switched = daemon.answerText();
    const ZaveVozava::StoredDocumentRead streamed =
        daemon.writeStoredDocument(client_fd, tenant, path, switched, kCompactLayout, &form);
    if (streamed == ZaveVozava::StoredDocumentRead::kWritten) {
        documents::storeAndAnswer(daemon, client_fd, 200, tenant, path, switched);
        return;
    }
    if (ZaveVozava::answerUnwrittenDocument(client_fd, streamed, switched,
                                            kAutomations.not_found)) {
        return;
    }
    const StorageResult read = daemon.storageRead(documents::wholeFileRequest(tenant, path));
    if (!read.success) {
        documents::sendError(client_fd, 404, kAutomations.not_found);
        return;
    }
    json document;
    try {
        document = parseJsonText(read.data);
        requireObject(document);
    } catch (const std::exception& e) {
        documents::sendError(client_fd, 500, e.what());
        return;
    }
    document["enabled"] = enable;
    document["status"] = enable ? "enabled" : "disabled";
    const std::string text = compactJson(document);
    const StorageResult written =
        daemon.storageWrite(documents::writeRequest(tenant, path, text, documents::kJsonType));
    if (!written.success) {
        documents::sendWriteFailure(client_fd, written);
        return;
    }
    ZaveVozava::sendResponse(client_fd, 200, text, documents::kJsonType);
}

// Whether the tenant's automation `id` is there as GET finds it: its file opens as GET opens it
// (a folder in its place, or a file that cannot be opened, is no automation). Where the backend
// opens nothing (an object store without a spool) it is read whole, as GET reads it; where its
// fetch found no room, whether it is stored decides.
bool automationStored(ZaveVozava& daemon, const std::string& tenant, const std::string& id) {
    if (!isUsableDocumentId(id)) {
        return false;
    }
    const std::string path = kAutomations.documentPath(id);
    uint64_t refused_bytes = 0;
    const OpenedFile opened = daemon.openStoredFile(tenant, path, &refused_bytes);
    if (opened.success) {
        return true;
    }
    if (refused_bytes > 0) {
        const StorageResult stat = daemon.storageStat(tenant, path);
        return stat.success && stat.entry && !stat.entry->is_directory;
    }
    return opened.unsupported &&
           daemon.storageRead(documents::wholeFileRequest(tenant, path)).success;
}

// POST .../trigger: acknowledged with the time in nanoseconds when the automation exists.
void triggerAutomation(ZaveVozava& daemon, int client_fd, const std::string& tenant,
                       const std::string& id) {
    // Whether it is stored is all a trigger asks: its text is never parsed.
    if (!automationStored(daemon, tenant, id)) {
        documents::sendError(client_fd, 404, kAutomations.not_found);
        return;
    }
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    documents::sendJson(client_fd, 200,
                        {{"automation_id", id}, {"timestamp", now_ns}, {"triggered", true}});
}

}  // namespace

void ZaveVozava::handleSkillsApi(int client_fd, const std::string& method, const std::string& path,
                                 const std::string& body) {
    const std::string tenant = tl_current_tenant_id;
    if (path == kSkillsCollection) {
        serveCollection(*this, client_fd, kSkills, method, tenant, body);
    } else if (path.compare(0, kSkillsIdPrefix.size(), kSkillsIdPrefix) != 0) {
        documents::sendError(client_fd, 404, "Skills endpoint not found");
    } else {
        // A "/" inside stays part of the id: the document may lie in a subdirectory.
        serveDocument(*this, client_fd, kSkills, method, tenant,
                      path.substr(kSkillsIdPrefix.size()), body);
    }
}

void ZaveVozava::handleAutomationsApi(int client_fd, const std::string& method,
                                      const std::string& path, const std::string& body) {
    const std::string tenant = tl_current_tenant_id;
    if (path == kAutomationsCollection) {
        serveCollection(*this, client_fd, kAutomations, method, tenant, body);
        return;
    }
    if (path.compare(0, kAutomationsIdPrefix.size(), kAutomationsIdPrefix) != 0) {
        documents::sendError(client_fd, 404, "Automations endpoint not found");
        return;
    }
    const IdAndSubPath piece = splitIdAndSubPath(path.substr(kAutomationsIdPrefix.size()));
    const std::string& sub = piece.sub_path;
    if (sub.empty()) {
        serveDocument(*this, client_fd, kAutomations, method, tenant, piece.id, body);
    } else if (sub != "/enable" && sub != "/disable" && sub != "/trigger") {
        documents::sendError(client_fd, 404, "Unknown automation endpoint");
    } else if (method != "POST") {
        documents::sendError(client_fd, 405, documents::kMethodNotAllowed);
    } else if (sub == "/trigger") {
        triggerAutomation(*this, client_fd, tenant, piece.id);
    } else {
        switchAutomation(*this, client_fd, tenant, piece.id, sub == "/enable");
    }
}

}  // namespace korvax::data
