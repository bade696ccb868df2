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

// The position after the literal whose opening quote is at `at` (the text's end when it is not
// closed). `backslash_escapes`: a backslash takes the next character into the literal.
size_t afterQuoted(const std::string& sql, size_t at, char quote, bool backslash_escapes) {
    for (size_t i = at + 1; i < sql.size(); ++i) {
        if (backslash_escapes && sql[i] == '\\') {
            ++i;
        } else if (sql[i] == quote) {
            if (i + 1 < sql.size() && sql[i + 1] == quote) {
                ++i;  // a doubled quote stands for one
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
    std::vector<std::string> out;
    size_t at = 0;
    while (at < sql.size()) {
        const auto c = static_cast<unsigned char>(sql[at]);
        if (std::isspace(c) != 0) {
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
            if (at < sql.size() && sql[at] == '\'' && word.size() == 1 &&
                (word == "e" || word == "b" || word == "x")) {
                // E'...' always takes backslash escapes; B'...' and X'...' never do.
                at = afterQuoted(sql, at, '\'', word == "e");
                out.emplace_back();
            } else {
                out.push_back(std::move(word));
            }
        } else if (c == '\'') {
            at = afterQuoted(sql, at, '\'', !standard_strings);
            out.emplace_back();
        } else if (c == '"') {
            at = afterQuoted(sql, at, '"', false);
            out.emplace_back();
        } else if (c == '$') {
            // $tag$...$tag$ (the tag may be empty), else a parameter ($1) or a stray sign.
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
                at = end;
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
