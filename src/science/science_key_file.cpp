#include "science/science_key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/bounded_json.h"
#include "common/canonical_json.h"
#include "science/science_files.h"

namespace korvax::data {
namespace {

constexpr mode_t kKeyFileMode = 0600;
// The key file's directory, when the daemon makes it: private like the file.
constexpr mode_t kKeyDirectoryMode = 0700;
constexpr int kKeyFileIndent = 2;
// Bytes of key-file text gathered before each write.
constexpr size_t kKeyFileWriteBytes = size_t{64} * 1024;

// Appends `text` as dump() writes a string, escaped a slice at a time (cut between characters,
// as dump() escapes each character on its own), so a long key is never copied whole. Bytes that
// are not UTF-8 raise dump()'s error.
// `drain(out)` hands on and clears what `out` gathered once it holds a write's worth; false
// when that failed.
template <typename Drain>
bool appendJsonString(std::string& out, std::string_view text, Drain drain) {
    out += '"';
    while (!text.empty()) {
        size_t cut = std::min(text.size(), kKeyFileWriteBytes);
        // Back over continuation bytes (10xxxxxx) to a character's start; a longer run is no
        // UTF-8 and fails in either slice.
        for (int back = 0; back < 3 && cut < text.size() && cut > 0 &&
                           (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
             ++back) {
            --cut;
        }
        const std::string escaped = nlohmann::json(std::string(text.substr(0, cut))).dump();
        out.append(escaped, 1, escaped.size() - 2);
        text.remove_prefix(cut);
        if (out.size() >= kKeyFileWriteBytes && !drain(out)) {
            return false;
        }
    }
    out += '"';
    return true;
}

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

bool writeApiKeyFile(const std::string& path, const ApiKeyTable& base, const ApiKeyTable& over) {
    if (!ensureParentDirectory(path, kKeyDirectoryMode)) {
        return false;
    }
    // The text dump(kKeyFileIndent) gives the object: "{}" when empty, else one member a line.
    const auto produce = [&](const FileTextSink& sink) {
        std::string buffer;
        buffer.reserve(kKeyFileWriteBytes);
        bool first = true;
        const std::string indent(kKeyFileIndent, ' ');
        const auto drain = [&sink](std::string& gathered) {
            const bool written = sink(gathered);
            gathered.clear();
            return written;
        };
        bool wrote = false;
        try {
            wrote = ApiKeyTable::forEachMerged(
                base, over, [&](std::string_view id, std::string_view key) {
                    buffer += first ? "{\n" : ",\n";
                    first = false;
                    buffer += indent;
                    // Escaped as dump() escapes; bytes that are not UTF-8 raise its error.
                    if (!appendJsonString(buffer, id, drain)) {
                        return false;
                    }
                    buffer += ": ";
                    return appendJsonString(buffer, key, drain) &&
                           (buffer.size() < kKeyFileWriteBytes || drain(buffer));
                });
        } catch (const std::exception&) {
            return false;  // bytes that are not UTF-8, as dump() refuses them
        }
        if (!wrote) {
            return false;
        }
        buffer += first ? "{}" : "\n}";
        return sink(buffer);
    };
    return replaceFileWithParts(path, produce, kKeyFileMode, true);
}

namespace {

// A key file's text from `input` into a table; `room` as ApiKeyObjectReader takes it.
ApiKeyFileTable readApiKeyTable(JsonInput& input, size_t room) {
    ApiKeyFileTable content;
    ApiKeyObjectReader reader("", room);
    try {
        parseBoundedJsonSaxAside(input, reader);
    } catch (const std::exception&) {
        return content;  // not JSON (or unreadable): read as no keys
    }
    ApiKeyObjectReader::Result read = reader.take();
    if (!read.object || !read.not_strings.empty()) {
        content.table = false;
        return content;
    }
    content.keys = std::move(read.keys);
    return content;
}

}  // namespace

ApiKeyFileTable readApiKeyFileTable(const std::string& text) {
    // A long key is read into room set aside for it and taken whole: held once.
    JsonInput input(text.data(), text.size());
    return readApiKeyTable(input, text.size());
}

ApiKeyFileTable readApiKeyFileTableAt(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return ApiKeyFileTable{};  // no file: no keys
    }
    // Read from the file as it is parsed, a long key read aside and decoded once into the
    // table: neither the text nor the parser's copies of a long key are held.
    JsonInput input(fd);
    ApiKeyFileTable content = readApiKeyTable(input, 0);
    ::close(fd);
    return content;
}

bool apiKeyHasLineBreak(std::string_view key) {
    return key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace korvax::data
