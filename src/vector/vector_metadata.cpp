#include "vector/vector_metadata.h"

#include "common/bounded_json.h"
#include "common/canonical_json.h"

namespace korvax::data {

namespace {

using json = nlohmann::json;

// The stored text of metadata without entries.
const std::string kNoEntries = "{}";

// Where the string whose opening quote is at `at` of a stored text ends: past its closing quote.
size_t storedStringEnd(const std::string& text, size_t at) {
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

}  // namespace

VectorMetadata::VectorMetadata(const TextMap& entries) {
    if (entries.empty()) {
        return;
    }
    size_t size = 2;
    for (const auto& [key, value] : entries) {
        size += key.size() + value.size() + 6;  // quotes, colon, comma
    }
    std::string text;
    text.reserve(size);
    text += '{';
    for (const auto& [key, value] : entries) {
        if (text.size() > 1) {
            text += ',';
        }
        appendDumpedString(text, key);
        text += ':';
        appendDumpedString(text, value);
    }
    text += '}';
    text_ = std::make_shared<const std::string>(std::move(text));
}

VectorMetadata::VectorMetadata(std::initializer_list<TextMap::value_type> entries)
    : VectorMetadata(TextMap(entries)) {}

VectorMetadata VectorMetadata::fromStoredText(std::string text) {
    VectorMetadata metadata;
    if (text != kNoEntries) {
        metadata.text_ = std::make_shared<const std::string>(std::move(text));
    }
    return metadata;
}

const std::string& VectorMetadata::text() const {
    return text_ ? *text_ : kNoEntries;
}

bool VectorMetadata::empty() const {
    return !text_;
}

bool VectorMetadata::holds(const std::string& key, const std::string& value) const {
    if (!text_) {
        return false;
    }
    // The stored text is {"name":"value",...} with each name once: the member whose name is
    // written as `key` is written, compared as written.
    std::string wanted_key;
    appendDumpedString(wanted_key, key);
    const std::string& text = *text_;
    for (size_t at = 1; at < text.size() && text[at] == '"';) {
        const size_t key_end = storedStringEnd(text, at);
        const size_t value_at = key_end + 1;  // past the colon
        const size_t value_end = storedStringEnd(text, value_at);
        if (text.compare(at, key_end - at, wanted_key) == 0) {
            std::string wanted_value;
            appendDumpedString(wanted_value, value);
            return text.compare(value_at, value_end - value_at, wanted_value) == 0;
        }
        at = value_end + 1;  // past the comma
    }
    return false;
}

TextMap VectorMetadata::entries() const {
    TextMap entries;
    if (!text_) {
        return entries;
    }
    const json parsed = parseBoundedJson(*text_);
    for (const auto& [key, value] : parsed.items()) {
        entries[key] = value.get<std::string>();
    }
    return entries;
}

json VectorMetadata::toJson() const {
    return text_ ? parseBoundedJson(*text_) : json::object();
}

}  // namespace korvax::data
