#include "agents/agent_definitions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "agents/json_text.h"

namespace korvax::data {
namespace {

using json = nlohmann::json;

// Temperature of a definition that gives none.
constexpr double kNoTemperature = -1.0;
constexpr const char* kEmptyList = "[]";
// Room for "%f" of any double: up to 309 integer digits, sign, point and six decimals.
constexpr size_t kTemperatureTextSize = 320;

std::string stringOr(const JsonMembers& body, const char* key, const std::string& fallback) {
    return body.read.value(key, fallback);
}

// Whether the body has the member `key`, read or kept. Throws the library's type error when the
// body is no object.
bool hasMember(const JsonMembers& body, const char* key) {
    requireObject(body.read);
    return body.read.contains(key) || body.isKept(key);
}

// The compact JSON text of member `key`, kEmptyList when absent.
std::string jsonTextOr(const JsonMembers& body, const char* key) {
    requireObject(body.read);
    if (std::optional<std::string> kept = body.keptText(key)) {
        return std::move(*kept);
    }
    const auto it = body.read.find(key);
    return it == body.read.end() ? kEmptyList : compactJson(*it);
}

double temperatureOf(const JsonMembers& body) {
    requireObject(body.read);
    const auto it = body.read.find("temperature");
    if (it == body.read.end()) {
        return kNoTemperature;
    }
    return it->get<double>();  // the library's type error for anything but a number
}

// Steps of isIsoDateTime: each consumes its part at `at` and says whether it was there.
bool isDigits(const std::string& text, size_t& at, size_t count) {
    for (size_t end = at + count; at < end; ++at) {
        if (at >= text.size() || text[at] < '0' || text[at] > '9') {
            return false;
        }
    }
    return true;
}

bool isChar(const std::string& text, size_t& at, char expected) {
    if (at < text.size() && text[at] == expected) {
        ++at;
        return true;
    }
    return false;
}

// The columns an update may set, in table order; "scope", "id", "created_by" and "created_at"
// never change through an update. All but "allowed_tools" and "tags" (kept as text) are in
// kDefinitionReadMembers.
constexpr const char* kUpdatableColumns[] = {
    "name",  "version",     "description", "system_prompt", "allowed_tools", "icon",
    "color", "temperature", "role",        "category",      "tags"};

void refuseNul(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument(kNulInDefinition);
    }
}

void refuseNul(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        refuseNul(text);
    }
}

}  // namespace

// Date, "T", hours and minutes, optional seconds with fraction, optional zone
// ("2024-01-01T00:00", "2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00+02:00").
bool isIsoDateTime(const std::string& text) {
    size_t at = 0;
    if (!isDigits(text, at, 4) || !isChar(text, at, '-') || !isDigits(text, at, 2) ||
        !isChar(text, at, '-') || !isDigits(text, at, 2) || !isChar(text, at, 'T') ||
        !isDigits(text, at, 2) || !isChar(text, at, ':') || !isDigits(text, at, 2)) {
        return false;
    }
    if (isChar(text, at, ':')) {
        if (!isDigits(text, at, 2)) {
            return false;
        }
        if (isChar(text, at, '.')) {
            const size_t fraction_start = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                ++at;
            }
            if (at == fraction_start) {
                return false;
            }
        }
    }
    if (at == text.size() || isChar(text, at, 'Z')) {
        return at == text.size();
    }
    if (!isChar(text, at, '+') && !isChar(text, at, '-')) {
        return false;
    }
    return isDigits(text, at, 2) && isChar(text, at, ':') && isDigits(text, at, 2) &&
           at == text.size();
}

std::string definitionId(const json& body) {
    return body.value("id", std::string());
}

std::string temperatureText(double temperature) {
    char text[kTemperatureTextSize];
    std::snprintf(text, sizeof text, "%f", temperature);
    return text;
}

JsonMembers definitionMembers(json definition) {
    return jsonMembersOf(std::move(definition), kDefinitionReadMembers, UnreadMembers::kKept);
}

std::vector<std::string> definitionParameters(const json& body, DefinitionUse use,
                                              const std::string& id) {
    return definitionParameters(definitionMembers(body), use, id);
}

std::vector<DefinitionChange> definitionChanges(const json& body) {
    return definitionChanges(definitionMembers(body));
}

std::vector<std::string> definitionParameters(const JsonMembers& body, DefinitionUse use,
                                              const std::string& id) {
    const bool seeded = use == DefinitionUse::kSeed;
    std::vector<std::string> params;
    params.push_back(id);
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
    std::string scope = stringOr(body, "scope", seeded ? kBuiltinScope : "user");
    // A built-in agent cannot be deleted: only the seed route, the operator's, makes one.
    if (!seeded && scope == kBuiltinScope) {
        throw std::invalid_argument(kBuiltinScopeRefused);
    }
    params.push_back(std::move(scope));
    params.push_back(stringOr(body, "created_by", seeded ? "system" : "user"));
    refuseNul(params);
    return params;
}

std::vector<DefinitionChange> definitionChanges(const JsonMembers& body) {
    requireObject(body.read);
    std::vector<DefinitionChange> changes;
    for (const char* column : kUpdatableColumns) {
        if (!hasMember(body, column)) {
            continue;
        }
        const std::string key = column;
        if (key == "allowed_tools" || key == "tags") {
            changes.push_back({key, jsonTextOr(body, column)});
        } else if (key == "temperature") {
            changes.push_back({key, temperatureText(temperatureOf(body))});
        } else {
            changes.push_back({key, body.read.at(key).get<std::string>()});
        }
    }
    const auto scope = body.read.find("scope");
    if (scope != body.read.end()) {
        (void)scope->get<std::string>();  // checked like every field, then kept as stored
    }
    // Checked where they are: a text of megabytes is not held twice.
    for (const DefinitionChange& change : changes) {
        refuseNul(change.text);
    }
    return changes;
}

std::string definitionUpdateSql(const std::vector<DefinitionChange>& changes) {
    std::string sql = "UPDATE agents SET ";
    for (const DefinitionChange& change : changes) {
        sql += change.column + " = ?, ";
    }
    return sql + "updated_at = datetime('now') WHERE id = ?";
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
