#pragma once

// Configuration of the git forges the system talks to, and the forges file that keeps the list.
// The file never holds a secret: tokens, passwords, passphrases and OAuth secrets are read from
// it when present but never written.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/forges/forge_types.h"

namespace korvax::git {

// Credentials of one forge.
struct ForgeAuth {
    ForgeAuthType type = ForgeAuthType::Token;
    std::string token;
    std::string username;
    std::string password;
    std::string ssh_key_path;
    std::string ssh_passphrase;
    std::string oauth_client_id;
    std::string oauth_client_secret;
    std::string oauth_refresh_token;

    // Defaults for a non-object; throws the JSON library's type error for a present key of the
    // wrong type.
    static ForgeAuth fromJson(const nlohmann::json& json);
    // "type", "username", "ssh_key_path", "oauth_client_id": the secrets stay out.
    nlohmann::json toJson() const;
};

// One configured forge.
struct ForgeConfig {
    std::string id;
    std::string name;
    ForgeType type = ForgeType::Gitea;
    std::string url;      // web address, e.g. "https://git.example.org"
    std::string api_url;  // REST base; empty: derived from url and type
    std::string alias;    // the name of short references "alias:owner/repo"
    ForgeAuth auth;
    CloneProtocol default_protocol = CloneProtocol::Https;
    bool verify_ssl = true;
    int32_t timeout_seconds = 30;  // of one REST call
    std::vector<std::string> labels;

    // Defaults for a non-object; throws the JSON library's type error for a present key of the
    // wrong type.
    static ForgeConfig fromJson(const nlohmann::json& json);
    // All eleven keys, the secrets of `auth` left out.
    nlohmann::json toJson() const;
};

// The content of a forges file: the forges in file order and the id of the default one.
struct ForgesConfig {
    std::vector<ForgeConfig> forges;
    std::string default_forge_id;

    nlohmann::json toJson() const;
    // Serialises first (two-space indent, no final newline), then replaces the file through a
    // temporary file in the same folder and a rename, so a failure leaves the old file whole.
    // False when the text cannot be made (invalid UTF-8) or the file cannot be written.
    bool saveToFile(const std::string& path) const;
    // The file's forges; the empty configuration when the file is missing, not JSON, not an
    // object, or holds any value of the wrong type (never a partly read list).
    static ForgesConfig loadFromFile(const std::string& path);
};

}  // namespace korvax::git
