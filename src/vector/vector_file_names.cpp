/*
 * Turns a tenant and namespace id pair into a database file name and reads such names back. Ids
 * are percent-escaped, so a single bare "_" can separate them, and decoding accepts only what
 * escaping would produce, which keeps names and pairs one to one. A second, unescaped form of the
 * name is also handled; there "_" inside an id is ambiguous, so reading it back gives a list of
 * candidate pairs. All functions work on strings alone and touch no file.
 */
#include "vector/vector_file_names.h"

#include <utility>

namespace korvax::data {

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

constexpr const char* kDatabaseSuffix = ".db";
// Must stay the length of kDatabaseSuffix; the suffix checks and stem cuts below rely on it.
constexpr size_t kDatabaseSuffixBytes = 3;

// "_" is escaped because it separates the two ids, "%" because it starts an escape. Bytes from
// 0x80 up pass unchanged.
bool needsEscape(unsigned char c) {
    return c < kFirstPrintable || c == kDelete || c == '/' || c == '\\' || c == '_' || c == '%';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;  // escapeVectorId writes capitals only
}

// The id whose file-name form `part` is, or nothing when escapeVectorId never writes `part`.
std::optional<std::string> unescapeVectorId(const std::string& part) {
    std::string id;
    for (size_t i = 0; i < part.size(); ++i) {
        if (part[i] != '%') {
            id += part[i];
            continue;
        }
        // Two digits must follow the "%", so a part ending in "%5" is refused before anything is
        // read past its end.
        if (i + 2 >= part.size()) {
            return std::nullopt;
        }
        const int high = hexValue(part[i + 1]);
        const int low = hexValue(part[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // "%5F" gives 5 * 16 + 15 = 95, which is "_".
        id += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Escaping again refuses other spellings of an id: "%41" decodes to "A", whose own form is
    // "A".
    if (id.empty() || escapeVectorId(id) != part) {
        return std::nullopt;
    }
    return id;
}

}  // namespace

std::string escapeVectorId(const std::string& id) {
    static const char kHex[] = "0123456789ABCDEF";
    // Dots need no escape elsewhere, so these two path names are handled whole.
    if (id == ".") {
        return "%2E";
    }
    if (id == "..") {
        return "%2E%2E";
    }
    std::string escaped;
    escaped.reserve(id.size());
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F.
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
    return escapeVectorId(tenant_id) + "_" + escapeVectorId(namespace_id) + kDatabaseSuffix;
}

// Nothing when an id needs an escape other than for "_", or when both forms agree, as for "a" and
// "b". For "a_b" and "c" it gives "a_b_c.db", against the current "a%5Fb_c.db".
std::optional<std::string> earlierVectorDatabaseFileName(const std::string& tenant_id,
                                                         const std::string& namespace_id) {
    for (const std::string* id : {&tenant_id, &namespace_id}) {
        if (*id == "." || *id == "..") {
            return std::nullopt;
        }
        for (unsigned char c : *id) {
            if (c != '_' && needsEscape(c)) {
                return std::nullopt;
            }
        }
    }
    std::string earlier = tenant_id + "_" + namespace_id + kDatabaseSuffix;
    if (earlier == vectorDatabaseFileName(tenant_id, namespace_id)) {
        return std::nullopt;
    }
    return earlier;
}

// Tries each "_" as the separator: "a_b_c.db" gives both ("a", "b_c") and ("a_b", "c"), while
// "a_b.db" gives none, being a current name.
std::vector<VectorPair> earlierVectorPairsOfFileName(const std::string& file_name) {
    std::vector<VectorPair> pairs;
    if (file_name.size() <= kDatabaseSuffixBytes ||
        file_name.compare(file_name.size() - kDatabaseSuffixBytes, kDatabaseSuffixBytes,
                          kDatabaseSuffix) != 0) {
        return pairs;
    }
    const std::string stem = file_name.substr(0, file_name.size() - kDatabaseSuffixBytes);
    for (size_t separator = stem.find('_'); separator != std::string::npos;
         separator = stem.find('_', separator + 1)) {
        VectorPair pair{stem.substr(0, separator), stem.substr(separator + 1)};
        if (pair.tenant_id.empty() || pair.namespace_id.empty()) {
            continue;
        }
        // Only where an earlier build would have written exactly this name for the pair.
        if (earlierVectorDatabaseFileName(pair.tenant_id, pair.namespace_id) == file_name) {
            pairs.push_back(std::move(pair));
        }
    }
    return pairs;
}

std::optional<VectorPair> vectorPairOfFileName(const std::string& file_name) {
    if (file_name.size() <= kDatabaseSuffixBytes ||
        file_name.compare(file_name.size() - kDatabaseSuffixBytes, kDatabaseSuffixBytes,
                          kDatabaseSuffix) != 0) {
        return std::nullopt;
    }
    const std::string stem = file_name.substr(0, file_name.size() - kDatabaseSuffixBytes);
    // Every "_" of an id is escaped, so the one left is the separator.
    const size_t separator = stem.find('_');
    if (separator == std::string::npos || stem.find('_', separator + 1) != std::string::npos) {
        return std::nullopt;
    }
    auto tenant = unescapeVectorId(stem.substr(0, separator));
    auto ns = unescapeVectorId(stem.substr(separator + 1));
    // An empty id on either side also ends here, as in "_b.db".
    if (!tenant || !ns) {
        return std::nullopt;
    }
    return VectorPair{std::move(*tenant), std::move(*ns)};
}

}  // namespace korvax::data
