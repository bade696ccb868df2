// Route handlers of the daemon for the developer tools: issue triage (/api/v1/triage) and CI/CD
// pipelines with build-log analysis (/api/v1/cicd). Triage is stateless; the pipelines live in
// the daemon's in-memory registry only.

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/devtools_analysis.h"
#include "common/bounded_json.h"
#include "common/json_numbers.h"
#include "common/memory_account.h"
#include "daemon/data_daemon.h"
#include "daemon/request_document.h"

namespace korvax::data {

namespace {

using json = nlohmann::json;

constexpr const char* kJsonType = "application/json";
constexpr const char* kInvalidJson = "Invalid JSON";
constexpr const char* kMethodNotAllowed = "Method not allowed";
constexpr const char* kForgeAndRepoRequired = "forge and repo are required";
// Fixed figures sent with the replies; the triage one is the same whatever the rules found, the
// log ones depend only on whether any issue was found.
constexpr double kTriageConfidence = 0.75;
constexpr double kLogConfidenceWithIssues = 0.7;
constexpr double kLogConfidenceWithout = 0.0;

// The members of each route's body that are read: any other member is checked and passed over
// unbuilt.
const std::set<std::string> kTriageMembers = {"issue_text", "issue_url", "forge", "repo"};
const std::set<std::string> kPipelineMembers = {"forge", "repo", "branch"};
const std::set<std::string> kBuildLogMembers = {"forge", "repo", "log", "run_id"};

// A string member where it lies in `object`, `fallback` when absent; null when present with
// another type. Read in place: a text member may be megabytes long.
const std::string* stringMemberIn(const json& object, const char* key,
                                  const std::string& fallback) {
    // The result points into `object` or at `fallback`, so both must outlive its use. A JSON null
    // counts as another type and gives the null pointer, not the fallback.
    const auto found = object.find(key);
    if (found == object.end()) {
        return &fallback;
    }
    return found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// A copy of a string member, `fallback` when absent; nothing when present with another type.
std::optional<std::string> stringMember(const json& object, const char* key,
                                        const std::string& fallback = "") {
    // The copy is taken before returning, so the temporary behind the default `fallback` need only
    // last for the call.
    const std::string* found = stringMemberIn(object, key, fallback);
    return found != nullptr ? std::optional<std::string>(*found) : std::nullopt;
}

// "run_id" by the one checked reading (integerField: a 32-bit integer, else JsonNumberOutOfRange
// naming it and the value); 0 when absent.
int32_t runIdMember(const json& object) {
    const auto found = object.find("run_id");
    // Absent and 0 give the same result; a present value of any kind goes through the checked
    // reading.
    return found == object.end() ? 0 : integerField<int32_t>(*found, "run_id");
}

// With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
// default strict handler would throw while serialising text echoed from a request or a pipeline.
void sendJson(int client_fd, int status, const json& document) {
    ZaveVozava::sendResponse(client_fd, status,
                             document.dump(-1, ' ', false, json::error_handler_t::replace),
                             kJsonType);
}

// The branch is optional because the status overview leaves it out, while the pipeline list and
// the single lookup include it. Callers hold the registry mutex, since `pipeline` refers to the
// entry in the table.
json pipelineDocument(const std::string& id, const CicdPipeline& pipeline, bool with_branch) {
    json document = {{"forge", pipeline.forge},       {"id", id},
                     {"last_run", pipeline.last_run}, {"last_status", pipeline.last_status},
                     {"repo", pipeline.repo},         {"status", pipeline.status}};
    if (with_branch) {
        document["branch"] = pipeline.branch;
    }
    return document;
}

}  // namespace

// Checks the method and path first, then parses the body once for all three endpoints. A known
// path with a method other than POST gets 404 here, not the 405 that most CI/CD paths give.
void ZaveVozava::handleTriageApi(int client_fd, const std::string& method, const std::string& path,
                                 const std::string& body) {
    const bool analyze = path == "/api/v1/triage/analyze";
    const bool auto_label = path == "/api/v1/triage/auto-label";
    const bool related = path == "/api/v1/triage/related";
    if (method != "POST" || !(analyze || auto_label || related)) {
        sendError(client_fd, 404, "Triage endpoint not found");
        return;
    }
    const std::optional<json> request = requestObjectMembers(body, kTriageMembers);
    if (!request) {
        sendError(client_fd, 400, jsonBodyRefusal(body, kInvalidJson));
        return;
    }

    if (analyze) {
        // Static because the pointers below may refer to it when a member is absent. An absent
        // member therefore looks the same as an empty one, and only a wrong type gives null.
        static const std::string kAbsent;
        const std::string* issue_text = stringMemberIn(*request, "issue_text", kAbsent);
        const std::string* issue_url = stringMemberIn(*request, "issue_url", kAbsent);
        if (issue_text == nullptr || issue_url == nullptr) {
            sendError(client_fd, 400, jsonBodyRefusal(body, kInvalidJson));
            return;
        }
        // One of the two is enough, but only the text is analysed: a request with just "issue_url"
        // matches no keyword and gets the label "needs-triage", priority P3 and no suggestions.
        if (issue_text->empty() && issue_url->empty()) {
            sendError(client_fd, 400, "issue_text or issue_url is required");
            return;
        }
        const IssueTriage triage = triageIssueText(*issue_text);
        sendJson(client_fd, 200,
                 json{{"analysis",
                       "Keyword-based analysis (LLM integration available with inference "
                       "worker)"},
                      {"confidence", kTriageConfidence},
                      {"labels", triage.labels},
                      {"priority", triage.priority},
                      {"suggestions", triage.suggestions}});
        return;
    }

    if (auto_label) {
        const auto forge = stringMember(*request, "forge");
        const auto repo = stringMember(*request, "repo");
        // A member of the wrong type ends here; an absent one has become the empty string and is
        // refused by the next check with its own message.
        if (!forge || !repo) {
            sendError(client_fd, 400, jsonBodyRefusal(body, kInvalidJson));
            return;
        }
        if (forge->empty() || repo->empty()) {
            sendError(client_fd, 400, kForgeAndRepoRequired);
            return;
        }
        sendJson(client_fd, 200,
                 json{{"forge", *forge},
                      {"message", "Auto-labeling queued (requires git forge integration)"},
                      {"repo", *repo},
                      {"status", "queued"}});
        return;
    }

    // Related issues: "issue_text" is read (it must be a string) but nothing uses it yet.
    if (!stringMember(*request, "issue_text")) {
        sendError(client_fd, 400, jsonBodyRefusal(body, kInvalidJson));
        return;
    }
    sendJson(client_fd, 200,
             json{{"message",
                   "Related issue detection requires vector search (Data Worker vector storage)"},
                  {"related_issues", json::array()}});
}

// Exact paths are compared first and the pipeline-id prefix last, each branch answering and
// returning. The registry is shared between requests, so every access takes cicd_pipelines_mutex;
// replies are built from copies and sent after it is released, so a slow client does not hold up
// other requests.
void ZaveVozava::handleCicdApi(int client_fd, const std::string& method, const std::string& path,
                               const std::string& body) {
    // The trailing slash keeps the bare collection path out of the prefix branch. A path ending
    // right after the slash does match, with an empty id.
    static const std::string kPipelinePrefix = "/api/v1/cicd/pipelines/";

    if (path == "/api/v1/cicd/status") {
        if (method != "GET") {
            sendError(client_fd, 405, kMethodNotAllowed);
            return;
        }
        json pipelines = json::array();
        {
            std::lock_guard<std::mutex> lock(cicd_pipelines_mutex);
            for (const auto& [id, pipeline] : cicd_pipelines) {
                pipelines.push_back(pipelineDocument(id, pipeline, false));
            }
        }
        // Read before the move below: the braces are evaluated left to right, so a size taken
        // after the move would be that of an emptied value.
        const std::size_t total = pipelines.size();
        sendJson(client_fd, 200,
                 json{{"pipelines", std::move(pipelines)},
                      {"status", "healthy"},
                      {"total_pipelines", total}});
        return;
    }

    if (path == "/api/v1/cicd/pipelines") {
        if (method == "GET") {
            json pipelines = json::array();
            {
                std::lock_guard<std::mutex> lock(cicd_pipelines_mutex);
                for (const auto& [id, pipeline] : cicd_pipelines) {
                    pipelines.push_back(pipelineDocument(id, pipeline, true));
                }
            }
            sendJson(client_fd, 200, json{{"pipelines", std::move(pipelines)}});
        } else if (method == "POST") {
            const std::optional<json> request = requestObjectMembers(body, kPipelineMembers);
            // An unreadable body leaves all three values empty, so the one check below covers both
            // a bad body and a member of the wrong type. "main" stands in only for an absent
            // branch; an explicit empty string is kept.
            const auto forge = request ? stringMember(*request, "forge") : std::nullopt;
            const auto repo = request ? stringMember(*request, "repo") : std::nullopt;
            const auto branch = request ? stringMember(*request, "branch", "main") : std::nullopt;
            if (!forge || !repo || !branch) {
                sendError(client_fd, 400, jsonBodyRefusal(body, kInvalidJson));
                return;
            }
            if (forge->empty() || repo->empty()) {
                sendError(client_fd, 400, kForgeAndRepoRequired);
                return;
            }
            // Only these three fields come from the request; status, last run and last status keep
            // the defaults of the struct.
            CicdPipeline pipeline;
            pipeline.forge = *forge;
            pipeline.repo = *repo;
            pipeline.branch = *branch;
            // The id has a resolution of one second. With the clock at 1700000000 the first add
            // gets "pipe-1700000000", the next in that second "pipe-1700000000-2", then "-3".
            const std::string base_id = "pipe-" + std::to_string(std::time(nullptr));
            std::string id = base_id;
            {
                // One hold covers both the search for a free id and the insert. If it were
                // released in between, two requests could settle on the same id, and emplace would
                // leave the second pipeline out while its caller was told 201.
                std::lock_guard<std::mutex> lock(cicd_pipelines_mutex);
                // A second add within the same second must not replace the first pipeline.
                for (int suffix = 2; cicd_pipelines.count(id) != 0; ++suffix) {
                    id = base_id + "-" + std::to_string(suffix);
                }
                // The record outlives the request: a refusal while it is copied in would leave
                // it half-made in the table.
                noteChangeStored();
                const ServiceMemory kept;
                // Both arguments are copied in, so the local `pipeline` and `id` can still build
                // the reply once the lock is gone.
                cicd_pipelines.emplace(id, pipeline);
            }
            sendJson(client_fd, 201,
                     json{{"branch", pipeline.branch},
                          {"forge", pipeline.forge},
                          {"id", id},
                          {"message", "Pipeline added for monitoring"},
                          {"repo", pipeline.repo},
                          {"status", pipeline.status}});
        } else {
            sendError(client_fd, 405, kMethodNotAllowed);
        }
        return;
    }

    if (path == "/api/v1/cicd/builds") {
        if (method != "GET") {
            sendError(client_fd, 405, kMethodNotAllowed);
            return;
        }
        sendJson(client_fd, 200,
                 json{{"builds", json::array()},
                      {"message", "Build fetching requires git forge integration"}});
        return;
    }

    // The method is part of the condition, so any other method on this path falls through to the
    // final 404 rather than getting a 405.
    if (path == "/api/v1/cicd/analyze" && method == "POST") {
        const std::optional<json> request = requestObjectMembers(body, kBuildLogMembers);
        const auto forge = request ? stringMember(*request, "forge") : std::nullopt;
        const auto repo = request ? stringMember(*request, "repo") : std::nullopt;
        const auto log = request ? stringMember(*request, "log") : std::nullopt;
        // Unlike adding a pipeline, empty or absent "forge" and "repo" are accepted, as they are
        // only echoed. An absent "log" is read as empty text, which matches no rule and gives
        // empty lists with confidence 0.
        if (!forge || !repo || !log) {
            sendError(client_fd, 400, jsonBodyRefusal(body, kInvalidJson));
            return;
        }
        int32_t run_id = 0;
        // An unfit run id gets its own message instead of the general JSON refusal: 3000000000 is
        // above the 32-bit limit of 2147483647 and is answered with 400 before the log is
        // analysed.
        try {
            run_id = runIdMember(*request);
        } catch (const JsonNumberOutOfRange& refused) {
            sendError(client_fd, 400, refused.what());
            return;
        }
        const BuildLogAnalysis analysis = analyzeBuildLog(*log);
        sendJson(client_fd, 200,
                 json{{"confidence",
                       analysis.issues.empty() ? kLogConfidenceWithout : kLogConfidenceWithIssues},
                      {"forge", *forge},
                      {"issues", analysis.issues},
                      {"repo", *repo},
                      {"run_id", run_id},
                      {"suggestions", analysis.suggestions}});
        return;
    }

    if (path.compare(0, kPipelinePrefix.size(), kPipelinePrefix) == 0) {
        // The rest of the path is taken as it stands, so it must equal a stored id exactly, suffix
        // included: ".../pipelines/pipe-1700000000-2" looks up "pipe-1700000000-2".
        const std::string id = path.substr(kPipelinePrefix.size());
        if (method == "GET") {
            std::optional<json> found;
            {
                std::lock_guard<std::mutex> lock(cicd_pipelines_mutex);
                const auto it = cicd_pipelines.find(id);
                if (it != cicd_pipelines.end()) {
                    // Copied into JSON while the lock is held, because another request may erase
                    // the entry as soon as it is released, leaving the iterator invalid.
                    found = pipelineDocument(id, it->second, true);
                }
            }
            found ? sendJson(client_fd, 200, *found)
                  : sendError(client_fd, 404, "Pipeline not found");
        } else if (method == "DELETE") {
            // The count is carried out of the locked block to choose the reply: deleting an
            // unknown id, or the same id a second time, erases nothing and gives 404.
            std::size_t erased = 0;
            {
                std::lock_guard<std::mutex> lock(cicd_pipelines_mutex);
                noteChangeStored();
                erased = cicd_pipelines.erase(id);
            }
            erased != 0 ? sendJson(client_fd, 200, json{{"message", "Pipeline removed"}})
                        : sendError(client_fd, 404, "Pipeline not found");
        } else {
            sendError(client_fd, 405, kMethodNotAllowed);
        }
        return;
    }

    // Reached by unknown paths and by the analyze path with a method other than POST.
    sendError(client_fd, 404, "CI/CD endpoint not found");
}

}  // namespace korvax::data
