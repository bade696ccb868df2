#pragma once

#include <string>

namespace korvax::data {

// Client libraries read a statement text only up to its first NUL byte, so
// whatever follows one would be dropped without a word. No SQL holds a NUL
// byte; a text that does is refused whole.
constexpr char kNulInSqlText[] = "SQL text must not contain a NUL byte";

inline bool holdsNulByte(const std::string& sql) {
    return sql.find('\0') != std::string::npos;
}

}  // namespace korvax::data
