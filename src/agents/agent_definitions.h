#pragma once

// Agent definitions of the data-agents catalogue: request bodies turned into the text parameters
// of the store's statements, and stored rows turned back into JSON.

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_store.h"
#include "common/json_members.h"

namespace korvax::data {

// Which route a definition body came from: the defaults of absent keys differ.
enum class DefinitionUse { kSeed, kCreate };

// 400 of a definition text holding a NUL byte: SQLite would store the text cut at it.
inline constexpr const char* kNulInDefinition = "Agent fields must not hold a NUL byte";

// The scope of the agents only the seed route makes; the store refuses to delete them.
inline constexpr const char* kBuiltinScope = "builtin";
// 400 of a create that claims kBuiltinScope.
inline constexpr const char* kBuiltinScopeRefused =
    "Only the seed route makes built-in agents: \"scope\" must not be \"builtin\"";

// True for a sync "since" in ISO form: date, "T", hours and minutes, optional seconds with a
// fraction, optional zone ("Z" or "+hh:mm"). Matched by hand in one pass, so text of any length
// costs time in proportion and no stack.
bool isIsoDateTime(const std::string& text);

// The members of a definition body read as values; "allowed_tools" and "tags", stored as their
// compact JSON text, and any other member are kept as text (JsonMembers), never built.
inline const std::set<std::string> kDefinitionReadMembers = {
    "id",    "name",        "version", "description", "system_prompt", "icon",
    "color", "temperature", "role",    "category",    "scope",         "created_by"};

// The members of a definition already parsed (an element of a seed array), as a body is read.
JsonMembers definitionMembers(nlohmann::json definition);

// The body's "id" string, "" when absent. Throws the JSON library's type error when the body is
// no object or "id" is no string.
std::string definitionId(const nlohmann::json& body);

// The statement parameters of a definition, all texts: id, name, version, description,
// system_prompt, allowed_tools, icon, color, temperature, role, category, tags, scope,
// created_by (14). A present key of the wrong JSON type (null included) throws the library's
// type error; so does a body that is no object; a text holding a NUL byte throws
// std::invalid_argument with kNulInDefinition, and a create claiming kBuiltinScope with
// kBuiltinScopeRefused.
std::vector<std::string> definitionParameters(const JsonMembers& body, DefinitionUse use,
                                              const std::string& id);
std::vector<std::string> definitionParameters(const nlohmann::json& body, DefinitionUse use,
                                              const std::string& id);

// One column an update sets, and its text.
struct DefinitionChange {
    std::string column;
    std::string text;
};
// The columns an update body names, in table order: name, version, description, system_prompt,
// allowed_tools, icon, color, temperature, role, category, tags. Keys the body leaves out keep
// their stored values, and "scope" is never among them: an update keeps a builtin agent builtin
// and a user agent deletable. Throws as definitionParameters does (a "scope" of the wrong type
// included).
std::vector<DefinitionChange> definitionChanges(const JsonMembers& body);
std::vector<DefinitionChange> definitionChanges(const nlohmann::json& body);
// "UPDATE agents SET <column> = ?, ..., updated_at = datetime('now') WHERE id = ?" for the
// changes' columns (only the names of definitionChanges, never text from outside).
std::string definitionUpdateSql(const std::vector<DefinitionChange>& changes);

// A temperature as the store keeps it: six decimals ("%f").
std::string temperatureText(double temperature);

// The JSON form of a stored row: "allowed_tools" and "tags" parsed (their text as a string when
// it does not parse), "temperature" as the number its text holds (-1.0 when it holds none),
// every other column as its text.
nlohmann::json definitionToJson(const AgentRow& row);

}  // namespace korvax::data
