#include "datasources/sqlite_printf.h"

#include "common/memory_account.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::data {

namespace {

// The names SQLite gives its printf.
constexpr const char* kPrintfNames[] = {"printf", "format"};
// The connection SQLite's own printf runs on.
constexpr char kPrintfDatabase[] = ":memory:";

// The length of the text put in place of a %c conversion SQLite is not left to make; such a
// conversion writes more bytes than that (its precision, larger), so the text SQLite makes with
// the stand-ins in place is never longer than the result.
constexpr std::size_t kStandInBytes = 16;
// The most bytes of one character a %c conversion writes, as SQLite takes it from its argument.
constexpr std::size_t kCharacterBytes = 4;

// A %c conversion whose precision repeats its character more than kStandInBytes times: made here,
// where a failed allocation ends it, and not one character at a time by SQLite.
struct RepeatedCharacter {
    std::size_t format_begin = 0;  // the conversion's first byte (its %) in the format
    std::size_t format_end = 0;    // and the byte after its letter
    int first_argument = 0;        // the arguments it takes, of those after the format
    int end_argument = 0;
    uint64_t width = 0;
    uint64_t precision = 0;
    bool left_justified = false;
    unsigned char character[kCharacterBytes] = {};
    std::size_t character_bytes = 1;

    // The bytes it writes: its character `precision` times, padded with spaces to `width`
    // characters on the side the justification leaves.
    uint64_t bytes() const {
        return precision * character_bytes + (width > precision ? width - precision : 0);
    }
};

// What the %c conversions of a format write: at least `least_bytes`, and those in `repeated`
// exactly so.
struct CharacterConversions {
    uint64_t least_bytes = 0;
    std::vector<RepeatedCharacter> repeated;
};

// The character a %c conversion writes, taken from `text` as SQLite takes it: its first byte and,
// when that starts a multi-byte character, the continuation bytes that follow, up to four bytes in
// all; a NUL byte for no argument or an empty text.
void takeCharacter(const unsigned char* text, RepeatedCharacter& conversion) {
    conversion.character_bytes = 1;
    if (text == nullptr) {
        conversion.character[0] = 0;
        return;
    }
    conversion.character[0] = text[0];
    if ((text[0] & 0xc0) == 0xc0) {
        while (conversion.character_bytes < kCharacterBytes &&
               (text[conversion.character_bytes] & 0xc0) == 0x80) {
            conversion.character[conversion.character_bytes] = text[conversion.character_bytes];
            ++conversion.character_bytes;
        }
    }
}

// The %c conversions of `format`, given printf's arguments after the format, read as SQLite reads
// them: a conversion's flags, then its width (digits or `*`, which takes an argument; a negative
// one left-justifies) and precision (`.` with digits or `*`, the same), then its letter, each
// letter but %% and %n taking the next argument; an unknown letter ends the output there. A %c
// writes its precision's count of its character, padded with spaces to its width, so at least
// the larger of the two bytes, and one. False when an argument's text could not be had (memory).
bool readCharacterConversions(const char* format, int count, sqlite3_value** args,
                              CharacterConversions& found) {
    int used = 0;
    const auto next = [&]() -> int64_t {
        return used < count ? sqlite3_value_int64(args[used++]) : 0;
    };
    const auto skip = [&] { used = std::min(used + 1, count); };
    const char* at = format;
    while (*at != 0) {
        if (*at != '%') {
            ++at;
            continue;
        }
        const char* const begin = at;
        const int first_argument = used;
        char c = *++at;
        if (c == 0) {
            break;
        }
        int32_t width = 0;
        int32_t precision = -1;
        bool left_justified = false;
        bool done = false;
        do {
            switch (c) {
                case '-':
                    left_justified = true;
                    break;
                case '+':
                case ' ':
                case '#':
                case '!':
                case '0':
                case ',':
                    break;
                case 'l':
                    c = *++at;
                    if (c == 'l') {
                        c = *++at;
                    }
                    done = true;
                    break;
                case '1':
                case '2':
                case '3':
                case '4':
                case '5':
                case '6':
                case '7':
                case '8':
                case '9': {
                    uint32_t digits = static_cast<uint32_t>(c - '0');
                    while ((c = *++at) >= '0' && c <= '9') {
                        digits = digits * 10 + static_cast<uint32_t>(c - '0');
                    }
                    width = static_cast<int32_t>(digits & 0x7fffffffU);
                    if (c != '.' && c != 'l') {
                        done = true;
                    } else {
                        --at;
                    }
                    break;
                }
                case '*': {
                    width = static_cast<int32_t>(next());
                    if (width < 0) {
                        left_justified = true;
                        width = width >= -INT32_MAX ? -width : 0;
                    }
                    if ((c = at[1]) != '.' && c != 'l') {
                        c = *++at;
                        done = true;
                    }
                    break;
                }
                case '.': {
                    c = *++at;
                    if (c == '*') {
                        precision = static_cast<int32_t>(next());
                        if (precision < 0) {
                            precision = precision >= -INT32_MAX ? -precision : -1;
                        }
                        c = *++at;
                    } else {
                        uint32_t digits = 0;
                        while (c >= '0' && c <= '9') {
                            digits = digits * 10 + static_cast<uint32_t>(c - '0');
                            c = *++at;
                        }
                        precision = static_cast<int32_t>(digits & 0x7fffffffU);
                    }
                    if (c == 'l') {
                        --at;
                    } else {
                        done = true;
                    }
                    break;
                }
                default:
                    done = true;
                    break;
            }
        } while (!done && (c = *++at) != 0);
        switch (c) {
            case '%':
            case 'n':
                break;
            case 'c': {
                found.least_bytes += static_cast<uint64_t>(std::max({width, precision, 1}));
                if (precision > static_cast<int32_t>(kStandInBytes)) {
                    RepeatedCharacter conversion;
                    conversion.format_begin = static_cast<std::size_t>(begin - format);
                    conversion.format_end = static_cast<std::size_t>(at + 1 - format);
                    conversion.first_argument = first_argument;
                    conversion.width = static_cast<uint64_t>(width);
                    conversion.precision = static_cast<uint64_t>(precision);
                    conversion.left_justified = left_justified;
                    const unsigned char* text = nullptr;
                    if (used < count) {
                        text = sqlite3_value_text(args[used]);
                        if (text == nullptr && sqlite3_value_type(args[used]) != SQLITE_NULL) {
                            return false;  // converting it wanted memory
                        }
                    }
                    takeCharacter(text, conversion);
                    skip();
                    conversion.end_argument = used;
                    found.repeated.push_back(conversion);
                } else {
                    skip();
                }
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
            case 'p':
            case 'r':
            case 'f':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 's':
            case 'z':
            case 'q':
            case 'Q':
            case 'w':
                skip();
                break;
            default:
                return true;
        }
        ++at;
    }
    return true;
}

// A connection of one thread's own on which SQLite's printf is what it was built as, with one
// statement calling it for each count of arguments asked so far. Nothing else runs on it. Kept
// beyond any request (ServiceMemory); what a call of printf allocates there is its request's.
class BuiltInPrintf {
  public:
    BuiltInPrintf() = default;
    ~BuiltInPrintf() {
        const ServiceMemory kept;
        for (sqlite3_stmt* statement : statements_) {
            sqlite3_finalize(statement);
        }
        sqlite3_close_v2(db_);
    }
    BuiltInPrintf(const BuiltInPrintf&) = delete;
    BuiltInPrintf& operator=(const BuiltInPrintf&) = delete;

    sqlite3* db() const { return db_; }

    // `select printf(?1, ..., ?count)`, ready; nullptr when it could not be made.
    sqlite3_stmt* statementFor(int count) {
        const ServiceMemory kept;
        if (db_ == nullptr && !open()) {
            return nullptr;
        }
        const auto index = static_cast<size_t>(count);
        if (index >= statements_.size()) {
            statements_.resize(index + 1, nullptr);
        }
        if (statements_[index] == nullptr) {
            std::string sql = "SELECT printf(";
            for (int n = 1; n <= count; ++n) {
                sql += (n > 1 ? ", ?" : "?") + std::to_string(n);
            }
            sql += ")";
            if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                                   &statements_[index], nullptr) != SQLITE_OK) {
                sqlite3_finalize(statements_[index]);
                statements_[index] = nullptr;
            }
        }
        return statements_[index];
    }

