#include "datasources/sqlite_like.h"

#include "common/memory_account.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>

namespace korvax::data {

namespace {

// The names SQLite gives the functions behind LIKE and GLOB.
constexpr char kLikeName[] = "like";
constexpr char kGlobName[] = "glob";
// SQLite's own errors of a LIKE or GLOB call.
constexpr char kPatternTooComplex[] = "LIKE or GLOB pattern too complex";
constexpr char kEscapeNotOneCharacter[] = "ESCAPE expression must be a single character";
// How the like on a connection is asked whether it folds case: true there when it does.
constexpr char kCaseFoldingProbe[] = "SELECT 'a' LIKE 'A'";
// The SQLite build option under which a blob matches no pattern (and no pattern of a blob does).
constexpr char kBlobsNeverMatchOption[] = "LIKE_DOESNT_MATCH_BLOBS";

// What one pattern function takes as its wildcards (0: none).
struct MatchingRules {
    uint32_t match_all;  // any run of characters: '%' or '*'
    uint32_t match_one;  // one character: '_' or '?'
    uint32_t match_set;  // a set of characters, "[...]": '[' for GLOB
    bool no_case;        // ASCII letters match either case
};
constexpr MatchingRules kGlobRules = {'*', '?', '[', false};
constexpr MatchingRules kLikeFoldingRules = {'%', '_', 0, true};
constexpr MatchingRules kLikeCaseRules = {'%', '_', 0, false};

// How a comparison ended; a comparison past a wildcard that cannot match from any later place
// ends the whole (no wildcard match).
enum class Match { kMatch, kNoMatch, kNoWildcardMatch, kStopped };

// The value of a multi-byte UTF-8 sequence's first byte (0xc0 and up), as SQLite reads it.
constexpr unsigned char kUtf8LeadValue[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};
// The character SQLite reads in place of an overlong sequence, a surrogate or a non-character.
constexpr uint32_t kReplacementCharacter = 0xfffd;

// Reads the character at `at` of a NUL-terminated text as SQLite does, and moves past it: a byte
// below 0xc0 is a character of its own (a stray continuation byte included); a byte from 0xc0
// takes every continuation byte after it, however many, and what does not read as a character
// of its own length reads as U+FFFD.
inline uint32_t readCharacter(const unsigned char*& at) {
    uint32_t c = *at++;
    if (c >= 0xc0) {
        c = kUtf8LeadValue[c - 0xc0];
        while ((*at & 0xc0) == 0x80) {
            c = (c << 6) + (0x3f & *at++);
        }
        if (c < 0x80 || (c & 0xfffff800) == 0xd800 || (c & 0xfffffffe) == 0xfffe) {
            c = kReplacementCharacter;
        }
    }
    return c;
}

// Moves past the character at `at` as SQLite skips one.
inline void skipCharacter(const unsigned char*& at) {
    if (*at++ >= 0xc0) {
        while ((*at & 0xc0) == 0x80) {
            ++at;
        }
    }
}

// The characters of a NUL-terminated text, as SQLite counts them.
std::size_t characterCount(const unsigned char* text) {
    std::size_t count = 0;
    while (*text != 0) {
        skipCharacter(text);
        ++count;
    }
    return count;
}

// ASCII's case folding alone, as SQLite's LIKE folds.
inline uint32_t lowerAscii(uint32_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}
inline uint32_t upperAscii(uint32_t c) {
    return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

}  // namespace

// One call's comparison of a pattern with a text under `rules`, `escape` being LIKE's escape
// character (0: none) or GLOB's '['. It compares as SQLite's own does, step for step, and counts
// each character of the text it reads (and each byte of a set it walks) with its functions'
// `compared`, ending with kStopped once that says so.
class PatternComparison {
  public:
    PatternComparison(SqliteLikeFunctions& functions, const MatchingRules& rules, uint32_t escape)
        : functions_(functions), rules_(rules), escape_(escape) {}

    Match compare(const unsigned char* pattern, const unsigned char* text) {
        const unsigned char* escaped = nullptr;  // just past the last escaped pattern character
        uint32_t c = 0;
        while ((c = readCharacter(pattern)) != 0) {
            if (c == rules_.match_all) {
                return compareAfterMatchAll(pattern, text);
            }
            if (c == escape_) {
                if (rules_.match_set == 0) {
                    c = readCharacter(pattern);
                    if (c == 0) {
                        return Match::kNoMatch;
                    }
                    escaped = pattern;
                } else {
                    const Match in_set = compareSet(pattern, text);
                    if (in_set != Match::kMatch) {
                        return in_set;
                    }
                    continue;
                }
            }
            const uint32_t c2 = readCharacter(text);
            if (!functions_.compared(1)) {
                return Match::kStopped;
            }
            if (c == c2) {
                continue;
            }
            if (rules_.no_case && c < 0x80 && c2 < 0x80 && lowerAscii(c) == lowerAscii(c2)) {
                continue;
            }
            if (c == rules_.match_one && pattern != escaped && c2 != 0) {
                continue;
            }
            return Match::kNoMatch;
        }
        return *text == 0 ? Match::kMatch : Match::kNoMatch;
    }

