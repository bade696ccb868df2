#pragma once

// Agent definitions of the data-agents catalogue: request bodies turned into the text parameters
// of the store's statements, and stored rows turned back into JSON.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_store.h"

namespace korvax::data {

// Which route a definition body came from: the defaults of absent keys differ.
enum class DefinitionUse { kSeed, kCreate, kUpdate };

// The body's "id" string, "" when absent. Throws the JSON library's type error when the body is
// no object or "id" is no string.
std::string definitionId(const nlohmann::json& body);

// The statement parameters of a definition, all texts. Seed and create: id, name, version,
// description, system_prompt, allowed_tools, icon, color, temperature, role, category, tags,
// scope, created_by (14). Update: the same from name to scope, then `id` (13). A present key of
// the wrong JSON type (null included) throws the library's type error; so does a body that is
// no object.
std::vector<std::string> definitionParameters(const nlohmann::json& body, DefinitionUse use,
                                              const std::string& id);

// A temperature as the store keeps it: six decimals ("%f").
std::string temperatureText(double temperature);

// The JSON form of a stored row: "allowed_tools" and "tags" parsed (their text as a string when
// it does not parse), "temperature" as the number its text holds (-1.0 when it holds none),
// every other column as its text.
nlohmann::json definitionToJson(const AgentRow& row);

}  // namespace korvax::data