  private:
    bool open() {
        if (sqlite3_open_v2(kPrintfDatabase, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            return false;
        }
        sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
        // Kept by every thread that ran a printf: no lookaside memory held beside its statements.
        sqlite3_db_config(db_, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
        return true;
    }

    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;  // by argument count; this thread's alone
};

thread_local BuiltInPrintf tl_built_in_printf;

// Fails the call as SQLite's printf would have for `code`.
void resultError(sqlite3_context* context, int code, const char* message) {
    if (code == SQLITE_NOMEM) {
        sqlite3_result_error_nomem(context);
    } else if (code == SQLITE_TOOBIG) {
        sqlite3_result_error_toobig(context);
    } else {
        sqlite3_result_error(context, message, -1);
        sqlite3_result_error_code(context, code);
    }
}

// Binds `arg` as parameter `index` of `statement` as it came, without copying it: it lives until
// the call ends.
bool bindArgument(sqlite3_stmt* statement, int index, sqlite3_value* arg) {
    switch (sqlite3_value_type(arg)) {
        case SQLITE_INTEGER:
            return sqlite3_bind_int64(statement, index, sqlite3_value_int64(arg)) == SQLITE_OK;
        case SQLITE_FLOAT:
            return sqlite3_bind_double(statement, index, sqlite3_value_double(arg)) == SQLITE_OK;
        case SQLITE_TEXT: {
            const unsigned char* text = sqlite3_value_text(arg);
            if (text == nullptr) {
                return false;  // converting it wanted memory
            }
            return sqlite3_bind_text64(statement, index, reinterpret_cast<const char*>(text),
                                       static_cast<sqlite3_uint64>(sqlite3_value_bytes(arg)),
                                       SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
        }
        case SQLITE_BLOB:
            return sqlite3_bind_blob64(statement, index, sqlite3_value_blob(arg),
                                       static_cast<sqlite3_uint64>(sqlite3_value_bytes(arg)),
                                       SQLITE_STATIC) == SQLITE_OK;
        default:
            return sqlite3_bind_null(statement, index) == SQLITE_OK;
    }
}

bool bindText(sqlite3_stmt* statement, int index, std::string_view text) {
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC,
                               SQLITE_UTF8) == SQLITE_OK;
}

// SQLite's printf of `count` arguments, bound by `bind(statement)`, made on this thread's
// BuiltInPrintf; `take(text, bytes)` makes the result of `context` from the text made, unless it
// is NULL or failed.
template <typename Bind, typename Take>
void builtInPrintf(sqlite3_context* context, int count, int length_limit, const Bind& bind,
                   const Take& take) {
    sqlite3_stmt* statement = tl_built_in_printf.statementFor(count);
    if (statement == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
    }
    sqlite3* db = tl_built_in_printf.db();
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, length_limit);
    if (!bind(statement)) {
        sqlite3_clear_bindings(statement);
        sqlite3_result_error_nomem(context);
        return;
    }
    if (sqlite3_step(statement) == SQLITE_ROW) {
        if (sqlite3_column_type(statement, 0) == SQLITE_NULL) {
            sqlite3_result_null(context);
        } else {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            if (text == nullptr) {
                sqlite3_result_error_nomem(context);
            } else {
                take(
                    std::string_view(reinterpret_cast<const char*>(text),
                                     static_cast<std::size_t>(sqlite3_column_bytes(statement, 0))));
            }
        }
        sqlite3_reset(statement);
    } else {
        const int code = sqlite3_reset(statement);
        resultError(context, code != SQLITE_OK ? code : sqlite3_errcode(db), sqlite3_errmsg(db));
    }
    sqlite3_clear_bindings(statement);
}

// The text put in place of a repeated %c conversion for SQLite, this thread's own: random, so
// that no text of a request can be taken for it (it never shows in a result).
std::string_view standIn() {
    thread_local const std::string text = [] {
        const ServiceMemory kept;
        static constexpr char kHex[] = "0123456789abcdef";
        std::random_device device;
        std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device());
        std::string made(kStandInBytes, '0');
        for (char& digit : made) {
            digit = kHex[generator() % 16];
        }
        return made;
    }();
    return text;
}

