#pragma once

#include <string>
#include <vector>

namespace korvax::data {

// Client libraries read a statement text and each text parameter only up to
// its first NUL byte, so whatever follows one would be dropped without a
// word: a statement cut short, a value stored truncated. Neither SQL nor a
// text value holds a NUL byte; a request that does is refused whole.
constexpr char kNulInSqlText[] = "SQL text and parameters must not contain a NUL byte";

// Answer of a statement stopped, or refused, because its connector was
// interrupted: the source is being removed or the daemon is stopping.
constexpr char kInterruptedStatement[] = "Query interrupted: the data source is closing";

inline bool holdsNulByte(const std::string& sql, const std::vector<std::string>& params) {
    if (sql.find('\0') != std::string::npos) {
        return true;
    }
    for (const auto& param : params) {
        if (param.find('\0') != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace korvax::data
