#pragma once

#include <cctype>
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

// Answer of a COPY sent by a request that may only read: COPY reaches files and programs of
// the database server, outside any transaction's read-only mode.
constexpr char kCopyRefused[] = "A read-only request cannot run COPY";

// Whether the statement `sql` starts (after blanks and comments) with the keyword `keyword`,
// given in lower case, in any case.
inline bool startsWithKeyword(const std::string& sql, const std::string& keyword) {
    size_t at = 0;
    for (;;) {
        while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at])) != 0) {
            ++at;
        }
        if (sql.compare(at, 2, "--") == 0) {
            const size_t end = sql.find('\n', at);
            at = end == std::string::npos ? sql.size() : end + 1;
            continue;
        }
        if (sql.compare(at, 2, "/*") == 0) {
            // Block comments nest.
            size_t depth = 0;
            do {
                if (sql.compare(at, 2, "/*") == 0) {
                    ++depth;
                    at += 2;
                } else if (sql.compare(at, 2, "*/") == 0) {
                    --depth;
                    at += 2;
                } else {
                    ++at;
                }
            } while (depth > 0 && at < sql.size());
            continue;
        }
        break;
    }
    if (sql.size() - at < keyword.size()) {
        return false;
    }
    for (size_t i = 0; i < keyword.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(sql[at + i])) != keyword[i]) {
            return false;
        }
    }
    const size_t after = at + keyword.size();
    return after == sql.size() ||
           !(std::isalnum(static_cast<unsigned char>(sql[after])) != 0 || sql[after] == '_' ||
             sql[after] == '$' || static_cast<unsigned char>(sql[after]) >= 0x80);
}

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