// Writes `conversion`'s bytes at `out`: a copy of its character doubled until its count is
// reached, so a long run is a few copies, not a step per character.
char* writeRepeated(const RepeatedCharacter& conversion, char* out) {
    const uint64_t padding =
        conversion.width > conversion.precision ? conversion.width - conversion.precision : 0;
    if (!conversion.left_justified) {
        std::memset(out, ' ', padding);
        out += padding;
    }
    const std::size_t run = conversion.precision * conversion.character_bytes;
    std::memcpy(out, conversion.character, conversion.character_bytes);
    for (std::size_t done = conversion.character_bytes; done < run;) {
        const std::size_t copy = std::min(done, run - done);
        std::memcpy(out + done, out, copy);
        done += copy;
    }
    out += run;
    if (conversion.left_justified) {
        std::memset(out, ' ', padding);
        out += padding;
    }
    return out;
}

// The result of `context`: `marked`, the text SQLite made with the stand-in in place of each of
// `repeated`, with each stand-in found replaced by that conversion's bytes (an output SQLite
// ended early holds fewer), or NULL when that reaches `length_limit`, as SQLite's own would.
void replaceStandIns(sqlite3_context* context, std::string_view marked,
                     const std::vector<RepeatedCharacter>& repeated, int length_limit) {
    const std::string_view stand_in = standIn();
    uint64_t total = marked.size();
    std::size_t found = 0;
    for (std::size_t at = marked.find(stand_in);
         at != std::string_view::npos && found < repeated.size();
         at = marked.find(stand_in, at + stand_in.size())) {
        total = total - stand_in.size() + repeated[found].bytes();
        ++found;
    }
    if (total >= static_cast<uint64_t>(length_limit)) {
        sqlite3_result_null(context);
        return;
    }
    auto* text = static_cast<char*>(sqlite3_malloc64(total + 1));
    if (text == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
    }
    char* out = text;
    std::size_t from = 0;
    for (std::size_t n = 0; n < found; ++n) {
        const std::size_t at = marked.find(stand_in, from);
        std::memcpy(out, marked.data() + from, at - from);
        out = writeRepeated(repeated[n], out + (at - from));
        from = at + stand_in.size();
    }
    std::memcpy(out, marked.data() + from, marked.size() - from);
    text[total] = 0;
    // Told as a terminated text where it is one (no NUL within), SQLite takes it as it is;
    // given by its length it would copy it to add the terminator when it is read.
    const bool terminated = std::memchr(text, 0, total) == nullptr;
    // (total is below the length limit, an int.)
    sqlite3_result_text(context, text, terminated ? -1 : static_cast<int>(total), sqlite3_free);
}

