#pragma once

#include <string>

namespace korvax::data {

// The value between two `quote` characters, with every `quote` inside
// doubled (and every backslash too when the database reads backslashes as
// escapes), so the value cannot end the quoted text early.
inline std::string quoteDoubling(const std::string& value, char quote,
                                 bool double_backslashes = false) {
    std::string quoted(1, quote);
    for (const char c : value) {
        quoted += c;
        if (c == quote || (double_backslashes && c == '\\')) {
            quoted += c;
        }
    }
    return quoted + quote;
}

// The value as a single-quoted SQL literal.
inline std::string quoteSqlLiteral(const std::string& value, bool double_backslashes = false) {
    return quoteDoubling(value, '\'', double_backslashes);
}

}  // namespace korvax::data
