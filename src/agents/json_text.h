#pragma once

// JSON text in and out of the agent-platform routes.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvax::data {

// Parses a request body or a stored document. Throws the JSON library's parse error for text
// that is not JSON (an empty text included) and JsonNestingTooDeep for a document nested deeper
// than kMaxJsonNestingDepth; every route parses through this one function.
nlohmann::json parseJsonText(const std::string& text);

// A stored document's JSON value, or nothing when its text does not parse.
std::optional<nlohmann::json> parseStoredDocument(const std::string& text);

// Compact JSON text with object keys in ascending byte order. Bytes that are not valid UTF-8 in
// a string (a stored name, an id taken from a raw request path) are replaced by U+FFFD, so no
// reply or document ever fails to serialise.
std::string compactJson(const nlohmann::json& value);

// Throws the JSON library's type error unless `value` is an object, so callers report a body of
// the wrong shape with the library's own message.
void requireObject(const nlohmann::json& value);

}  // namespace korvax::data
