#include "vector/vector_file_names.h"

namespace korvax::data {

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

bool needsEscape(unsigned char c) {
    return c < kFirstPrintable || c == kDelete || c == '/' || c == '\\' || c == '_' || c == '%';
}

}  // namespace

std::string escapeVectorId(const std::string& id) {
    static const char kHex[] = "0123456789ABCDEF";
    if (id == ".") {
        return "%2E";
    }
    if (id == "..") {
        return "%2E%2E";
    }
    std::string escaped;
    escaped.reserve(id.size());
    for (unsigned char c : id) {
        if (needsEscape(c)) {
            escaped += '%';
            escaped += kHex[c >> 4];
            escaped += kHex[c & 0x0F];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

std::string vectorDatabaseFileName(const std::string& tenant_id, const std::string& namespace_id) {
    return escapeVectorId(tenant_id) + "_" + escapeVectorId(namespace_id) + ".db";
}

}  // namespace korvax::data
