#include "science/science_key_file.h"

#include <cstdlib>

#include "common/bounded_json.h"
#include "science/science_files.h"

namespace korvax::data {
namespace {

constexpr mode_t kKeyFileMode = 0600;
// The key file's directory, when the daemon makes it: private like the file.
constexpr mode_t kKeyDirectoryMode = 0700;
constexpr int kKeyFileIndent = 2;

}  // namespace

std::string scienceApiKeyFilePath() {
    const char* home = std::getenv("HOME");
    const std::string directory = home ? std::string(home) + "/.config/korvax" : "/etc/korvax";
    return directory + "/science_api_keys.json";
}

ApiKeyFileContent readApiKeyFile(const std::string& path) {
    ApiKeyFileContent content;
    const std::optional<std::string> text = readWholeFile(path);
    if (!text || text->empty()) {
        return content;
    }
    content.found = true;
    try {
        nlohmann::json document = parseBoundedJson(*text);
        if (!document.is_object() && !document.is_array()) {
            document = nlohmann::json::object();  // a lone value names no provider
        }
        for (const auto& item : document.items()) {
            content.keys[item.key()] = item.value().get<std::string>();
        }
    } catch (const std::exception&) {
        content.failed = true;
    }
    return content;
}

bool writeApiKeyFile(const std::string& path, const nlohmann::json& keys) {
    std::string text;
    try {
        text = keys.dump(kKeyFileIndent);
    } catch (const std::exception&) {
        return false;
    }
    return ensureParentDirectory(path, kKeyDirectoryMode) &&
           replaceFileWith(path, text, kKeyFileMode, true);
}

bool apiKeyHasLineBreak(const std::string& key) {
    return key.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace korvax::data
