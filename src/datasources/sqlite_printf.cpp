#include "datasources/sqlite_printf.h"

#include "common/memory_account.h"

#include <sqlite3.h>
#include <string.h>  // strnlen

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace korvax::data {

namespace {

// The names SQLite gives its printf.
constexpr const char* kPrintfNames[] = {"printf", "format"};

// The most bytes of one character a %c conversion writes, as SQLite takes it from its argument.
constexpr std::size_t kCharacterBytes = 4;
// The most bytes a %c conversion writes straight into the text formatted so far; a longer one is
// kept aside and made once, in the result.
constexpr uint64_t kLongestInlineCharacters = 256;
// A conversion rebuilt for SQLite's formatter: % with at most seven flags, *, .*, ll and its
// letter.
constexpr std::size_t kConversionBytes = 16;
// Conversions SQLite's formatter writes straight into the output held here: those that need no
// memory of their own, so that nothing can fail unseen (a failure there would only cut the output
// short). Their width and a %s text are at most kBoundedField bytes; a number is made in a buffer
// of SQLite's of 70 bytes, and past it in memory allocated for it: an integer's precision (or a
// zero-padded width) is at most kBoundedDigits; a real's width and precision at most
// kBoundedRealField and its magnitude below kBoundedReal, so its digits, separators, sign and
// exponent fit; a %q, %Q or %w text (each quote doubled, two quotes and a terminator added) at
// most kBoundedQuoted bytes, or kBoundedUnquoted where it holds no quote. Such a conversion
// writes less than kConversionRoom bytes.
constexpr int kBoundedField = 200;
constexpr int kBoundedDigits = 30;
constexpr int kBoundedRealField = 12;
constexpr double kBoundedReal = 1e15;
constexpr std::size_t kBoundedQuoted = 32;
constexpr std::size_t kBoundedUnquoted = 64;
constexpr std::size_t kConversionRoom = 2048;
// The output held in the call's own frame before it takes memory of SQLite's allocator.
constexpr std::size_t kInlineOutputBytes = 4096;

// printf's arguments after the format, taken in turn as SQLite takes them: a missing one is 0,
// 0.0 or no text.
class PrintfArguments {
  public:
    PrintfArguments(int count, sqlite3_value** values) : count_(count), values_(values) {}

    int64_t nextInteger() { return used_ < count_ ? sqlite3_value_int64(values_[used_++]) : 0; }
    double nextReal() { return used_ < count_ ? sqlite3_value_double(values_[used_++]) : 0.0; }
    // nullptr for no argument or NULL; `failed` set where a value's text could not be had.
    const char* nextText(bool& failed) {
        if (used_ >= count_) {
            return nullptr;
        }
        sqlite3_value* value = values_[used_++];
        const unsigned char* text = sqlite3_value_text(value);
        if (text == nullptr && sqlite3_value_type(value) != SQLITE_NULL) {
            failed = true;
        }
        return reinterpret_cast<const char*>(text);
    }

  private:
    int count_;
    sqlite3_value** values_;
    int used_ = 0;
};

// What a %c conversion writes: `lead` spaces, `repeats` copies of its character, `middle`
// spaces, the character once more, `trail` spaces.
struct CharacterRun {
    uint64_t lead = 0;
    uint64_t repeats = 0;
    uint64_t middle = 0;
    uint64_t trail = 0;
    unsigned char character[kCharacterBytes] = {};
    std::size_t character_bytes = 1;

    uint64_t bytes() const { return lead + (repeats + 1) * character_bytes + middle + trail; }

    // Writes the run at `out` (bytes() of room): the repeats a copy of the character doubled
    // until their count is reached, so a long run is a few copies, not a step per character.
    void writeTo(char* out) const {
        std::memset(out, ' ', lead);
        out += lead;
        const uint64_t run = repeats * character_bytes;
        if (run > 0) {
            std::memcpy(out, character, character_bytes);
            for (uint64_t done = character_bytes; done < run;) {
                const uint64_t copy = std::min(done, run - done);
                std::memcpy(out + done, out, copy);
                done += copy;
            }
            out += run;
        }
        std::memset(out, ' ', middle);
        out += middle;
        std::memcpy(out, character, character_bytes);
        std::memset(out + character_bytes, ' ', trail);
    }
};

// The %c conversion of `text` (nullptr: no argument or NULL) with `width`, `precision` (-1 for
// none) and justification, laid out as SQLite lays it out: the character is the first byte of
// the text and, when that starts a multi-byte character, the continuation bytes after it (up to
// four bytes); a NUL byte for no text. A precision writes the character that many times, the
// repeats before the last taken from the width, a right-justified rest of more than one first;
// what is left of the width then pads the last copy, counted in bytes but for each
// continuation byte of the character.
CharacterRun characterRun(const char* text, int width, int precision, bool left_justified) {
    CharacterRun run;
    if (text != nullptr) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text);
        run.character[0] = bytes[0];
        if ((bytes[0] & 0xc0) == 0xc0) {
            while (run.character_bytes < kCharacterBytes &&
                   (bytes[run.character_bytes] & 0xc0) == 0x80) {
                run.character[run.character_bytes] = bytes[run.character_bytes];
                ++run.character_bytes;
            }
        }
    }
    int64_t room = width;
    if (precision > 1) {
        room -= precision - 1;
        if (room > 1 && !left_justified) {
            run.lead = static_cast<uint64_t>(room - 1);
            room = 0;
        }
        run.repeats = static_cast<uint64_t>(precision - 1);
    }
    if (room > 0) {
        for (std::size_t at = 0; at < run.character_bytes; ++at) {
            room += (run.character[at] & 0xc0) == 0x80 ? 1 : 0;
        }
    }
    room -= static_cast<int64_t>(run.character_bytes);
    if (room > 0) {
        (left_justified ? run.trail : run.middle) = static_cast<uint64_t>(room);
    }
    return run;
}

