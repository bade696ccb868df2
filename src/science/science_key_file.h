#pragma once

// The science API-key file, science_api_keys.json: one JSON object from provider id to key.
// It holds secrets: it is written with mode 0600, whole, through a temporary file.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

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

// True when `key` holds CR, LF or NUL, which no key may: keys can become header lines.
bool apiKeyHasLineBreak(const std::string& key);

}  // namespace korvax::data
