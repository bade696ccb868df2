/*
 * Turns a JSON document into text by recursion, each call appending its value to one shared string
 * that the outermost caller owns.
 */
#include "storage/document_text.h"

#include "common/json_rewrite.h"

namespace korvax::data {

namespace {

using nlohmann::json;

// Recursion stops at kDocumentIndentLevels whatever the document's depth: below it the library's
// compact writer takes over.
void appendValue(const json& value, int level, std::string& out) {
    // Empty containers fail this test too, so they stay on one line as {} or [].
    const bool indented_container =
        level < kDocumentIndentLevels && (value.is_object() || value.is_array()) && !value.empty();
    if (!indented_container) {
        out += value.dump();
        return;
    }
    // At level 1 members get 4 spaces and the closing bracket 2, matching the line that opened it.
    const std::string inner(static_cast<size_t>((level + 1) * kDocumentIndent), ' ');
    const std::string outer(static_cast<size_t>(level * kDocumentIndent), ' ');
    out += value.is_object() ? "{\n" : "[\n";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) {
            out += ",\n";
        }
        first = false;
        out += inner;
        if (value.is_object()) {
            // Dumped as a JSON string so quotes and control characters in the key are escaped;
            // key() throws for array iterators, hence the check.
            out += json(it.key()).dump();
            out += ": ";
        }
        appendValue(it.value(), level + 1, out);
    }
    out += '\n';
    out += outer;
    out += value.is_object() ? '}' : ']';
}

}  // namespace

std::string documentText(const json& document) {
    std::string out;
    appendValue(document, 0, out);
    return out;
}

}  // namespace korvax::data
