// The functions a connection of users' SQL runs in place of SQLite's own (printf and format,
// instr, replace, the two-argument trims, like and glob) against SQLite's own on a plain
// connection: generated calls of every kind of argument give the same type, the same bytes and
// the same error, and the same call gives one answer on every thread.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "datasources/sqlite_like.h"
#include "datasources/sqlite_printf.h"
#include "datasources/sqlite_text_functions.h"
#include "sqlite_outcome.h"

namespace korvax::data {
namespace {

// The longest value either connection makes here: small, so that results past it are tried.
constexpr int kLengthLimit = 1000;
// The longest value of a users' connection: results of every length short of it.
constexpr int kUsersLengthLimit = 64 * 1024 * 1024;
// The generator's seed: the same calls on every run.
constexpr uint32_t kSeed = 20261218;
// Generated calls per function: printf's many conversions get the most.
constexpr int kPrintfCalls = 4000;
constexpr int kOtherCalls = 500;
// Mismatches shown before the comparison stops (one fault tends to show in many calls).
constexpr int kMostMismatchesShown = 25;

// A connection with the replacements in place, as users' connections have them.
struct ReplacedConnection {
    Connection db;
    SqliteLikeFunctions like;

    explicit ReplacedConnection(int length_limit = kLengthLimit)
        : db(openMemoryOfLengthLimit(length_limit)) {
        EXPECT_TRUE(replaceSqlitePrintf(db.get()));
        EXPECT_TRUE(replaceSlowSqliteTextFunctions(db.get()));
        EXPECT_TRUE(like.replaceOn(db.get()));
    }
};

// Arguments of every kind, as SQL: NULL, integers (the extremes, and widths and precisions of
// all sizes), reals (infinities included), texts (empty, quotes, multi-byte and 4-byte
// characters, bytes that are not UTF-8, NUL bytes, numbers as text, wildcards) and blobs (empty,
// zero-filled, with NUL bytes).
const std::vector<std::string> kValues = {
    "NULL",
    "0",
    "1",
    "-1",
    "2",
    "5",
    "16",
    "17",
    "20",
    "33",
    "-17",
    "-40",
    "255",
    "999",
    "1000",
    "2147483648",
    "-2147483648",
    "4294967297",
    "9223372036854775807",
    "-9223372036854775808",
    "1.5",
    "-0.0",
    "0.1",
    "3.14159",
    "-2.5e-7",
    "1e300",
    "1e400",
    "-1e400",
    "12345.125",
    "''",
    "'a'",
    "'abc'",
    "'it''s'",
    "'a\"b'",
    "'héllo'",
    "'😀x'",
    "'€'",
    "'aaa'",
    "' a '",
    "'12abc'",
    "' 42'",
    "'-7'",
    "'1.5e3'",
    "'%'",
    "'_%'",
    "'a%'",
    "'*'",
    "'[a-c]*'",
    "CAST(x'a9' AS TEXT)",
    "CAST(x'a9a9' AS TEXT)",
    "CAST(x'c3' AS TEXT)",
    "CAST(x'f09f98' AS TEXT)",
    "CAST(x'c3a9a9' AS TEXT)",
    "CAST(x'ff41' AS TEXT)",
    "CAST(x'f8808080808041' AS TEXT)",
    "char(0)",
    "'a' || char(0) || 'b'",
    "x''",
    "zeroblob(0)",
    "zeroblob(3)",
    "x'00'",
    "x'41424300'",
    "x'a9c3'",
    "x'616263'",
};

// Bytes texts and formats are made of: letters, spaces, quotes, wildcards, a 2-byte, a 3-byte and
// a 4-byte character, a lone continuation byte, a lone lead byte and a NUL.
const std::vector<std::string> kPieces = {
    "a",
    "b",
    " ",
    "'",
    "\"",
    "%",
    "_",
    "*",
    "?",
    "[",
    "]",
    "^",
    "-",
    "\xc3\xa9",
    "\xe2\x82\xac",
    "\xf0\x9f\x98\x80",
    "\xa9",
    "\xc3",
    std::string(1, '\0'),
    "1",
    ".",
};

std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}

class CallGenerator {
  public:
    explicit CallGenerator(uint32_t seed) : random_(seed) {}

    int below(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }

    // A value of any kind: from kValues, or a text or blob of random pieces.
    std::string value() {
        const int kind = below(10);
        if (kind < 7) {
            return kValues[static_cast<std::size_t>(below(static_cast<int>(kValues.size())))];
        }
        std::string bytes;
        for (int n = below(6); n > 0; --n) {
            bytes += kPieces[static_cast<std::size_t>(below(static_cast<int>(kPieces.size())))];
        }
        return kind < 9 ? "CAST(x'" + hex(bytes) + "' AS TEXT)" : "x'" + hex(bytes) + "'";
    }

