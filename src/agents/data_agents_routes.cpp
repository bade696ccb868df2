// The agent store's daemon operations and the data-agents catalogue routes under
// /api/v1/data/agents: agent definitions listed, synchronised since a time, seeded, created,
// updated and deleted. The catalogue is global to the worker; no tenant is consulted.

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_definitions.h"
#include "agents/agent_store.h"
#include "agents/json_text.h"
#include "agents/tenant_documents.h"
#include "common/resource_ids.h"
#include "daemon/data_daemon.h"
#include "daemon/request_document.h"

namespace korvax::data {
namespace {

using json = nlohmann::json;

const std::string kCollection = "/api/v1/data/agents";
const std::string kIdPrefix = "/api/v1/data/agents/";
const std::string kSeedPath = "/api/v1/data/agents/seed";
const std::string kSyncPath = "/api/v1/data/agents/sync";
// A sync without a usable "since" returns every row.
constexpr const char* kSyncFromTheStart = "1970-01-01T00:00:00Z";

constexpr const char* kNotAvailable = "Agent storage not available";
constexpr const char* kQueryFailed = "Agent storage query failed";
constexpr const char* kAgentNotFound = "Agent not found";

constexpr const char* kListSql = "SELECT * FROM agents ORDER BY role, name";
constexpr const char* kGetSql = "SELECT * FROM agents WHERE id = ?";
// A "since" in ISO form is turned into the stored form (UTC "YYYY-MM-DD HH:MM:SS") by SQLite's
// datetime(); any other text is compared as it is.
constexpr const char* kSyncSql =
    "SELECT * FROM agents WHERE updated_at >= ? ORDER BY updated_at ASC";
constexpr const char* kSyncIsoSql =
    "SELECT * FROM agents WHERE updated_at >= COALESCE(datetime(?1), ?1) "
    "ORDER BY updated_at ASC";
constexpr const char* kSeedSql =
    "INSERT OR REPLACE INTO agents (id, name, version, description, system_prompt, "
    "allowed_tools, icon, color, temperature, role, category, tags, scope, created_by, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))";
constexpr const char* kCreateSql =
    "INSERT INTO agents (id, name, version, description, system_prompt, allowed_tools, icon, "
    "color, temperature, role, category, tags, scope, created_by) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The "since" of a sync body; the start of time for anything else.
std::string syncSince(const std::string& body) {
    if (body.empty()) {
        return kSyncFromTheStart;
    }
    try {
        // Only "since" is read: any other member is checked and passed over unbuilt.
        const json parsed = requestMembers(body, {"since"}, UnreadMembers::kDropped).read;
        const auto since = parsed.is_object() ? parsed.find("since") : parsed.end();
        if (parsed.is_object() && since != parsed.end() && since->is_string()) {
            return since->get<std::string>();
        }
    } catch (const std::exception&) {
    }
    return kSyncFromTheStart;
}

}  // namespace

// ---- The agent store ---------------------------------------------------------------------------

bool ZaveVozava::initAgentStorage() {
    return agent_store.open(AgentStore::databasePath(config.data_dir, std::getenv("HOME")));
}

bool ZaveVozava::agentStorageExecute(const std::string& sql,
                                     const std::vector<std::string>& params) {
    return agent_store.execute(sql, params);
}

bool ZaveVozava::agentStorageQuery(const std::string& sql, const std::vector<std::string>& params,
                                   std::vector<AgentRow>& rows) {
    return agent_store.query(sql, params, rows);
}

// ---- Routes ------------------------------------------------------------------------------------

void ZaveVozava::handleDataAgents(int client_fd, const std::string& method, const std::string& path,
                                  std::string body) {
    if (!initAgentStorage()) {
        documents::sendError(client_fd, 500, kNotAvailable);
        return;
    }
    // List and sync: every matching row, converted one by one.
    auto answerRows = [&](const char* sql, const std::vector<std::string>& params) {
        std::vector<AgentRow> rows;
        if (!agentStorageQuery(sql, params, rows)) {
            documents::sendError(client_fd, 500, kQueryFailed);
            return;
        }
        json agents = json::array();
        for (const AgentRow& row : rows) {
            agents.push_back(definitionToJson(row));
        }
        documents::sendJson(client_fd, 200, {{"agents", agents}, {"count", agents.size()}});
    };

    if (method == "POST" && path == kSeedPath) {
        int seeded = 0;
        int skipped = 0;  // elements that would have replaced or removed a user's agent
        // Each definition is read as its element ends, so the array is never held whole, and
        // stored once the next one begins; the last once the body is let go, so that a body of
        // one large definition is not held beside its texts and the store's copy of them.
        std::optional<JsonMembers> pending;
        std::string pending_id;
        const auto seedPending = [&] {
            if (!pending) {
                return;
            }
            std::vector<std::string> params =
                definitionParameters(*pending, DefinitionUse::kSeed, pending_id);
            pending.reset();
            switch (agent_store.seedUnlessUserAgent(kSeedSql, params)) {
                case AgentStore::SeedOutcome::kSeeded:
                    ++seeded;
                    break;
                case AgentStore::SeedOutcome::kKeptUserAgent:
                    ++skipped;
                    break;
                case AgentStore::SeedOutcome::kFailed:
                    break;
            }
        };
        const auto take = [&](JsonMembers&& element) {
            seedPending();
            std::string id = definitionId(element.read);
            if (!id.empty()) {
                pending = std::move(element);
                pending_id = std::move(id);
            }
        };
        bool is_array = false;
        try {
            is_array = requestElements(body, kDefinitionReadMembers, UnreadMembers::kKept, take);
            std::string().swap(body);
            seedPending();
        } catch (const std::exception& e) {
            documents::sendError(client_fd, 400, e.what());  // elements stored before it stay
            return;
        }
        if (!is_array) {
            documents::sendError(client_fd, 400, "Expected JSON array of agents");
            return;
        }
        documents::sendJson(client_fd, 200, {{"seeded", seeded}, {"skipped", skipped}});
    } else if (method == "GET" && path == kSyncPath) {
        const std::string since = syncSince(body);
        answerRows(isIsoDateTime(since) ? kSyncIsoSql : kSyncSql, {since});
    } else if (method == "GET" && path == kCollection) {
        answerRows(kListSql, {});
    } else if (method == "POST" && path == kCollection) {
        std::string id;
        std::vector<std::string> params;
        try {
            const JsonMembers definition =
                requestMembers(body, kDefinitionReadMembers, UnreadMembers::kKept);
            std::string().swap(body);  // not held beside the texts read from it
            id = definitionId(definition.read);
            if (id.empty()) {
                documents::sendError(client_fd, 400, "Agent 'id' is required");
                return;
            }
            if (const std::string too_long = recordIdLengthProblem("Agent 'id'", id);
                !too_long.empty()) {
                documents::sendError(client_fd, 400, too_long);
                return;
            }
            // Read first: a NUL byte in any field is refused as such.
            params = definitionParameters(definition, DefinitionUse::kCreate, id);
            if (const std::string control = recordIdControlProblem("Agent 'id'", id);
                !control.empty()) {
                documents::sendError(client_fd, 400, control);
                return;
            }
        } catch (const std::exception& e) {
            documents::sendError(client_fd, 400, e.what());
            return;
        }
        if (!agentStorageExecute(kCreateSql, params)) {
            documents::sendError(client_fd, 409, "Agent already exists or insert failed");
            return;
        }
        documents::sendJson(client_fd, 201, {{"created", true}, {"id", id}});
    } else if (path.compare(0, kIdPrefix.size(), kIdPrefix) == 0) {
        // The raw rest of the path, query string and further "/" included.
        const std::string id = path.substr(kIdPrefix.size());
        if (method == "GET") {
            std::vector<AgentRow> rows;
            if (!agentStorageQuery(kGetSql, {id}, rows)) {
                documents::sendError(client_fd, 500, kQueryFailed);
            } else if (rows.empty()) {
                documents::sendError(client_fd, 404, kAgentNotFound);
            } else {
                documents::sendJson(client_fd, 200, definitionToJson(rows.front()));
            }
        } else if (method == "PUT") {
            std::vector<DefinitionChange> changes;
            try {
                const JsonMembers definition =
                    requestMembers(body, kDefinitionReadMembers, UnreadMembers::kKept);
                std::string().swap(body);  // not held beside the texts read from it
                changes = definitionChanges(definition);
            } catch (const std::exception& e) {
                documents::sendError(client_fd, 400, e.what());
                return;
            }
            std::vector<std::string> params;
            for (DefinitionChange& change : changes) {
                params.push_back(std::move(change.text));
            }
            params.push_back(id);
            int changed = 0;
            if (!agent_store.execute(definitionUpdateSql(changes), params, &changed)) {
                documents::sendError(client_fd, 500, "Update failed");
            } else if (changed == 0) {
                documents::sendError(client_fd, 404, kAgentNotFound);
            } else {
                documents::sendJson(client_fd, 200, {{"id", id}, {"updated", true}});
            }
        } else if (method == "DELETE") {
            switch (agent_store.deleteUnlessBuiltin(id)) {
                case AgentStore::DeleteOutcome::kDeleted:
                    documents::sendJson(client_fd, 200, {{"deleted", true}, {"id", id}});
                    break;
                case AgentStore::DeleteOutcome::kNotFound:
                    documents::sendError(client_fd, 404, kAgentNotFound);
                    break;
                case AgentStore::DeleteOutcome::kBuiltin:
                    documents::sendError(client_fd, 403, "Cannot delete builtin agents");
                    break;
                case AgentStore::DeleteOutcome::kFailed:
                    documents::sendError(client_fd, 500, "Delete failed");
                    break;
            }
        } else {
            documents::sendError(client_fd, 405, "Method not allowed");
        }
    } else {
        documents::sendError(client_fd, 404, "Data agents endpoint not found");
    }
}

}  // namespace korvax::data