// A long %c run kept aside: made at `at` of the text formatted without it.
struct KeptRun {
    uint64_t at = 0;
    CharacterRun run;
};

// What SQLite's printf would answer, made from a format and arguments: every conversion but %c
// is formatted by SQLite's own formatter, one at a time, with the argument values SQLite's printf
// would take, in the text SQLite's printf would accumulate them in (so the same length limit and
// the same failures meet it); %c, whose characters SQLite's formatter takes only as code points,
// is made here.
class Printf {
  public:
    Printf(sqlite3_context* context, int count, sqlite3_value** args)
        : context_(context),
          arguments_(count, args),
          limit_(static_cast<uint64_t>(
              sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1))) {}
    ~Printf() {
        if (data_ != inline_) {
            sqlite3_free(data_);
        }
        sqlite3_free(sqlite3_str_finish(text_));
    }
    Printf(const Printf&) = delete;
    Printf& operator=(const Printf&) = delete;

    // Formats `format` and sets the call's result.
    void run(const char* format) {
        format_(format);
        finish();
    }

  private:
    enum class Stop { kNone, kTooBig, kNoMemory };

    // SQLite's format loop: literal text as it is, a lone % at the end as itself, each
    // conversion's flags, width and precision (digits or `*`, which takes an argument) read as
    // SQLite reads them; an unknown conversion ends the output.
    void format_(const char* fmt) {
        for (char c; (c = *fmt) != 0 && stop_ == Stop::kNone; ++fmt) {
            if (c != '%') {
                const char* literal = fmt;
                while (*fmt != 0 && *fmt != '%') {
                    ++fmt;
                }
                append(literal, static_cast<std::size_t>(fmt - literal));
                if (*fmt == 0) {
                    break;
                }
            }
            if ((c = *++fmt) == 0) {
                append("%", 1);
                break;
            }
            Conversion conversion;
            bool done = false;
            do {
                switch (c) {
                    case '-':
                        conversion.left_justified = true;
                        break;
                    case '+':
                    case ' ':
                        conversion.prefix = c;
                        break;
                    case '#':
                        conversion.alternate_form = true;
                        break;
                    case '!':
                        conversion.alternate_form2 = true;
                        break;
                    case '0':
                        conversion.zero_pad = true;
                        break;
                    case ',':
                        conversion.thousands = true;
                        break;
                    case 'l':
                        c = *++fmt;
                        if (c == 'l') {
                            c = *++fmt;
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
                        auto digits = static_cast<unsigned>(c - '0');
                        while ((c = *++fmt) >= '0' && c <= '9') {
                            digits = digits * 10 + static_cast<unsigned>(c - '0');
                        }
                        conversion.width = static_cast<int>(digits & 0x7fffffffU);
                        if (c != '.' && c != 'l') {
                            done = true;
                        } else {
                            --fmt;
                        }
                        break;
                    }
                    case '*': {
                        conversion.width = static_cast<int>(arguments_.nextInteger());
                        if (conversion.width < 0) {
                            conversion.left_justified = true;
                            conversion.width = conversion.width >= -INT_MAX ? -conversion.width : 0;
                        }
                        if ((c = fmt[1]) != '.' && c != 'l') {
                            c = *++fmt;
                            done = true;
                        }
                        break;
                    }
                    case '.': {
                        c = *++fmt;
                        if (c == '*') {
                            conversion.precision = static_cast<int>(arguments_.nextInteger());
                            if (conversion.precision < 0) {
                                conversion.precision =
                                    conversion.precision >= -INT_MAX ? -conversion.precision : -1;
                            }
                            c = *++fmt;
                        } else {
                            unsigned digits = 0;
                            while (c >= '0' && c <= '9') {
                                digits = digits * 10 + static_cast<unsigned>(c - '0');
                                c = *++fmt;
                            }
                            conversion.precision = static_cast<int>(digits & 0x7fffffffU);
                        }
                        if (c == 'l') {
                            --fmt;
                        } else {
                            done = true;
                        }
                        break;
                    }
                    default:
                        done = true;
                        break;
                }
            } while (!done && (c = *++fmt) != 0);
            if (!convert(c, conversion)) {
                return;
            }
        }
    }

    struct Conversion {
        bool left_justified = false;
        char prefix = 0;
        bool alternate_form = false;
        bool alternate_form2 = false;
        bool zero_pad = false;
        bool thousands = false;
        int width = 0;
        int precision = -1;
    };

    // Writes the conversion of letter `c`; false where the output ends (an unknown letter).
    bool convert(char c, const Conversion& conversion) {
        switch (c) {
            case 'd':
            case 'i':
            case 'r':
                return appendFormatted(c, conversion, "ll",
                                       static_cast<long long>(arguments_.nextInteger()));
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                return appendFormatted(c, conversion, "ll",
                                       static_cast<unsigned long long>(arguments_.nextInteger()));
            case 'p':
                return appendFormatted(c, conversion, "",
                                       static_cast<unsigned long long>(arguments_.nextInteger()));
            case 'f':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
                return appendFormatted(c, conversion, "", arguments_.nextReal());
            case 's':
            case 'z':
            case 'q':
            case 'Q':
            case 'w': {
                bool failed = false;
                const char* text = arguments_.nextText(failed);
                if (failed) {
                    stop_ = Stop::kNoMemory;
                    return false;
                }
                // SQLite's printf takes %z of an argument as %s.
                return appendFormatted(c == 'z' ? 's' : c, conversion, "", text);
            }
            case '%':
                return appendFormatted(c, conversion, "", 0);
            case 'n':
                // Takes no argument and writes nothing, but as SQLite appends its empty output
                // (its text is then empty, not NULL).
                append("", 0);
                return stop_ == Stop::kNone;
            case 'c': {
                bool failed = false;
                const char* text = arguments_.nextText(failed);
                if (failed) {
                    stop_ = Stop::kNoMemory;
                    return false;
                }
                appendRun(characterRun(text, conversion.width, conversion.precision,
                                       conversion.left_justified));
                return true;
            }
            default:
                return false;
        }
    }

    // Formats one conversion of letter `c` by SQLite's formatter, its width and precision given
    // as arguments (`*`), its value `value` with the length `size` asks for.
    template <typename Value>
    bool appendFormatted(char c, const Conversion& conversion, const char* size, Value value) {
        char spec[kConversionBytes];
        std::size_t n = 0;
        spec[n++] = '%';
        if (conversion.left_justified) {
            spec[n++] = '-';
        }
        if (conversion.prefix != 0) {
            spec[n++] = conversion.prefix;
        }
        if (conversion.alternate_form) {
            spec[n++] = '#';
        }
        if (conversion.alternate_form2) {
            spec[n++] = '!';
        }
        if (conversion.zero_pad) {
            spec[n++] = '0';
        }
        if (conversion.thousands) {
            spec[n++] = ',';
        }
        spec[n++] = '*';
        if (conversion.precision >= 0) {
            spec[n++] = '.';
            spec[n++] = '*';
        }
        for (; *size != 0; ++size) {
            spec[n++] = *size;
        }
        spec[n++] = c;
        spec[n] = 0;
        if (text_ == nullptr && bounded(c, conversion, value)) {
            // Straight into the output held here: no conversion of these writes past its room.
            if (!reserve(kConversionRoom)) {
                return false;
            }
            char* at = data_ + size_;
            const int room = static_cast<int>(capacity_ - size_);
            if (conversion.precision >= 0) {
                sqlite3_snprintf(room, at, spec, conversion.width, conversion.precision, value);
            } else {
                sqlite3_snprintf(room, at, spec, conversion.width, value);
            }
            size_ += std::strlen(at);
            written_ = true;
            return checkLength();
        }
        if (!useSqliteText()) {
            return false;
        }
        if (conversion.precision >= 0) {
            sqlite3_str_appendf(text_, spec, conversion.width, conversion.precision, value);
        } else {
            sqlite3_str_appendf(text_, spec, conversion.width, value);
        }
        return checkLength();
    }

    // Whether a conversion of letter `c` and value `value` is written here (see kBoundedField),
    // on a connection whose length limit no such conversion can reach.
    template <typename Value>
    bool bounded(char c, const Conversion& conversion, Value value) const {
        if (limit_ <= kInlineOutputBytes || conversion.width > kBoundedField ||
            conversion.precision > kBoundedField) {
            return false;
        }
        if constexpr (std::is_same_v<Value, const char*>) {
            if (value == nullptr) {
                return true;
            }
            if (c == 's') {
                return strnlen(value, kBoundedField + 1) <= static_cast<std::size_t>(kBoundedField);
            }
            const std::size_t bytes = strnlen(value, kBoundedUnquoted + 1);
            return bytes <= kBoundedQuoted ||
                   (bytes <= kBoundedUnquoted &&
                    std::memchr(value, c == 'w' ? '"' : '\'', bytes) == nullptr);
        } else if constexpr (std::is_same_v<Value, double>) {
            return conversion.width <= kBoundedRealField &&
                   conversion.precision <= kBoundedRealField && std::fabs(value) < kBoundedReal;
        } else if constexpr (std::is_same_v<Value, int>) {
            return true;  // %%
        } else {
            return conversion.precision <= kBoundedDigits &&
                   (!conversion.zero_pad || conversion.width <= kBoundedDigits);
        }
    }

    // Room for `bytes` more of output held here, in SQLite's allocator once past the frame's.
    bool reserve(std::size_t bytes) {
        if (capacity_ - size_ >= bytes) {
            return true;
        }
        const std::size_t wanted = std::max(size_ + bytes, 2 * capacity_);
        char* grown = nullptr;
        if (data_ == inline_) {
            grown = static_cast<char*>(sqlite3_malloc64(wanted + 1));
            if (grown != nullptr) {
                std::memcpy(grown, data_, size_);
            }
        } else {
            grown = static_cast<char*>(sqlite3_realloc64(data_, wanted + 1));
        }
        if (grown == nullptr) {
            stop_ = Stop::kNoMemory;
            return false;
        }
        data_ = grown;
        capacity_ = wanted;  // (and a byte for the terminator)
        return true;
    }

    // From a conversion on that SQLite's formatter writes into a text of its own, as SQLite's
    // printf accumulates it (the same length limit and failures meet it): what is held here
    // moves there.
    bool useSqliteText() {
        if (text_ != nullptr) {
            return true;
        }
        text_ = sqlite3_str_new(sqlite3_context_db_handle(context_));
        if (written_) {
            sqlite3_str_append(text_, data_, static_cast<int>(size_));
        }
        if (data_ != inline_) {
            sqlite3_free(data_);
        }
        data_ = inline_;
        size_ = 0;
        capacity_ = 0;
        return checkLength();
    }

    void append(const char* bytes, std::size_t count) {
        if (text_ != nullptr) {
            sqlite3_str_append(text_, bytes, static_cast<int>(count));
        } else if (size_ + count + kept_bytes_ >= limit_) {
            stop_ = Stop::kTooBig;
        } else if (reserve(count)) {
            std::memcpy(data_ + size_, bytes, count);
            size_ += count;
            written_ = true;
        }
        checkLength();
    }

    // The output so far but the kept runs.
    uint64_t formattedBytes() const {
        return text_ != nullptr ? static_cast<uint64_t>(sqlite3_str_length(text_)) : size_;
    }

    // A %c run: written into the output when short, else kept aside for the result, charged to
    // the request's share before it is made (refused there as the account refuses).
    void appendRun(const CharacterRun& run) {
        const uint64_t bytes = run.bytes();
        if (bytes <= kLongestInlineCharacters) {
            char made[kLongestInlineCharacters];
            run.writeTo(made);
            append(made, bytes);
            return;
        }
        kept_bytes_ += bytes;
        kept_.push_back({formattedBytes(), run});
        if (!checkLength()) {
            return;
        }
        if (!accountedRoomFor(static_cast<std::size_t>(kept_bytes_))) {
            stop_ = Stop::kNoMemory;
        }
    }

    // Whether the output so far is within the length limit; at or past it the output stops, as
    // SQLite's does, its answer NULL.
    bool checkLength() {
        if (stop_ != Stop::kNone) {
            return false;
        }
        const int error = text_ != nullptr ? sqlite3_str_errcode(text_) : SQLITE_OK;
        if (error == SQLITE_NOMEM) {
            stop_ = Stop::kNoMemory;
        } else if (error != SQLITE_OK || formattedBytes() + kept_bytes_ >= limit_) {
            stop_ = Stop::kTooBig;
        }
        return stop_ == Stop::kNone;
    }

    void finish() {
        if (stop_ == Stop::kNoMemory) {
            sqlite3_result_error_nomem(context_);
            return;
        }
        if (stop_ == Stop::kTooBig) {
            sqlite3_result_null(context_);  // SQLite's answer for a result past the length limit
            return;
        }
        const uint64_t formatted = formattedBytes();
        if (!kept_.empty()) {
            finishWithKeptRuns(formatted);
        } else if (text_ != nullptr) {
            char* made = sqlite3_str_finish(text_);
            text_ = nullptr;
            if (made == nullptr) {
                sqlite3_result_null(context_);  // nothing was written, as SQLite answers
                return;
            }
            resultText(made, formatted);
        } else if (!written_) {
            sqlite3_result_null(context_);  // nothing was written, as SQLite answers
        } else if (data_ == inline_) {
            data_[size_] = 0;
            const bool terminated = std::memchr(data_, 0, size_) == nullptr;
            sqlite3_result_text(context_, data_, terminated ? -1 : static_cast<int>(size_),
                                SQLITE_TRANSIENT);
        } else {
            data_[size_] = 0;
            char* made = data_;
            data_ = inline_;
            resultText(made, size_);
        }
    }

    // The result: the output with each kept run made in its place, in one allocation.
    void finishWithKeptRuns(uint64_t formatted) {
        const uint64_t total = formatted + kept_bytes_;
        auto* made = static_cast<char*>(sqlite3_malloc64(total + 1));
        if (made == nullptr) {
            sqlite3_result_error_nomem(context_);
            return;
        }
        const char* from = text_ != nullptr ? sqlite3_str_value(text_) : data_;
        char* out = made;
        uint64_t copied = 0;
        for (const KeptRun& kept : kept_) {
            if (kept.at > copied) {
                std::memcpy(out, from + copied, kept.at - copied);
                out += kept.at - copied;
                copied = kept.at;
            }
            kept.run.writeTo(out);
            out += kept.run.bytes();
        }
        if (formatted > copied) {
            std::memcpy(out, from + copied, formatted - copied);
        }
        made[total] = 0;
        resultText(made, total);
    }

    // The call's result: `text`, `bytes` long and terminated, freed with it.
    void resultText(char* text, uint64_t bytes) {
        // Told as a terminated text where it is one (no NUL within), SQLite takes it as it is;
        // given by its length it would copy it to add the terminator when it is read.
        const bool terminated = std::memchr(text, 0, bytes) == nullptr;
        // (bytes is below the length limit, an int.)
        sqlite3_result_text(context_, text, terminated ? -1 : static_cast<int>(bytes),
                            sqlite3_free);
    }

    sqlite3_context* context_;
    PrintfArguments arguments_;
    uint64_t limit_;
    // The output but the kept runs: held here (data_, in inline_ or SQLite's allocator, with a
    // byte past capacity_ for the terminator) until a conversion is not bounded(), then in text_.
    char inline_[kInlineOutputBytes];
    char* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = kInlineOutputBytes - 1;
    bool written_ = false;         // whether anything was appended, if only nothing
    sqlite3_str* text_ = nullptr;  // once a conversion was not bounded()
    std::vector<KeptRun> kept_;    // in the order of the output
    uint64_t kept_bytes_ = 0;
    Stop stop_ = Stop::kNone;
};

void boundedPrintf(sqlite3_context* context, int count, sqlite3_value** args) {
    if (count < 1) {
        return;
    }
    const auto* format = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    if (format == nullptr) {
        if (sqlite3_value_type(args[0]) != SQLITE_NULL) {
            sqlite3_result_error_nomem(context);
        }
        return;
    }
    if (!accountedRoomFor(0)) {
        sqlite3_result_error_nomem(context);  // the request's libraries are stopped
        return;
    }
    try {
        Printf formatter(context, count - 1, args + 1);
        formatter.run(format);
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
