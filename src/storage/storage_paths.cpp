/*
 * Works on the text alone and never looks at the disk: one function rewrites a path, the others
 * judge or split it.
 */
#include "storage/storage_paths.h"

#include <filesystem>

#include <nlohmann/json.hpp>

namespace korvax::data {

std::string sanitizeStoragePath(const std::string& path) {
    const size_t first = path.find_first_not_of('/');
    if (first == std::string::npos) {
        return "";
    }
    std::string result;
    size_t start = first;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        const bool last = slash == std::string::npos;
        if (last) {
            slash = path.size();
        }
        const std::string segment = path.substr(start, slash - start);
        // A trailing "/" produces no empty final segment.
        if (last && segment.empty()) {
            break;
        }
        // Dropping ".." leaves the segment before it in place: "a/../b" gives "a/b", not "b".
        if (segment != "." && segment != "..") {
            // Testing the result, not the position, keeps a leading "/" out: ".//b" gives "b",
            // while "a//b" keeps both slashes.
            if (!result.empty()) {
                result += '/';
            }
            result += segment;
        }
        if (last) {
            break;
        }
        start = slash + 1;
    }
    return result;
}

bool isSafePathComponent(const std::string& text) {
    if (text.empty() || text == "." || text == "..") {
        return false;
    }
    // The explicit length 3 keeps the NUL in the set; without it the string would end before it.
    return text.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool isValidUtf8(const std::string& text) {
    try {
        // The JSON library's strict serialisation is the one UTF-8 check every answer goes by.
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        // Strict dump() throws on malformed UTF-8, which becomes the answer false.
        return false;
    }
}

std::string lastPathComponent(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

}  // namespace korvax::data