  private:
    // The rest of a comparison whose pattern just read its match-all wildcard.
    Match compareAfterMatchAll(const unsigned char* pattern, const unsigned char* text) {
        // Runs of match-all and match-one wildcards: each match-one takes a character.
        uint32_t c = 0;
        while ((c = readCharacter(pattern)) == rules_.match_all ||
               (c == rules_.match_one && rules_.match_one != 0)) {
            if (c == rules_.match_one) {
                if (readCharacter(text) == 0) {
                    return Match::kNoWildcardMatch;
                }
                if (!functions_.compared(1)) {
                    return Match::kStopped;
                }
            }
        }
        if (c == 0) {
            return Match::kMatch;  // a match-all ends the pattern
        }
        if (c == escape_) {
            if (rules_.match_set == 0) {
                c = readCharacter(pattern);
                if (c == 0) {
                    return Match::kNoWildcardMatch;
                }
            } else {
                // A set right after the match-all: tried at each place of the text in turn.
                while (*text != 0) {
                    const Match from_here = compare(pattern - 1, text);
                    if (from_here != Match::kNoMatch) {
                        return from_here;
                    }
                    skipCharacter(text);
                    if (!functions_.compared(1)) {
                        return Match::kStopped;
                    }
                }
                return Match::kNoWildcardMatch;
            }
        }
        // `c` is the pattern's next character: the rest is tried from each place of the text just
        // past a character that matches it.
        if (c < 0x80) {
            char stops[3] = {static_cast<char>(c), 0, 0};
            if (rules_.no_case) {
                stops[0] = static_cast<char>(upperAscii(c));
                stops[1] = static_cast<char>(lowerAscii(c));
            }
            for (;;) {
                const std::size_t skipped =
                    std::strcspn(reinterpret_cast<const char*>(text), stops);
                text += skipped;
                if (!functions_.compared(skipped + 1)) {
                    return Match::kStopped;
                }
                if (*text == 0) {
                    break;
                }
                ++text;
                const Match from_here = compare(pattern, text);
                if (from_here != Match::kNoMatch) {
                    return from_here;
                }
            }
        } else {
            uint32_t c2 = 0;
            while ((c2 = readCharacter(text)) != 0) {
                if (!functions_.compared(1)) {
                    return Match::kStopped;
                }
                if (c2 != c) {
                    continue;
                }
                const Match from_here = compare(pattern, text);
                if (from_here != Match::kNoMatch) {
                    return from_here;
                }
            }
        }
        return Match::kNoWildcardMatch;
    }

    // Matches the text's next character against the set whose '[' the pattern just read, and
    // moves both past it: kMatch to go on, kNoMatch (a character outside, no character left or a
    // set never closed) or kStopped. A ']' first in the set (after a '^', which inverts it) is a
    // member; '-' between two characters makes a range, elsewhere it is a member.
    Match compareSet(const unsigned char*& pattern, const unsigned char*& text) {
        const unsigned char* const set_begin = pattern;
        const uint32_t c = readCharacter(text);
        if (c == 0) {
            return Match::kNoMatch;
        }
        uint32_t prior = 0;
        bool seen = false;
        bool invert = false;
        uint32_t c2 = readCharacter(pattern);
        if (c2 == '^') {
            invert = true;
            c2 = readCharacter(pattern);
        }
        if (c2 == ']') {
            seen = c == ']';
            c2 = readCharacter(pattern);
        }
        while (c2 != 0 && c2 != ']') {
            if (c2 == '-' && pattern[0] != ']' && pattern[0] != 0 && prior > 0) {
                c2 = readCharacter(pattern);
                if (c >= prior && c <= c2) {
                    seen = true;
                }
                prior = 0;
            } else {
                if (c == c2) {
                    seen = true;
                }
                prior = c2;
            }
            c2 = readCharacter(pattern);
        }
        if (!functions_.compared(static_cast<std::size_t>(pattern - set_begin) + 1)) {
            return Match::kStopped;
        }
        if (c2 == 0 || seen == invert) {
            return Match::kNoMatch;
        }
        return Match::kMatch;
    }

