// Route handler of the daemon for /api/v1/git: repository records kept as JSON documents in the
// requesting tenant's storage (through the storage facade only) and forge records kept in
// memory. No git command runs and no forge is called here.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/tenant_documents.h"
#include "common/bounded_json.h"
#include "common/canonical_json.h"
#include "common/clone_urls.h"
#include "common/curl_transfer.h"
#include "common/memory_account.h"
#include "common/peer_gone.h"
#include "common/resource_ids.h"
#include "common/url_credentials.h"
#include "common/utf8_check.h"
#include "daemon/data_daemon.h"
#include "daemon/request_document.h"
#include "storage/storage_paths.h"

namespace korvax::data {

namespace {

using json = nlohmann::json;

constexpr const char* kJsonType = "application/json";
constexpr const char* kFileType = "text/plain";
constexpr const char* kMethodNotAllowed = "Method not allowed";
constexpr const char* kRepoNotFound = "Repository not found";
constexpr const char* kFileNotFound = "File not found";
constexpr const char* kForgeNotFound = "Forge not found";
constexpr const char* kForgeAdded = "Forge added successfully";
// Bytes of a forge add's answer besides its texts: names, quotes, separators, the message.
constexpr size_t kForgeAnswerFrameBytes = 128;
constexpr const char* kInvalidJson = "Invalid JSON";
constexpr const char* kInvalidRepoId = "Invalid repository id";
constexpr const char* kNoUniqueRepoId = "Failed to generate a unique repository id";
// The members of a create's body that are read: any other member is checked and passed over
// unbuilt.
const std::set<std::string> kCreateMembers = {"url", "id", "branch"};
// The same of a forge add's body.
const std::set<std::string> kForgeMembers = {"type", "url", "alias", "token"};
constexpr const char* kUnreadableRecord = "Repository record cannot be read: ";
// Where the JSON parser's message starts quoting the text it read last.
constexpr const char* kParserLastRead = "; last read:";

constexpr const char* kReposPath = "/api/v1/git/repos";
constexpr const char* kRepoPrefix = "/api/v1/git/repos/";
constexpr const char* kForgesPath = "/api/v1/git/forges";
constexpr const char* kForgePrefix = "/api/v1/git/forges/";
constexpr const char* kFilesSubPath = "/files";
constexpr const char* kFilesSubPrefix = "/files/";

constexpr const char* kReposFolder = "repos";
constexpr const char* kRecordFile = "/repo.json";
constexpr const char* kFilesFolder = "/files";
constexpr const char* kRepoIdPrefix = "repo-";
// A generated id takes this many characters of a fresh daemon id ("data-" and three hex digits).
constexpr std::size_t kGeneratedIdChars = 8;
// Generated ids have only 4096 values per tenant; a taken one is drawn again this often.
constexpr int kMaxRepoIdDraws = 256;
// Both listings read one page of the storage listing.
constexpr int32_t kListLimit = 1000;

// Serialises "is this generated id free" with the write that takes it, so two creations in one
// tenant never both pick the same fresh id. Held across two storage calls; nothing else waits on
// it.
std::mutex repo_id_mutex;

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Every JSON answer: compact, keys in ascending order (nlohmann's objects are sorted), and
// names read from disk that are not UTF-8 written with replacement characters.
void sendJson(int client_fd, int status, const json& document) {
    ZaveVozava::sendResponse(client_fd, status,
                             document.dump(-1, ' ', false, json::error_handler_t::replace),
                             kJsonType);
}

void sendErrorText(int client_fd, int status, const std::string& message) {
    ZaveVozava::sendError(client_fd, status, sanitize_utf8(message));
}

// A quota refusal answers as the storage route does; any other failed write is a 500.
void sendWriteFailure(int client_fd, const StorageResult& written) {
    if (isQuotaRefusal(written)) {
        sendJson(client_fd, kQuotaRefusalStatus, written.toJson());
    } else {
        sendErrorText(client_fd, 500, written.error);
    }
}

int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json forgeDocument(const std::string& id, const GitForge& forge) {
    return json{{"alias", forge.alias},
                {"id", id},
                {"type", forge.type},
                {"url", maskUrlCredentials(forge.url)}};
}

// A forge's answer as it is sent: forgeDocument(id, forge), with `message` when given, as
// sendJson writes it, the alias shared with the record rather than copied (a long one is held
// once, by the record, while it is sent).
struct ForgeAnswer {
    std::string before;                        // up to the alias's text
    std::shared_ptr<const std::string> alias;  // the record's, or null when written in `before`
    std::string after;
};

ForgeAnswer forgeAnswer(const std::string& id, const std::shared_ptr<const GitForge>& forge,
                        const char* message) {
    const std::string url = maskUrlCredentials(forge->url);
    ForgeAnswer answer;
    answer.after.reserve(id.size() + forge->type.size() + url.size() + kForgeAnswerFrameBytes);
    const auto member = [&answer](const char* name, const std::string& text) {
        answer.after += ",\"";
        answer.after += name;
        answer.after += "\":";
        appendDumpedString(answer.after, text);
    };
    answer.before = "{\"alias\":";
    if (dumpsAsItIs(forge->alias)) {
        answer.before += '"';
        answer.alias = std::shared_ptr<const std::string>(forge, &forge->alias);
        answer.after = "\"";
    } else {
        appendDumpedString(answer.before, forge->alias);
    }
    member("id", id);
    if (message != nullptr) {
        member("message", message);
    }
    member("type", forge->type);
    member("url", url);
    answer.after += "}";
    return answer;
}

void sendForgeAnswer(int client_fd, int status, const ForgeAnswer& answer) {
    ZaveVozava::sendSharedPieces(client_fd, status, answer.before, answer.alias, answer.after,
                                 kJsonType);
}

// A repository record as replies show it: the credentials of its "url" masked (the stored record
// keeps them for the clone).
json shownRecord(json record) {
    const auto url = record.is_object() ? record.find("url") : record.end();
    if (record.is_object() && url != record.end() && url->is_string()) {
        *url = maskUrlCredentials(url->get<std::string>());
    }
    return record;
}

// How a stored repository record is shown when it is streamed from its file: an object, the
// credentials of its "url" masked, as shownRecord shows the parsed record.
JsonShownForm shownRecordForm() {
    JsonShownForm form;
    form.object_only = true;
    form.outer_string = JsonShownForm::StringRewrite{
        {"url"},
        [](const std::string& /*name*/, std::string& value) { value = maskUrlCredentials(value); }};
    return form;
}

// A stored repository record, parsed within the nesting limit. Throws std::runtime_error naming
// why it is no record (JsonNestingTooDeep; else not JSON, not UTF-8, a number out of range, no
// object, after kUnreadableRecord);
// the message never quotes the record's bytes, which may hold the URL's credentials.
json parseRepoRecord(const std::string& stored) {
    json record;
    try {
        record = parseBoundedJson(stored);
    } catch (const JsonNestingTooDeep&) {
        throw;  // says why on its own
    } catch (const std::exception& e) {
        std::string why = e.what();
        // The parser's message ends with the text it last read: a piece of the record.
        why = why.substr(0, why.find(kParserLastRead));
        throw std::runtime_error(kUnreadableRecord + maskUrlCredentials(why));
    }
    if (!record.is_object()) {
        throw std::runtime_error(std::string(kUnreadableRecord) + "not a JSON object");
    }
    return record;
}

StorageListRequest listRequest(const std::string& tenant_id, const std::string& path,
                               bool recursive) {
    StorageListRequest request;
    request.tenant_id = tenant_id;
    request.path = path;
    request.recursive = recursive;
    request.pattern.clear();
    request.limit = kListLimit;
    request.offset = 0;
    return request;
}

StorageReadRequest wholeFileRequest(const std::string& tenant_id, const std::string& path) {
    StorageReadRequest request;
    request.tenant_id = tenant_id;
    request.path = path;
    request.offset = 0;
    request.length = -1;
    return request;
}

StorageWriteRequest jsonWriteRequest(const std::string& tenant_id, const std::string& path,
                                     const std::string& data) {
    StorageWriteRequest request;
    request.tenant_id = tenant_id;
    request.path = path;
    request.data = data;
    request.content_type = kJsonType;
    return request;
}

// The text of a forge field, taken out of `body`: absent is empty; present and not a string
// throws type_error.
std::string optionalText(json& body, const char* key) {
    const auto found = body.find(key);
    if (found == body.end()) {
        return std::string();
    }
    return found->is_string() ? std::move(found->get_ref<std::string&>())
                              : found->get<std::string>();
}

}  // namespace

void ZaveVozava::handleGitApi(int client_fd, const std::string& method, const std::string& path,
                              std::string body) {
    // Copied once: every storage call of this request acts for the same tenant.
    const std::string tenant_id = tl_current_tenant_id;
    const std::string repo_prefix = kRepoPrefix;
    const std::string forge_prefix = kForgePrefix;

    auto recordPath = [](const std::string& id) {
        return std::string(kReposFolder) + "/" + id + kRecordFile;
    };

    // ---- Repository records ---------------------------------------------------------------------
    auto listRepos = [&] {
        std::vector<documents::ListedRecord> records;
        const StorageResult listing = storageList(listRequest(tenant_id, kReposFolder, false));
        if (listing.success) {
            for (const FileEntry& entry : listing.entries) {
                records.push_back({entry.name, recordPath(entry.name)});
            }
        }
        // Each record streamed from its file whatever its size; only an object's URL can be
        // masked, so anything else is shown by its name.
        documents::RecordListingForm form;
        form.unreadable = documents::UnreadableRecord::kIdOnly;
        form.too_deep_left_out = "[ZaveVozava] Skipping repository record nested too deep: ";
        form.shown = shownRecordForm();
        documents::sendRecordListing(*this, client_fd, tenant_id, "repos", records, form);
    };

    // The URL of the stored record `id`; "" where there is none or it cannot be read.
    auto storedRepoUrl = [&](const std::string& id) {
        const StorageResult read = storageRead(wholeFileRequest(tenant_id, recordPath(id)));
        try {
            const json stored = read.success ? parseRepoRecord(read.data) : json::object();
            const auto url = stored.find("url");
            return url != stored.end() && url->is_string() ? url->get<std::string>()
                                                           : std::string();
        } catch (const std::exception&) {
            return std::string();
        }
    };

    auto createRepo = [&] {
        json record;
        std::string id;
        bool generated = false;
        try {
            const json request = requestMembers(body, kCreateMembers, UnreadMembers::kDropped).read;
            const std::string url = request.at("url").get<std::string>();
            generated = !request.contains("id");
            id = generated ? std::string() : request.at("id").get<std::string>();
            const std::string branch =
                request.contains("branch") ? request.at("branch").get<std::string>() : "main";
            record = json{{"branch", branch},    {"created_at", nowNanoseconds()}, {"id", id},
                          {"status", "pending"}, {"tenant_id", tenant_id},         {"url", url}};
        } catch (const std::exception& e) {
            sendErrorText(client_fd, 400, e.what());
            return;
        }
        if (!generated && !isSafePathComponent(id)) {
            sendError(client_fd, 400, kInvalidRepoId);
            return;
        }
        for (const std::string& problem : {recordIdControlProblem(kInvalidRepoId, id),
                                           recordIdLengthProblem(kInvalidRepoId, id)}) {
            if (!problem.empty()) {
                sendError(client_fd, 400, problem);
                return;
            }
        }
        // A record written again as an answer showed it (its URL masked) keeps the stored
        // credentials where it names the same host; the address a clone of the record would
        // reach is then held to the clone check (a record an earlier build stored with another
        // address is still listed and removable).
        const MeantUrl url = urlMeantBy(record["url"].get<std::string>(),
                                        generated ? std::string() : storedRepoUrl(id));
        const std::string refused = url.error.empty() ? cloneUrlError(url.url) : url.error;
        if (!refused.empty()) {
            sendErrorText(client_fd, 400, refused);
            return;
        }
        record["url"] = url.url;

        std::unique_lock<std::mutex> id_hold(repo_id_mutex, std::defer_lock);
        if (generated) {
            // A fresh id must never replace a stored repository: draw again while it is taken.
            id_hold.lock();
            bool found = false;
            for (int draw = 0; draw < kMaxRepoIdDraws && !found; ++draw) {
                id = kRepoIdPrefix + generateDaemonId().substr(0, kGeneratedIdChars);
                // The folder alone counts: a record whose write failed leaves it behind.
                found = !storageStat(tenant_id, std::string(kReposFolder) + "/" + id).success &&
                        !storageStat(tenant_id, recordPath(id)).success;
            }
            if (!found) {
                sendError(client_fd, 500, kNoUniqueRepoId);
                return;
            }
            record["id"] = id;
        }

        storageMkdir(tenant_id, std::string(kReposFolder) + "/" + id);
        const std::string data = record.dump();
        const StorageResult written =
            storageWrite(jsonWriteRequest(tenant_id, recordPath(id), data));
        if (!written.success) {
            sendWriteFailure(client_fd, written);
            return;
        }
        sendJson(client_fd, 201, shownRecord(record));
    };

    auto readRepo = [&](const std::string& id) {
        // Streamed from its file as its listing shows it, long strings in pieces: a record is
        // read back within what its write took. One whose text cannot be shown so is read
        // whole below, for the parser's own word on why.
        AnswerText answer = answerText();
        const JsonShownForm form = shownRecordForm();
        const StoredDocumentRead streamed = writeStoredDocument(
            client_fd, tenant_id, recordPath(id), answer, kCompactLayout, &form);
        if (streamed == StoredDocumentRead::kWritten) {
            sendAnswerText(client_fd, 200, answer, kJsonType);
            return;
        }
        if (answerUnwrittenDocument(client_fd, streamed, answer, kRepoNotFound)) {
            return;
        }
        const StorageResult read = storageRead(wholeFileRequest(tenant_id, recordPath(id)));
        if (!read.success) {
            sendError(client_fd, 404, kRepoNotFound);
            return;
        }
        json record;
        try {
            record = parseRepoRecord(read.data);
        } catch (const std::exception& e) {
            // Never the stored bytes: they may hold the URL's credentials unmasked.
            sendErrorText(client_fd, 500, e.what());
            return;
        }
        sendJson(client_fd, 200, shownRecord(std::move(record)));
    };

    auto deleteRepo = [&](const std::string& id) {
        const std::string folder = std::string(kReposFolder) + "/" + id;
        const StorageResult removed = storageDelete(tenant_id, folder, true);
        if (!removed.success) {
            if (removed.missing || storagePathMissing(tenant_id, folder)) {
                sendError(client_fd, 404, kRepoNotFound);
            } else {
                sendErrorText(client_fd, 500, removed.error);
            }
            return;
        }
        sendJson(client_fd, 200, json{{"deleted", true}});
    };

    auto syncRepo = [&](const std::string& id) {
        // A write of the record: held to the same id limit as its create.
        if (const std::string too_long = recordIdLengthProblem(kInvalidRepoId, id);
            !too_long.empty()) {
            sendError(client_fd, 400, too_long);
            return;
        }
        const StorageResult read = storageRead(wholeFileRequest(tenant_id, recordPath(id)));
        if (!read.success) {
            sendError(client_fd, 404, kRepoNotFound);
            return;
        }
        std::string data;
        try {
            json record = parseRepoRecord(read.data);
            record["last_sync"] = nowNanoseconds();
            record["status"] = "synced";
            data = record.dump();
        } catch (const std::exception& e) {
            // Not JSON, nested too deep, no object or not UTF-8: the stored record stays as is.
            sendErrorText(client_fd, 500, e.what());
            return;
        }
        const StorageResult written =
            storageWrite(jsonWriteRequest(tenant_id, recordPath(id), data));
        if (!written.success) {
            // The stamp was not kept: saying "synced" would report a failure as success.
            sendWriteFailure(client_fd, written);
            return;
        }
        sendJson(client_fd, 200, json{{"repo_id", id}, {"synced", true}});
    };

    auto listFiles = [&](const std::string& id) {
        const std::string folder = std::string(kReposFolder) + "/" + id;
        // A walk of the whole working copy: it takes one of the tenant's listing turns, as the
        // storage route's listings do, and stops once its client has gone.
        StorageListRequest request = listRequest(tenant_id, folder + kFilesFolder, true);
        request.take_turn = true;
        request.stop = [client_fd] { return peerHasGone(client_fd); };
        const StorageResult listing = storageList(request);
        if (!listing.success && listing.error == kListingsBusyError) {
            sendError(client_fd, 503, listing.error);
            return;
        }
        if (!listing.success && peerHasGone(client_fd)) {
            return;  // nobody to answer
        }
        json files = json::array();
        if (!listing.success) {
            if (storagePathMissing(tenant_id, recordPath(id))) {
                sendError(client_fd, 404, kRepoNotFound);
            } else if (storagePathMissing(tenant_id, folder + kFilesFolder)) {
                sendJson(client_fd, 200, json{{"files", files}});  // never synced: no files yet
            } else {
                sendErrorText(client_fd, 500, listing.error);
            }
            return;
        }
        for (const FileEntry& entry : listing.entries) {
            files.push_back(json{{"is_directory", entry.is_directory},
                                 {"name", entry.name},
                                 {"path", entry.path},
                                 {"size", entry.size_bytes}});
        }
        sendJson(client_fd, 200, json{{"files", files}});
    };

    auto readFile = [&](const std::string& id, const std::string& file_path) {
        // Sent from where it is stored: no copy in the request's memory.
        std::string error;
        if (!sendStoredFile(client_fd, tenant_id,
                            std::string(kReposFolder) + "/" + id + kFilesFolder + "/" + file_path,
                            kFileType, "", &error)) {
            sendError(client_fd, 404, kFileNotFound);
        }
    };

    // ---- Forge records
    // ---------------------------------------------------------------------------
    auto listForges = [&] {
        json forges = json::array();
        {
            std::lock_guard<std::mutex> lock(registry_mutex);
            for (const auto& [id, forge] : git_forges) {
                forges.push_back(forgeDocument(id, *forge));
            }
        }
        sendJson(client_fd, 200, json{{"forges", forges}});
    };

    auto addForge = [&] {
        std::optional<json> request = requestObjectMembers(body, kForgeMembers);
        if (!request) {
            sendError(client_fd, 400, requestBodyRefusal(body, kInvalidJson));
            return;
        }
        GitForge forge;
        try {
            forge.type = optionalText(*request, "type");
            forge.url = optionalText(*request, "url");
            forge.alias = optionalText(*request, "alias");
            forge.token = optionalText(*request, "token");
            request.reset();
        } catch (const json::exception&) {
            sendError(client_fd, 400, requestBodyRefusal(body, kInvalidJson));
            return;
        }
        std::string().swap(body);  // not held beside the record and its answer
        if (forge.type.empty() || forge.url.empty()) {
            sendError(client_fd, 400, "type and url are required");
            return;
        }
        if (const std::string refused = peerUrlError(forge.url, /*required=*/true);
            !refused.empty()) {
            sendError(client_fd, 400, refused);
            return;
        }
        if (forge.alias.empty()) {
            forge.alias = forge.type;
        }
        const std::string base_id = forge.type + "-" + std::to_string(std::time(nullptr));
        std::string id = base_id;
        std::shared_ptr<const GitForge> record;
        {
            // Made whole before it goes into the table; its texts are moved in, not copied.
            const ServiceMemory kept;
            record = std::make_shared<const GitForge>(std::move(forge));
        }
        ForgeAnswer answer;
        {
            std::lock_guard<std::mutex> lock(registry_mutex);
            // A second forge of one type within the same second keeps the first.
            for (int suffix = 2; git_forges.count(id) != 0; ++suffix) {
                id = base_id + "-" + std::to_string(suffix);
            }
            // The record outlives the request: a refusal while it goes in would leave it
            // half-made in the table.
            answer = forgeAnswer(id, record, kForgeAdded);
            noteChangeStored();
            const ServiceMemory kept;
            git_forges.emplace(id, record);
        }
        sendForgeAnswer(client_fd, 201, answer);
    };

    auto deleteAllForges = [&] {
        {
            std::lock_guard<std::mutex> lock(registry_mutex);
            noteChangeStored();
            git_forges.clear();
        }
        sendJson(client_fd, 200, json{{"message", "All forges deleted"}});
    };

    auto forgeById = [&](const std::string& id) {
        std::unique_lock<std::mutex> lock(registry_mutex);
        const auto found = git_forges.find(id);
        if (found == git_forges.end()) {
            lock.unlock();
            sendError(client_fd, 404, kForgeNotFound);
            return;
        }
        if (method == "GET") {
            const ForgeAnswer answer = forgeAnswer(id, found->second, nullptr);
            lock.unlock();
            sendForgeAnswer(client_fd, 200, answer);
            return;
        }
        noteChangeStored();
        git_forges.erase(found);
        lock.unlock();
        sendJson(client_fd, 200, json{{"message", "Forge deleted"}});
    };

    // ---- Dispatch
    // --------------------------------------------------------------------------------
    if (path == kReposPath) {
        if (method == "GET") {
            listRepos();
        } else if (method == "POST") {
            createRepo();
        } else {
            sendError(client_fd, 405, kMethodNotAllowed);
        }
        return;
    }

    if (startsWith(path, repo_prefix)) {
        const std::string rest = path.substr(repo_prefix.size());
        const std::size_t slash = rest.find('/');
        const std::string id = rest.substr(0, slash);
        const std::string sub_path = slash == std::string::npos ? "" : rest.substr(slash);
        const std::string files_prefix = kFilesSubPrefix;
        const bool files = sub_path == kFilesSubPath || startsWith(sub_path, files_prefix);
        if (!sub_path.empty() && sub_path != "/sync" && !files) {
            sendError(client_fd, 404, "Unknown git endpoint");
            return;
        }
        const bool allowed = sub_path.empty() ? (method == "GET" || method == "DELETE")
                             : files          ? method == "GET"
                                              : method == "POST";
        if (!allowed) {
            sendError(client_fd, 405, kMethodNotAllowed);
            return;
        }
        // An id that is not one plain path component ("", ".", "..", "a/b" cannot come from
        // the split) would name the "repos" folder itself or climb in it once storage drops
        // dot segments: a DELETE through it would remove every repository of the tenant.
        if (!isSafePathComponent(id)) {
            sendError(client_fd, 404, kRepoNotFound);
            return;
        }
        if (sub_path.empty()) {
            method == "GET" ? readRepo(id) : deleteRepo(id);
        } else if (sub_path == "/sync") {
            syncRepo(id);
        } else {
            const std::string file_path =
                sub_path.size() > files_prefix.size() ? sub_path.substr(files_prefix.size()) : "";
            file_path.empty() ? listFiles(id) : readFile(id, file_path);
        }
        return;
    }

    if (path == kForgesPath) {
        if (method == "GET") {
            listForges();
        } else if (method == "POST") {
            addForge();
        } else if (method == "DELETE") {
            deleteAllForges();
        } else {
            sendError(client_fd, 405, kMethodNotAllowed);
        }
        return;
    }

    if (startsWith(path, forge_prefix)) {
        if (method != "GET" && method != "DELETE") {
            sendError(client_fd, 405, kMethodNotAllowed);
            return;
        }
        forgeById(path.substr(forge_prefix.size()));
        return;
    }

    sendError(client_fd, 404, "Git endpoint not found");
}

}  // namespace korvax::data
