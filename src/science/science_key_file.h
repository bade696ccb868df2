#pragma once

// The science API-key file, science_api_keys.json: one JSON object from provider id to key.
// It holds secrets: it is written with mode 0600, whole, through a temporary file.

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "science/api_key_table.h"

namespace korvax::data {

// "$HOME/.config/korvax/science_api_keys.json" (an empty HOME counts as set), or
// "/etc/korvax/science_api_keys.json" without HOME; worked out from the environment of the
// moment.
std::string scienceApiKeyFilePath();

// What reading the key file gave.
struct ApiKeyFileContent {
    std::map<std::string, std::string> keys;  // members read before any failure
    bool found = false;                       // the file opened and was not empty
    bool failed = false;  // it was not JSON, or a member's value was not a string
};

// Reads the file: members in ascending name order until the first that is not a string (the
// positions name the members of an array; any other lone value names none). A file nested
// deeper than kMaxJsonNestingDepth counts as failed.
ApiKeyFileContent readApiKeyFile(const std::string& path);

// Replaces the file by `keys` indented by two spaces, mode 0600; its directory (and any missing
// parent) is created with mode 0700 when missing. False when it cannot be written (the old file
// then stays as it was).
bool writeApiKeyFile(const std::string& path, const nlohmann::json& keys);

// As writeApiKeyFile of the object of `base`'s keys with those of `over` in place of the ones
// of the same id: the same text, written as it is made rather than built whole first.
bool writeApiKeyFile(const std::string& path, const ApiKeyTable& base, const ApiKeyTable& over);

// What a key file's text holds, read into a table when it is an object of strings.
struct ApiKeyFileTable {
    // False when the text is JSON but not an object of strings: it is then kept as a document
    // (writeApiKeyFile of a json), which holds any value.
    bool table = true;
    ApiKeyTable keys;  // empty for a text that is not JSON
};
ApiKeyFileTable readApiKeyFileTable(const std::string& text);
// As readApiKeyFileTable of the text of the file at `path` (no file: no keys), read from the
// file as it is parsed rather than whole first.
ApiKeyFileTable readApiKeyFileTableAt(const std::string& path);

// True when `key` holds CR, LF or NUL, which no key may: keys can become header lines.
bool apiKeyHasLineBreak(std::string_view key);

}  // namespace korvax::data