    SqliteLikeFunctions& functions_;
    const MatchingRules& rules_;
    const uint32_t escape_;
};

namespace {

// Whether the linked SQLite takes no blob to match (or be) a pattern.
bool blobsNeverMatch() {
    static const bool never = sqlite3_compileoption_used(kBlobsNeverMatchOption) != 0;
    return never;
}

// SQLite's like and glob on `context`'s arguments under `rules` (a copy: a LIKE escape character
// that is one of its wildcards is no longer that wildcard), the escape character the third
// argument when there is one. kStopped, with no result given, when the comparison was to end.
Match matchPattern(SqliteLikeFunctions& functions, sqlite3_context* context, int count,
                   sqlite3_value** args, MatchingRules rules) {
    if (blobsNeverMatch() && (sqlite3_value_type(args[0]) == SQLITE_BLOB ||
                              sqlite3_value_type(args[1]) == SQLITE_BLOB)) {
        sqlite3_result_int(context, 0);
        return Match::kNoMatch;
    }
    sqlite3* db = sqlite3_context_db_handle(context);
    if (sqlite3_value_bytes(args[0]) > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
        sqlite3_result_error(context, kPatternTooComplex, -1);
        return Match::kNoMatch;
    }
    uint32_t escape = rules.match_set;
    if (count == 3) {
        const unsigned char* escape_text = sqlite3_value_text(args[2]);
        if (escape_text == nullptr) {
            if (sqlite3_value_type(args[2]) != SQLITE_NULL) {
                sqlite3_result_error_nomem(context);  // converting it wanted memory
            }
            return Match::kNoMatch;  // NULL
        }
        if (characterCount(escape_text) != 1) {
            sqlite3_result_error(context, kEscapeNotOneCharacter, -1);
            return Match::kNoMatch;
        }
        escape = readCharacter(escape_text);
        if (escape == rules.match_all) {
            rules.match_all = 0;
        }
        if (escape == rules.match_one) {
            rules.match_one = 0;
        }
    }
    const unsigned char* pattern = sqlite3_value_text(args[0]);
    const unsigned char* text = sqlite3_value_text(args[1]);
    if (pattern == nullptr || text == nullptr) {
        if ((pattern == nullptr && sqlite3_value_type(args[0]) != SQLITE_NULL) ||
            (text == nullptr && sqlite3_value_type(args[1]) != SQLITE_NULL)) {
            sqlite3_result_error_nomem(context);
        }
        return Match::kNoMatch;  // NULL
    }
    const Match match = PatternComparison(functions, rules, escape).compare(pattern, text);
    if (match != Match::kStopped) {
        sqlite3_result_int(context, match == Match::kMatch ? 1 : 0);
    }
    return match;
}

}  // namespace

SqliteLikeFunctions::SqliteLikeFunctions(SqliteStatementStop stop) : stop_(stop) {}

bool SqliteLikeFunctions::compared(std::size_t characters) {
    if (characters < until_check_) {
        until_check_ -= characters;
        return true;
    }
    until_check_ = kLikeStopCheckCharacters;
    if (!accountedRoomFor(0)) {
        stopped_for_memory_ = true;
        return false;
    }
    stopped_for_memory_ = false;
    return stop_.to_stop == nullptr || !stop_.to_stop(stop_.subject);
}

void SqliteLikeFunctions::endStopped(sqlite3_context* context) const {
    if (stopped_for_memory_) {
        sqlite3_result_error_nomem(context);
    } else {
        sqlite3_result_error_code(context, SQLITE_INTERRUPT);
    }
}

void SqliteLikeFunctions::like(sqlite3_context* context, int count, sqlite3_value** args) {
    auto& functions = *static_cast<SqliteLikeFunctions*>(sqlite3_user_data(context));
    if (matchPattern(functions, context, count, args,
                     functions.case_sensitive_ ? kLikeCaseRules : kLikeFoldingRules) ==
        Match::kStopped) {
        functions.endStopped(context);
    }
}

void SqliteLikeFunctions::glob(sqlite3_context* context, int count, sqlite3_value** args) {
    auto& functions = *static_cast<SqliteLikeFunctions*>(sqlite3_user_data(context));
    if (matchPattern(functions, context, count, args, kGlobRules) == Match::kStopped) {
        functions.endStopped(context);
    }
}

bool SqliteLikeFunctions::replaceOn(sqlite3* db) {
    sqlite3_stmt* probe = nullptr;
    if (sqlite3_prepare_v2(db, kCaseFoldingProbe, -1, &probe, nullptr) != SQLITE_OK) {
        sqlite3_finalize(probe);
        return false;
    }
    const bool answered = sqlite3_step(probe) == SQLITE_ROW;
    const bool folds = answered && sqlite3_column_int(probe, 0) == 1;
    sqlite3_finalize(probe);
    return answered && replaceOn(db, !folds);
}

bool SqliteLikeFunctions::replaceOn(sqlite3* db, bool case_sensitive) {
    case_sensitive_ = case_sensitive;
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    for (const int arguments : {2, 3}) {
        if (sqlite3_create_function_v2(db, kLikeName, arguments, kFlags, this,
                                       &SqliteLikeFunctions::like, nullptr, nullptr,
                                       nullptr) != SQLITE_OK) {
            return false;
        }
    }
    return sqlite3_create_function_v2(db, kGlobName, 2, kFlags, this, &SqliteLikeFunctions::glob,
                                      nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace korvax::data
