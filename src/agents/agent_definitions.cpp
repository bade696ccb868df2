#include "agents/agent_definitions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "agents/json_text.h"

namespace korvax::data {
namespace {

using json = nlohmann::json;

// Temperature of a definition that gives none.
constexpr double kNoTemperature = -1.0;
constexpr const char* kEmptyList = "[]";
// Room for "%f" of any double: up to 309 integer digits, sign, point and six decimals.
constexpr size_t kTemperatureTextSize = 320;

std::string stringOr(const json& body, const char* key, const std::string& fallback) {
    return body.value(key, fallback);
}

std::string jsonTextOr(const json& body, const char* key) {
    requireObject(body);
    const auto it = body.find(key);
    return it == body.end() ? kEmptyList : compactJson(*it);
}

double temperatureOf(const json& body) {
    requireObject(body);
    const auto it = body.find("temperature");
    if (it == body.end()) {
        return kNoTemperature;
    }
    return it->get<double>();  // the library's type error for anything but a number
}

}  // namespace

std::string definitionId(const json& body) {
    return body.value("id", std::string());
}

std::string temperatureText(double temperature) {
    char text[kTemperatureTextSize];
    std::snprintf(text, sizeof text, "%f", temperature);
    return text;
}

std::vector<std::string> definitionParameters(const json& body, DefinitionUse use,
                                              const std::string& id) {
    const bool seeded = use == DefinitionUse::kSeed;
    std::vector<std::string> params;
    if (use != DefinitionUse::kUpdate) {
        params.push_back(id);
    }
    params.push_back(stringOr(body, "name", id));
    params.push_back(stringOr(body, "version", "1.0.0"));
    params.push_back(stringOr(body, "description", ""));
    params.push_back(stringOr(body, "system_prompt", ""));
    params.push_back(jsonTextOr(body, "allowed_tools"));
    params.push_back(stringOr(body, "icon", ""));
    params.push_back(stringOr(body, "color", ""));
    params.push_back(temperatureText(temperatureOf(body)));
    params.push_back(stringOr(body, "role", seeded ? "core" : "custom"));
    params.push_back(stringOr(body, "category", ""));
    params.push_back(jsonTextOr(body, "tags"));
    params.push_back(stringOr(body, "scope", seeded ? "builtin" : "user"));
    if (use == DefinitionUse::kUpdate) {
        params.push_back(id);
    } else {
        params.push_back(stringOr(body, "created_by", seeded ? "system" : "user"));
    }
    return params;
}

json definitionToJson(const AgentRow& row) {
    json out = json::object();
    for (const auto& [column, text] : row) {
        if (column == "allowed_tools" || column == "tags") {
            out[column] = parseStoredDocument(text).value_or(json(text));
        } else if (column == "temperature") {
            const char* start = text.c_str();
            char* end = nullptr;
            const double value = std::strtod(start, &end);
            out[column] = (end == start || !std::isfinite(value)) ? kNoTemperature : value;
        } else {
            out[column] = text;
        }
    }
    return out;
}

}  // namespace korvax::data