// printf with each of `repeated` (of `format`, of the call's `count` arguments `args`) made here:
// SQLite formats the rest with a stand-in text in place of each, whose arguments are left out.
void printfWithRepeats(sqlite3_context* context, int count, sqlite3_value** args,
                       std::string_view format, const std::vector<RepeatedCharacter>& repeated,
                       int length_limit) {
    std::string rewritten;
    std::size_t from = 0;
    int removed = 0;
    for (const RepeatedCharacter& conversion : repeated) {
        rewritten.append(format.substr(from, conversion.format_begin - from));
        rewritten.append("%s");
        from = conversion.format_end;
        removed += conversion.end_argument - conversion.first_argument;
    }
    rewritten.append(format.substr(from));
    const int rewritten_count = count - removed + static_cast<int>(repeated.size());
    const auto bind = [&](sqlite3_stmt* statement) {
        if (!bindText(statement, 1, rewritten)) {
            return false;
        }
        int parameter = 2;
        int argument = 0;  // of those after the format
        for (const RepeatedCharacter& conversion : repeated) {
            for (; argument < conversion.first_argument; ++argument) {
                if (!bindArgument(statement, parameter++, args[1 + argument])) {
                    return false;
                }
            }
            if (!bindText(statement, parameter++, standIn())) {
                return false;
            }
            argument = conversion.end_argument;
        }
        for (; argument < count - 1; ++argument) {
            if (!bindArgument(statement, parameter++, args[1 + argument])) {
                return false;
            }
        }
        return true;
    };
    builtInPrintf(context, rewritten_count, length_limit, bind, [&](std::string_view marked) {
        replaceStandIns(context, marked, repeated, length_limit);
    });
}

void boundedPrintf(sqlite3_context* context, int count, sqlite3_value** args) {
    const int length_limit =
        sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1);
    try {
        CharacterConversions conversions;
        const char* format = nullptr;
        if (count >= 1) {
            format = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
            if (format != nullptr &&
                !readCharacterConversions(format, count - 1, args + 1, conversions)) {
                sqlite3_result_error_nomem(context);
                return;
            }
        }
        if (conversions.least_bytes >= static_cast<uint64_t>(length_limit)) {
            sqlite3_result_null(context);  // SQLite's answer for a result past the length limit
            return;
        }
        if (!accountedRoomFor(static_cast<std::size_t>(conversions.least_bytes))) {
            sqlite3_result_error_nomem(context);
            return;
        }
        if (!conversions.repeated.empty()) {
            printfWithRepeats(context, count, args, format, conversions.repeated, length_limit);
            return;
        }
        builtInPrintf(
            context, count, length_limit,
            [&](sqlite3_stmt* statement) {
                for (int n = 0; n < count; ++n) {
                    if (!bindArgument(statement, n + 1, args[n])) {
                        return false;
                    }
                }
                return true;
            },
            [&](std::string_view text) {
                sqlite3_result_text64(context, text.data(), text.size(), SQLITE_TRANSIENT,
                                      SQLITE_UTF8);
            });
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);  // SQLite's frames are not to be unwound
    }
}

}  // namespace

bool replaceSqlitePrintf(sqlite3* db) {
    for (const char* name : kPrintfNames) {
        if (sqlite3_create_function_v2(
                db, name, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                &boundedPrintf, nullptr, nullptr, nullptr) != SQLITE_OK) {
            return false;
        }
    }
    return true;
}

}  // namespace korvax::data
