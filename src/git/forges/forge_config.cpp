/*
 * Converts forge settings between JSON and structs, and keeps the list of them in a file. Loading
 * parses the whole document and builds each forge, with its nested auth, through the fromJson
 * functions; saving goes the other way through toJson. An absent key leaves the struct's default,
 * while a value of the wrong type throws out of fromJson. Loading catches that and answers with an
 * empty configuration, so its caller cannot tell a missing file from a malformed one.
 */
#include "git/forges/forge_config.h"

#include <fstream>
#include <iterator>

#include "common/bounded_json.h"
#include "storage/atomic_file.h"

namespace korvax::git {

namespace {

using json = nlohmann::json;

// The forges file is indented by two spaces.
constexpr int kFileIndent = 2;

// Leaves `out` untouched when the key is absent. A key that is present must convert: null for a
// string field throws instead of counting as absent.
template <typename T>
void readInto(const json& object, const char* key, T& out) {
    const auto found = object.find(key);
    if (found != object.end()) {
        out = found->get<T>();
    }
}

// Matches exactly, case included: "Token" gives None, as does any unknown text, without an error.
ForgeAuthType authTypeFromText(const std::string& text) {
    if (text == "token") {
        return ForgeAuthType::Token;
    }
    if (text == "oauth") {
        return ForgeAuthType::OAuth;
    }
    if (text == "ssh") {
        return ForgeAuthType::Ssh;
    }
    if (text == "basic") {
        return ForgeAuthType::Basic;
    }
    return ForgeAuthType::None;
}

// Unknown text becomes Custom and is not kept, so a later save cannot write it back.
ForgeType forgeTypeFromText(const std::string& text) {
    if (text == "gitea") {
        return ForgeType::Gitea;
    }
    if (text == "gitlab") {
        return ForgeType::GitLab;
    }
    if (text == "github") {
        return ForgeType::GitHub;
    }
    if (text == "bitbucket") {
        return ForgeType::Bitbucket;
    }
    return ForgeType::Custom;
}

}  // namespace

ForgeAuth ForgeAuth::fromJson(const json& json) {
    ForgeAuth auth;
    if (!json.is_object()) {
        return auth;
    }
    if (json.contains("type")) {
        auth.type = authTypeFromText(json.at("type").get<std::string>());
    }
    readInto(json, "token", auth.token);
    readInto(json, "username", auth.username);
    readInto(json, "password", auth.password);
    readInto(json, "ssh_key_path", auth.ssh_key_path);
    readInto(json, "ssh_passphrase", auth.ssh_passphrase);
    readInto(json, "oauth_client_id", auth.oauth_client_id);
    readInto(json, "oauth_client_secret", auth.oauth_client_secret);
    readInto(json, "oauth_refresh_token", auth.oauth_refresh_token);
    return auth;
}

// Leaves out the token, password, passphrase, client secret and refresh token, so a configuration
// saved and loaded again has these at their defaults.
json ForgeAuth::toJson() const {
    return json{{"oauth_client_id", oauth_client_id},
                {"ssh_key_path", ssh_key_path},
                {"type", forgeAuthTypeText(type)},
                {"username", username}};
}

ForgeConfig ForgeConfig::fromJson(const json& json) {
    ForgeConfig config;
    if (!json.is_object()) {
        return config;
    }
    readInto(json, "id", config.id);
    readInto(json, "name", config.name);
    if (json.contains("type")) {
        config.type = forgeTypeFromText(json.at("type").get<std::string>());
    }
    readInto(json, "url", config.url);
    readInto(json, "api_url", config.api_url);
    readInto(json, "alias", config.alias);
    if (json.contains("auth")) {
        config.auth = ForgeAuth::fromJson(json.at("auth"));
    }
    if (json.contains("default_protocol")) {
        // Any string other than exactly "ssh" selects HTTPS; a value that is not a string throws.
        config.default_protocol = json.at("default_protocol").get<std::string>() == "ssh"
                                      ? CloneProtocol::Ssh
                                      : CloneProtocol::Https;
    }
    if (json.contains("verify_ssl")) {
        const auto& value = json.at("verify_ssl");
        // Every non-boolean ends in a throw: the number 1 fails at the string read, while "true"
        // in quotes passes it and fails at get<bool>.
        if (!value.is_boolean()) {
            value.get<std::string>();  // the JSON library's own type error
        }
        config.verify_ssl = value.get<bool>();
    }
    if (json.contains("timeout_seconds")) {
        const auto& value = json.at("timeout_seconds");
        // true counts as 1 and false as 0; a fraction loses its decimals (2.7 becomes 2), and text
        // or null throws.
        config.timeout_seconds =
            value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<int32_t>();
    }
    readInto(json, "labels", config.labels);
    return config;
}

json ForgeConfig::toJson() const {
    return json{{"alias", alias},
                {"api_url", api_url},
                {"auth", auth.toJson()},
                {"default_protocol", default_protocol == CloneProtocol::Ssh ? "ssh" : "https"},
                {"id", id},
                {"labels", labels},
                {"name", name},
                {"timeout_seconds", timeout_seconds},
                {"type", forgeTypeText(type)},
                {"url", url},
                {"verify_ssl", verify_ssl}};
}

json ForgesConfig::toJson() const {
    // Made an array explicitly, so that no forges is written as [] and not as null.
    json list = json::array();
    for (const ForgeConfig& forge : forges) {
        list.push_back(forge.toJson());
    }
    return json{{"default_forge_id", default_forge_id}, {"forges", std::move(list)}};
}

bool ForgesConfig::saveToFile(const std::string& path) const {
    std::string text;
    try {
        text = toJson().dump(kFileIndent);
    } catch (const json::exception&) {
        return false;  // text that is not UTF-8: the old file stays as it was
    }
    korvax::data::PendingFile file;
    std::string error;
    // The commit runs only after a successful prepare; the error text is dropped, and callers get
    // just the bool.
    return file.prepare(path, text, true, &error) && file.commit(&error);
}

ForgesConfig ForgesConfig::loadFromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        const json document = korvax::data::parseBoundedJson(text);
        if (!document.is_object()) {
            return {};
        }
        ForgesConfig loaded;
        if (document.contains("forges")) {
            const json& forges = document.at("forges");
            if (forges.is_array() || forges.is_object()) {
                // Iterating an object visits its values, so forges stored under keys load too,
                // their keys ignored. An element that is not an object becomes a default forge.
                for (const json& forge : forges) {
                    loaded.forges.push_back(ForgeConfig::fromJson(forge));
                }
            } else if (!forges.is_null()) {
                loaded.forges.push_back(ForgeConfig::fromJson(forges));
            }
        }
        readInto(document, "default_forge_id", loaded.default_forge_id);
        return loaded;
    } catch (const std::exception&) {
        // One bad field in one forge discards the forges already read as well, never returning a
        // partial list.
        return {};
    }
}

}  // namespace korvax::git