    // A call of printf or format: a format of literal text and conversions of every letter
    // (unknown ones included), flags, widths and precisions (digits, `*`, none), %c of long
    // precisions among them, and fewer or more arguments than it takes.
    std::string printfCall() {
        std::string format;
        int taken = 0;
        for (int pieces = 1 + below(5); pieces > 0; --pieces) {
            if (chance(35)) {
                format +=
                    kPieces[static_cast<std::size_t>(below(static_cast<int>(kPieces.size())))];
                continue;
            }
            format += '%';
            for (const char flag : std::string("-+ #!0,")) {
                if (chance(12)) {
                    format += flag;
                }
            }
            const int width = below(10);
            if (width < 3) {
                format += std::to_string(1 + below(30));
            } else if (width < 5) {
                format += '*';
                ++taken;
            } else if (width == 5) {
                format += std::to_string(below(2) == 0 ? 2147483649U : 4294967295U);
            }
            const int precision = below(10);
            if (precision < 3) {
                static constexpr int kPrecisions[] = {0, 1, 2, 5, 15, 16, 17, 18, 20, 33, 40};
                format += "." + std::to_string(kPrecisions[below(11)]);
            } else if (precision < 5) {
                format += ".*";
                ++taken;
            } else if (precision == 5) {
                format += '.';
            }
            if (chance(10)) {
                format += chance(50) ? "l" : "ll";
            }
            static const std::string kLetters = "cccccdiuoxXpfeEgGszqQwnr%TSk";
            const char letter =
                kLetters[static_cast<std::size_t>(below(static_cast<int>(kLetters.size())))];
            format += letter;
            taken += letter == '%' || letter == 'n' ? 0 : 1;
        }
        if (chance(5)) {
            format += chance(50) ? "%" : "%5";
        }
        std::string call = chance(20) ? "format(" : "printf(";
        const int kind = below(40);
        if (kind == 0) {
            return call + ")";
        }
        call += kind == 1 ? value() : "CAST(x'" + hex(format) + "' AS TEXT)";
        for (int n = std::max(0, taken - 2 + below(5)); n > 0; --n) {
            call += ", " + value();
        }
        return call + ")";
    }

    // A call of `name` with `count` arguments of any kind.
    std::string call(const std::string& name, int count) {
        std::string call = name + "(";
        for (int n = 0; n < count; ++n) {
            call += (n > 0 ? ", " : "") + value();
        }
        return call + ")";
    }

    std::string otherCall() {
        switch (below(9)) {
            case 0:
                return call("instr", 2);
            case 1:
            case 2:
                return call("replace", 3);
            case 3:
                return call("trim", 2);
            case 4:
                return call("ltrim", 2);
            case 5:
                return call("rtrim", 2);
            case 6:
                return call("like", 2 + below(2));
            case 7:
                return value() + (chance(50) ? " LIKE " : " NOT LIKE ") + value() +
                       (chance(30) ? " ESCAPE " + value() : "");
            default:
                return call("glob", 2);
        }
    }

