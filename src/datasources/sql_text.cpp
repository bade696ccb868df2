#include "datasources/sql_text.h"

#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace korvax::data {

namespace {

// The pairs of words that begin the commands of two-phase commit, in lower case.
constexpr std::array<std::array<const char*, 2>, 3> kTwoPhaseCommands = {{
    {"prepare", "transaction"},
    {"commit", "prepared"},
    {"rollback", "prepared"},
}};

bool wordStart(unsigned char c) {
    return std::isalpha(c) != 0 || c == '_' || c >= 0x80;
}

bool wordPart(unsigned char c) {
    return wordStart(c) || std::isdigit(c) != 0 || c == '$';
}

// The server's blanks. A vertical tab is one since PostgreSQL 16; an older server takes it for a
// stray character and refuses the whole text, which then runs nothing.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool lineEnd(char c) {
    return c == '\n' || c == '\r';
}

// Where the literal that a quote closed just before `at` goes on: the position of the quote that
// continues it, or npos. The server joins two literals separated by nothing but blanks and line
// comments ("--") holding at least one line end ('a'<newline>'b' is 'ab'); a block comment
// between them, or blanks on one line only, end the first.
size_t continuationQuote(const std::string& sql, size_t at) {
    bool line_ended = false;
    while (at < sql.size()) {
        if (lineEnd(sql[at])) {
            line_ended = true;
            ++at;
        } else if (blank(sql[at])) {
            ++at;
        } else if (sql.compare(at, 2, "--") == 0) {
            at = sql.find_first_of("\n\r", at);
            if (at == std::string::npos) {
                return std::string::npos;
            }
        } else {
            break;
        }
    }
    return line_ended && at < sql.size() && sql[at] == '\'' ? at : std::string::npos;
}

// How the server reads a literal in single quotes, by its prefix.
struct LiteralRules {
    bool backslash_escapes;  // a backslash takes the next character into the literal
    bool doubled_quotes;     // '' stands for one quote (not in B'...' and X'...')
};

// The position after the literal whose opening quote is at `at`, its continuations included
// (the text's end when it is not closed). A continuation keeps the rules of the literal it
// continues: E'a'<newline>'\'...' is one literal in which \' is a quote.
size_t afterLiteral(const std::string& sql, size_t at, LiteralRules rules) {
    size_t i = at + 1;
    while (i < sql.size()) {
        if (rules.backslash_escapes && sql[i] == '\\') {
            i += 2;
        } else if (sql[i] != '\'') {
            ++i;
        } else if (rules.doubled_quotes && i + 1 < sql.size() && sql[i + 1] == '\'') {
            i += 2;
        } else if (const size_t next = continuationQuote(sql, i + 1); next != std::string::npos) {
            i = next + 1;
        } else {
            return i + 1;
        }
    }
    return sql.size();
}

// The position after the quoted name whose opening quote is at `at` ("" stands for one quote;
// a name does not continue on the next line).
size_t afterQuotedName(const std::string& sql, size_t at) {
    for (size_t i = at + 1; i < sql.size(); ++i) {
        if (sql[i] == '"') {
            if (i + 1 < sql.size() && sql[i + 1] == '"') {
                ++i;
            } else {
                return i + 1;
            }
        }
    }
    return sql.size();
}

// The tokens of `sql` as the server's lexer splits them, comments and literals left out: a word
// (lower-cased) or, for any other token, an empty string. `standard_strings`: how a plain
// literal is read (see namesTwoPhaseCommand).
std::vector<std::string> tokens(const std::string& sql, bool standard_strings) {
    const LiteralRules plain{!standard_strings, true};
    std::vector<std::string> out;
    size_t at = 0;
    while (at < sql.size()) {
        const auto c = static_cast<unsigned char>(sql[at]);
        if (blank(sql[at])) {
            ++at;
        } else if (const size_t after = afterComment(sql, at); after != at) {
            at = after;
        } else if (wordStart(c)) {
            size_t end = at;
            while (end < sql.size() && wordPart(static_cast<unsigned char>(sql[end]))) {
                ++end;
            }
            std::string word = sql.substr(at, end - at);
            for (char& ch : word) {
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            at = end;
            const bool quote_follows = at < sql.size() && sql[at] == '\'';
            if (word.size() == 1 && quote_follows && (word == "e" || word == "b" || word == "x")) {
                // E'...' always takes backslash escapes; B'...' and X'...' never do, and end at
                // their next quote.
                at = afterLiteral(
                    sql, at, word == "e" ? LiteralRules{true, true} : LiteralRules{false, false});
                out.emplace_back();
            } else if (word == "u" && sql.compare(at, 2, "&'") == 0) {
                // U&'...': a backslash is the escape of a code point, read once the literal is
                // whole; it never hides a quote.
                at = afterLiteral(sql, at + 1, LiteralRules{false, true});
                out.emplace_back();
            } else if (word == "u" && sql.compare(at, 2, "&\"") == 0) {
                at = afterQuotedName(sql, at + 1);
                out.emplace_back();
            } else {
                // N'...' is the word NATIONAL CHARACTER and a plain literal.
                out.push_back(std::move(word));
            }
        } else if (c == '\'') {
            at = afterLiteral(sql, at, plain);
            out.emplace_back();
        } else if (c == '"') {
            at = afterQuotedName(sql, at);
            out.emplace_back();
        } else if (c == '$') {
            // $tag$...$tag$ (the tag may be empty), else a parameter ($1) or a sign alone, after
            // which the text is read anew ($word is the sign, then the word).
            size_t end = at + 1;
            if (end < sql.size() && wordStart(static_cast<unsigned char>(sql[end]))) {
                while (end < sql.size() && wordPart(static_cast<unsigned char>(sql[end])) &&
                       sql[end] != '$') {
                    ++end;
                }
            }
            if (end < sql.size() && sql[end] == '$') {
                const std::string tag = sql.substr(at, end + 1 - at);
                const size_t close = sql.find(tag, end + 1);
                at = close == std::string::npos ? sql.size() : close + tag.size();
            } else {
                ++at;
                while (at < sql.size() && std::isdigit(static_cast<unsigned char>(sql[at])) != 0) {
                    ++at;
                }
            }
            out.emplace_back();
        } else {
            ++at;  // a digit, an operator's or a punctuation character: no word
            out.emplace_back();
        }
    }
    return out;
}

bool twoPhaseCommandIn(const std::vector<std::string>& words) {
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        for (const auto& command : kTwoPhaseCommands) {
            if (words[i] == command[0] && words[i + 1] == command[1]) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool namesTwoPhaseCommand(const std::string& sql) {
    return twoPhaseCommandIn(tokens(sql, true)) || twoPhaseCommandIn(tokens(sql, false));
}

}  // namespace korvax::data
