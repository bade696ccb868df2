/*
 * Derives a MIME type from the path text alone, without touching the file, through one read-only
 * table that concurrent calls share without a lock.
 */
#include "storage/basic_content_type.h"

#include <filesystem>
#include <map>

namespace korvax::data {

namespace {

constexpr char kDefaultContentType[] = "application/octet-stream";

}  // namespace

std::string detectBasicContentType(const std::string& path) {
    // Built once, on first use; the initialisation of a function-local static is thread-safe.
    static const std::map<std::string, std::string> kTypes = {
        {".json", "application/json"}, {".txt", "text/plain"},      {".html", "text/html"},
        {".xml", "application/xml"},   {".pdf", "application/pdf"}, {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".gif", "image/gif"},
    };
    // The result keeps its dot, as the table's keys do: "a/b.tar.GZ" gives ".GZ", while a file
    // named just ".json" has no extension and gets the default.
    std::string extension = std::filesystem::path(path).filename().extension().string();
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    const auto it = kTypes.find(extension);
    return it == kTypes.end() ? kDefaultContentType : it->second;
}

}  // namespace korvax::data