  private:
    std::mt19937 random_;
};

// Each call's value on the replaced connection against SQLite's own: its type, bytes and error.
void expectSameAnswers(sqlite3* replaced, sqlite3* built_in,
                       const std::vector<std::string>& calls) {
    int mismatches = 0;
    for (const std::string& call : calls) {
        const std::string sql = "SELECT " + call;
        const Outcome expected = runOne(built_in, sql);
        const Outcome answered = runOne(replaced, sql);
        if (answered == expected) {
            continue;
        }
        ADD_FAILURE() << call << "\n  replaced: " << answered.rc << " type " << answered.type << " "
                      << hex(answered.bytes) << "\n  SQLite's: " << expected.rc << " type "
                      << expected.type << " " << hex(expected.bytes);
        if (++mismatches == kMostMismatchesShown) {
            return;
        }
    }
}

TEST(SqliteFunctionsDifferentialTest, GeneratedCallsGiveWhatSqlitesOwnGive) {
    CallGenerator generator(kSeed);
    std::vector<std::string> calls;
    for (int n = 0; n < kPrintfCalls; ++n) {
        calls.push_back(generator.printfCall());
    }
    std::vector<std::string> other_calls;
    for (int n = 0; n < kOtherCalls * 9; ++n) {
        other_calls.push_back(generator.otherCall());
    }
    {
        SCOPED_TRACE("a small length limit");
        const Connection built_in = openMemoryOfLengthLimit(kLengthLimit);
        const ReplacedConnection replaced;
        expectSameAnswers(replaced.db.get(), built_in.get(), calls);
        expectSameAnswers(replaced.db.get(), built_in.get(), other_calls);
    }
    {
        SCOPED_TRACE("the length limit of users' connections");
        const Connection built_in = openMemoryOfLengthLimit(kUsersLengthLimit);
        const ReplacedConnection replaced(kUsersLengthLimit);
        expectSameAnswers(replaced.db.get(), built_in.get(), calls);
    }
}

// Calls found to differ once, each the smallest of its kind: fewer arguments than a long %c
// takes, a text that looks like something the call makes, empty blobs, a continuation byte as a
// long %c's character, and numbers as replace's text with nothing to replace.
const std::vector<std::string> kOnceDiffering = {
    "printf('%d%.17c')",
    "printf('%.1c%.17c')",
    "printf('%Q%.17c')",
    "printf('%.15s%.17c')",
    "printf('%*d%.*c', 3)",
    "printf('%s|%.17c', '1ac90314876d7e59', 'a')",
    "printf('%Q|%q|%w|%s|%.3Q', x'', zeroblob(0), x'', zeroblob(0), x'')",
    "printf('%-20.17c|%17.17c|%20.17c', CAST(x'a9' AS TEXT), CAST(x'a9' AS TEXT), "
    "CAST(x'a9' AS TEXT))",
    "typeof(replace(5, '', 'x'))",
    "typeof(replace(1.5, char(0), 'x'))",
    "replace(x'00ff', '', 'x')",
    "(SELECT count(*) FROM (SELECT 1 AS n UNION ALL SELECT 2) WHERE replace(n, '', '-') = n)",
};

// Outputs of every size, held where the daemon's printf holds them: empty, short, past what a
// call holds in its own frame, then taken on by SQLite's formatter (a field too wide to be
// bounded), with long runs before and after, and NUL bytes within.
const std::vector<std::string> kOutputsOfEverySize = {
    "printf('')",
    "printf('%n')",
    "printf('%s', '')",
    "printf('%.0s%n', 'a')",
    "printf(printf('%.*c', 5000, 'x') || '%d|%s', 7, 'end')",
    "printf(printf('%.*c', 5000, 'x') || '%d|%300d|%.*c|%s', 7, 8, 400, 'y', 'end')",
    "printf('%.*c|%s|%5000d|%.*c|%f', 700, 'a', 'b', 3, 300, '😀', 2.5)",
    "printf('%s%s%s', printf('%.*c', 3000, 'a'), printf('%.*c', 3000, 'b'), "
    "printf('%.*c', 3000, 'c'))",
    "printf('%.300c%c%.300c%d', char(0), char(0), 'z', 4)",
    "printf('%-250s|%250s|%.250q|%250.201f', 'l', 'r', 'it''s', 1.5)",
};

TEST(SqliteFunctionsDifferentialTest, PinnedCallsGiveWhatSqlitesOwnGive) {
    for (const int limit : {kLengthLimit, kUsersLengthLimit}) {
        const Connection built_in = openMemoryOfLengthLimit(limit);
        const ReplacedConnection replaced(limit);
        expectSameAnswers(replaced.db.get(), built_in.get(), kOnceDiffering);
        expectSameAnswers(replaced.db.get(), built_in.get(), kOutputsOfEverySize);
    }
}

// Threads at once, each on a connection of its own, give SQLite's own answer to the same calls
// every time.
TEST(SqliteFunctionsDifferentialTest, TheSameCallGivesOneAnswerOnEveryThread) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    std::vector<std::string> calls = kOnceDiffering;
    CallGenerator generator(kSeed + 1);
    for (int n = 0; n < 40; ++n) {
        calls.push_back(generator.printfCall());
    }
    // Half the threads on connections of each length limit.
    const int limits[] = {kLengthLimit, kUsersLengthLimit};
    std::vector<Outcome> expected[2];
    for (int l = 0; l < 2; ++l) {
        const Connection built_in = openMemoryOfLengthLimit(limits[l]);
        for (const std::string& call : calls) {
            expected[l].push_back(runOne(built_in.get(), "SELECT " + call));
        }
    }
    std::vector<int> differing(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const ReplacedConnection replaced(limits[t % 2]);
            for (int round = 0; round < kRounds; ++round) {
                for (std::size_t n = 0; n < calls.size(); ++n) {
                    if (!(runOne(replaced.db.get(), "SELECT " + calls[n]) == expected[t % 2][n])) {
                        ++differing[static_cast<std::size_t>(t)];
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(differing[static_cast<std::size_t>(t)], 0) << "thread " << t;
    }
}

}  // namespace
}  // namespace korvax::data
