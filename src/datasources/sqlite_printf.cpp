#include "datasources/sqlite_printf.h"

#include "common/memory_account.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace korvax::data {

namespace {

// The names SQLite gives its printf.
constexpr const char* kPrintfNames[] = {"printf", "format"};
// The connection SQLite's own printf runs on.
constexpr char kPrintfDatabase[] = ":memory:";

// The bytes the %c conversions of `format` write at least, given printf's arguments after the
// format, read as SQLite reads them: a conversion's flags, then its width (digits or `*`, which
// takes an argument) and precision (`.` with digits or `*`, the same), then its letter, each
// letter but %% and %n taking the next argument; an unknown letter ends the output there. A %c
// writes its precision's count of its character, padded with spaces to its width, so at least
// the larger of the two bytes, and one.
uint64_t repeatedCharacterBytes(const char* format, int count, sqlite3_value** args) {
    int used = 0;
    const auto next = [&]() -> int64_t {
        return used < count ? sqlite3_value_int64(args[used++]) : 0;
    };
    const auto skip = [&] { used = std::min(used + 1, count); };
    uint64_t bytes = 0;
    const char* at = format;
    while (*at != 0) {
        if (*at != '%') {
            ++at;
            continue;
        }
        char c = *++at;
        if (c == 0) {
            break;
        }
        int32_t width = 0;
        int32_t precision = -1;
        bool done = false;
        do {
            switch (c) {
                case '-':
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
            case 'c':
                bytes += static_cast<uint64_t>(std::max({width, precision, int32_t{1}}));
                skip();
                break;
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
                return bytes;
        }
        ++at;
    }
    return bytes;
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

// Binds printf's arguments as they came, without copying them: they live until the call ends.
bool bindArguments(sqlite3_stmt* statement, int count, sqlite3_value** args) {
    for (int n = 0; n < count; ++n) {
        sqlite3_value* arg = args[n];
        int rc = SQLITE_OK;
        switch (sqlite3_value_type(arg)) {
            case SQLITE_INTEGER:
                rc = sqlite3_bind_int64(statement, n + 1, sqlite3_value_int64(arg));
                break;
            case SQLITE_FLOAT:
                rc = sqlite3_bind_double(statement, n + 1, sqlite3_value_double(arg));
                break;
            case SQLITE_TEXT: {
                const unsigned char* text = sqlite3_value_text(arg);
                if (text == nullptr) {
                    return false;  // converting it wanted memory
                }
                rc = sqlite3_bind_text64(statement, n + 1, reinterpret_cast<const char*>(text),
                                         static_cast<sqlite3_uint64>(sqlite3_value_bytes(arg)),
                                         SQLITE_STATIC, SQLITE_UTF8);
                break;
            }
            case SQLITE_BLOB:
                rc = sqlite3_bind_blob64(statement, n + 1, sqlite3_value_blob(arg),
                                         static_cast<sqlite3_uint64>(sqlite3_value_bytes(arg)),
                                         SQLITE_STATIC);
                break;
            default:
                rc = sqlite3_bind_null(statement, n + 1);
                break;
        }
        if (rc != SQLITE_OK) {
            return false;
        }
    }
    return true;
}

// SQLite's printf of `args`, made on this thread's BuiltInPrintf, as the result of `context`.
void builtInPrintf(sqlite3_context* context, int count, sqlite3_value** args, int length_limit) {
    sqlite3_stmt* statement = tl_built_in_printf.statementFor(count);
    if (statement == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
    }
    sqlite3* db = tl_built_in_printf.db();
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, length_limit);
    if (!bindArguments(statement, count, args)) {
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
                sqlite3_result_text64(
                    context, reinterpret_cast<const char*>(text),
                    static_cast<sqlite3_uint64>(sqlite3_column_bytes(statement, 0)),
                    SQLITE_TRANSIENT, SQLITE_UTF8);
            }
        }
        sqlite3_reset(statement);
    } else {
        const int code = sqlite3_reset(statement);
        resultError(context, code != SQLITE_OK ? code : sqlite3_errcode(db), sqlite3_errmsg(db));
    }
    sqlite3_clear_bindings(statement);
}

void boundedPrintf(sqlite3_context* context, int count, sqlite3_value** args) {
    const int length_limit =
        sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1);
    uint64_t repeated = 0;
    if (count >= 1) {
        if (const unsigned char* format = sqlite3_value_text(args[0])) {
            repeated =
                repeatedCharacterBytes(reinterpret_cast<const char*>(format), count - 1, args + 1);
        }
    }
    if (repeated >= static_cast<uint64_t>(length_limit)) {
        sqlite3_result_null(context);  // SQLite's answer for a result past the length limit
        return;
    }
    if (!accountedRoomFor(static_cast<std::size_t>(repeated))) {
        sqlite3_result_error_nomem(context);
        return;
    }
    builtInPrintf(context, count, args, length_limit);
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
