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

// The position after the comment that starts at `at` in `sql` (a line comment "--" ends with its
// line, a block comment "/* */" may nest), the text's end for one not closed, or `at` when no
// comment starts there.
inline size_t afterComment(const std::string& sql, size_t at) {
    if (sql.compare(at, 2, "--") == 0) {
        const size_t end = sql.find_first_of("\n\r", at);
        return end == std::string::npos ? sql.size() : end + 1;
    }
    if (sql.compare(at, 2, "/*") != 0) {
        return at;
    }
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
    return at;
}

// Whether the statement `sql` starts (after blanks and comments) with the keyword `keyword`,
// given in lower case, in any case.
inline bool startsWithKeyword(const std::string& sql, const std::string& keyword) {
    size_t at = 0;
    for (;;) {
        while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at])) != 0) {
            ++at;
        }
        const size_t after = afterComment(sql, at);
        if (after == at) {
            break;
        }
        at = after;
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

// Answer of a text sent under an API key that holds a command of two-phase commit.
constexpr char kTwoPhaseCommitRefused[] =
    "PREPARE TRANSACTION, COMMIT PREPARED and ROLLBACK PREPARED are not allowed with an API key: "
    "a prepared transaction outlives the request, holding its locks and the server's slots, and "
    "one prepared by someone else is theirs to end";

// Whether the PostgreSQL text `sql` holds, outside its literals, quoted names and comments, the
// words of a command of two-phase commit (PREPARE TRANSACTION, COMMIT PREPARED, ROLLBACK
// PREPARED) one right after the other, in any case. The text is split as PostgreSQL's scanner
// splits it: E'...', B'...', X'...', U&'...' and plain literals each by their own rules, a literal
// continued by another after blanks and line comments holding a line end (E'a'<newline>'\'' is
// one E literal), nested block comments, dollar quotes. A plain literal ('...') is read both as
// the server reads it with standard_conforming_strings on (a backslash is a character) and off (a
// backslash escapes the next one), either of which a session may have set: a text is found to
// hold such a command when either reading finds one.
bool namesTwoPhaseCommand(const std::string& sql);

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
