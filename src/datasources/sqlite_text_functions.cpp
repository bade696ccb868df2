#include "datasources/sqlite_text_functions.h"

#include <sqlite3.h>
#include <string.h>  // memmem

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <unordered_map>
#include <vector>

#include "common/memory_account.h"

namespace korvax::data {

namespace {

// Which ends trim, ltrim and rtrim take characters from (their user data).
constexpr int kTrimLeft = 1;
constexpr int kTrimRight = 2;

// How many characters of a long argument are looked up between two checks of whether the
// request is to stop: a lookup takes some tens of nanoseconds, so a stopped call ends within
// milliseconds.
constexpr uint32_t kLookupsBetweenStopChecks = 64 * 1024;

// Counts the lookups of one call and tells, every kLookupsBetweenStopChecks, whether its request
// is to stop (its libraries are: see accountedRoomFor), after which the call fails for want of
// memory, as any allocation of the request would.
class StopChecks {
  public:
    bool stopped() {
        if (++lookups_ % kLookupsBetweenStopChecks != 0) {
            return false;
        }
        return !accountedRoomFor(0);
    }

  private:
    uint32_t lookups_ = 0;
};

// Thrown (and answered as a failed allocation) where a call stops.
struct CallStopped {};

// The first window of text searched for an occurrence, doubled while none is found in it (and
// never less than twice the pattern).
constexpr std::size_t kFirstSearchWindow = 256;

// Where `pattern` first occurs in `text` at or after `from`, or SIZE_MAX. Searched in windows
// that double from a small one, so that finding an occurrence reads about as far as it lies
// (memmem reads what it is given, and a checker of its reads may read all of it too).
std::size_t findFrom(const unsigned char* text, std::size_t bytes, std::size_t from,
                     const unsigned char* pattern, std::size_t pattern_bytes) {
    if (from + pattern_bytes > bytes) {
        return SIZE_MAX;
    }
    if (pattern_bytes == 1) {
        // memchr stops where it finds, under a checker of reads too.
        const void* at = std::memchr(text + from, pattern[0], bytes - from);
        return at == nullptr
                   ? SIZE_MAX
                   : static_cast<std::size_t>(static_cast<const unsigned char*>(at) - text);
    }
    std::size_t window = std::max(kFirstSearchWindow, 2 * pattern_bytes);
    while (from + pattern_bytes <= bytes) {
        const std::size_t searched = std::min(window, bytes - from);
        const void* at = memmem(text + from, searched, pattern, pattern_bytes);
        if (at != nullptr) {
            return static_cast<std::size_t>(static_cast<const unsigned char*>(at) - text);
        }
        if (searched == bytes - from) {
            break;
        }
        from += searched - pattern_bytes + 1;  // an occurrence may straddle the window's end
        window *= 2;
    }
    return SIZE_MAX;
}

bool isContinuation(unsigned char byte) {
    return (byte & 0xc0) == 0x80;
}

// An argument's text as SQLite converts it for these functions; nullptr for NULL, and for a value
// that could not be converted (memory), the call's result then set to that failure.
const unsigned char* textOf(sqlite3_context* context, sqlite3_value* value) {
    const unsigned char* text = sqlite3_value_text(value);
    if (text == nullptr && sqlite3_value_type(value) != SQLITE_NULL) {
        sqlite3_result_error_nomem(context);
    }
    return text;
}

// Copies of arguments made for the call (SQLite's instr converts copies when one argument is a
// blob and the other is not), freed with it.
class ValueCopies {
  public:
    ValueCopies() = default;
    ~ValueCopies() {
        for (sqlite3_value* copy : copies_) {
            sqlite3_value_free(copy);
        }
    }
    ValueCopies(const ValueCopies&) = delete;
    ValueCopies& operator=(const ValueCopies&) = delete;

    sqlite3_value* copy(int at, sqlite3_value* value) {
        copies_[at] = sqlite3_value_dup(value);
        return copies_[at];
    }

  private:
    sqlite3_value* copies_[2] = {nullptr, nullptr};
};

// ---- instr ----------------------------------------------------------------------------------

// Where SQLite's instr finds `needle` in `haystack`: 1 and up, 0 for nowhere. A blob is searched
// byte by byte. A text is searched at its first byte and at each byte that starts a character
// (not a continuation byte), the count of those before the match giving the answer: so a needle
// that starts with a continuation byte can match only at the first byte, and the first match
// memmem finds of any other needle starts a character.
int instrPosition(const unsigned char* haystack, int haystack_bytes, const unsigned char* needle,
                  int needle_bytes, bool text) {
    if (needle_bytes > haystack_bytes) {
        return 0;
    }
    if (text && isContinuation(needle[0])) {
        return std::memcmp(haystack, needle, static_cast<std::size_t>(needle_bytes)) == 0 ? 1 : 0;
    }
    const std::size_t found = findFrom(haystack, static_cast<std::size_t>(haystack_bytes), 0,
                                       needle, static_cast<std::size_t>(needle_bytes));
    if (found == SIZE_MAX) {
        return 0;
    }
    const auto offset = static_cast<int>(found);
    if (!text || offset == 0) {
        return offset + 1;
    }
    int position = 2;  // the first byte was one place; the match is the place after the last
    for (int at = 1; at < offset; ++at) {
        position += isContinuation(haystack[at]) ? 0 : 1;
    }
    return position;
}

void linearInstr(sqlite3_context* context, int /*count*/, sqlite3_value** args) {
    const int haystack_type = sqlite3_value_type(args[0]);
    const int needle_type = sqlite3_value_type(args[1]);
    if (haystack_type == SQLITE_NULL || needle_type == SQLITE_NULL) {
        return;
    }
    int haystack_bytes = sqlite3_value_bytes(args[0]);
    int needle_bytes = sqlite3_value_bytes(args[1]);
    if (needle_bytes <= 0) {
        sqlite3_result_int(context, 1);
        return;
    }
    ValueCopies copies;
    const unsigned char* haystack = nullptr;
    const unsigned char* needle = nullptr;
    bool text = true;
    if (haystack_type == SQLITE_BLOB && needle_type == SQLITE_BLOB) {
        haystack = static_cast<const unsigned char*>(sqlite3_value_blob(args[0]));
        needle = static_cast<const unsigned char*>(sqlite3_value_blob(args[1]));
        text = false;
    } else if (haystack_type != SQLITE_BLOB && needle_type != SQLITE_BLOB) {
        haystack = sqlite3_value_text(args[0]);
        needle = sqlite3_value_text(args[1]);
    } else {
        sqlite3_value* haystack_copy = copies.copy(0, args[0]);
        haystack = haystack_copy == nullptr ? nullptr : sqlite3_value_text(haystack_copy);
        if (haystack == nullptr) {
            sqlite3_result_error_nomem(context);
            return;
        }
        haystack_bytes = sqlite3_value_bytes(haystack_copy);
        sqlite3_value* needle_copy = copies.copy(1, args[1]);
        needle = needle_copy == nullptr ? nullptr : sqlite3_value_text(needle_copy);
        if (needle == nullptr) {
            sqlite3_result_error_nomem(context);
            return;
        }
        needle_bytes = sqlite3_value_bytes(needle_copy);
    }
    if (needle == nullptr || (haystack_bytes > 0 && haystack == nullptr)) {
        sqlite3_result_error_nomem(context);
        return;
    }
    sqlite3_result_int(context,
                       instrPosition(haystack, haystack_bytes, needle, needle_bytes, text));
}

// ---- replace --------------------------------------------------------------------------------

// As findFrom. Occurrences that follow each other are common (a character replaced throughout a
// text): one right at `from` is taken here, without a search, at the cost of at most one
// comparison of the pattern per call, which the occurrence before, not overlapping, paid for in
// text consumed.
inline std::size_t nextOccurrence(const unsigned char* text, std::size_t bytes, std::size_t from,
                                  const unsigned char* pattern, std::size_t pattern_bytes) {
    if (from + pattern_bytes <= bytes && text[from] == pattern[0] &&
        (pattern_bytes == 1 || std::memcmp(text + from, pattern, pattern_bytes) == 0)) {
        return from;
    }
    return findFrom(text, bytes, from, pattern, pattern_bytes);
}

// Copies `bytes` bytes: the few between and of replacements without a call.
inline void copyBytes(unsigned char* to, const unsigned char* from, std::size_t bytes) {
    constexpr std::size_t kMostCopiedInPlace = 16;
    if (bytes > kMostCopiedInPlace) {
        std::memcpy(to, from, bytes);
        return;
    }
    for (std::size_t i = 0; i < bytes; ++i) {
        to[i] = from[i];
    }
}

// Replaces the occurrences of the pattern SQLite's replace takes: from the left, none overlapping
// the one before.
void linearReplace(sqlite3_context* context, int /*count*/, sqlite3_value** args) {
    const unsigned char* text = textOf(context, args[0]);
    if (text == nullptr) {
        return;
    }
    const auto text_bytes = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
    const unsigned char* pattern = textOf(context, args[1]);
    if (pattern == nullptr) {
        return;
    }
    if (pattern[0] == 0) {
        // Nothing to replace: the text's value as it came, of its own type (a number stays one).
        sqlite3_result_value(context, args[0]);
        return;
    }
    const auto pattern_bytes = static_cast<std::size_t>(sqlite3_value_bytes(args[1]));
    const unsigned char* replacement = textOf(context, args[2]);
    if (replacement == nullptr) {
        return;
    }
    const auto replacement_bytes = static_cast<std::size_t>(sqlite3_value_bytes(args[2]));
    const auto limit = static_cast<uint64_t>(
        sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1));
    // SQLite asks for the text's length and its terminator first, and past the limit as the
    // replacements lengthen it.
    if (text_bytes + 1 > limit) {
        sqlite3_result_error_toobig(context);
        return;
    }
    // One pass: the result grows as the replacements lengthen it (by doubling, as SQLite's
    // does) and is made in place when they do not.
    const bool lengthens = replacement_bytes > pattern_bytes;
    uint64_t result_bytes = text_bytes;  // the text with the replacements so far
    uint64_t room = text_bytes + 1;
    auto* out = static_cast<unsigned char*>(sqlite3_malloc64(room));
    if (out == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
    }
    std::size_t written = 0;
    std::size_t copied = 0;  // of the text
    for (std::size_t at = findFrom(text, text_bytes, 0, pattern, pattern_bytes); at != SIZE_MAX;
         at = nextOccurrence(text, text_bytes, at + pattern_bytes, pattern, pattern_bytes)) {
        if (lengthens) {
            result_bytes += replacement_bytes - pattern_bytes;
            if (result_bytes > limit) {
                sqlite3_free(out);
                sqlite3_result_error_toobig(context);
                return;
            }
            if (result_bytes + 1 > room) {
                room = std::min(std::max(result_bytes + 1, 2 * room), limit + 1);
                auto* grown = static_cast<unsigned char*>(sqlite3_realloc64(out, room));
                if (grown == nullptr) {
                    sqlite3_free(out);
                    sqlite3_result_error_nomem(context);
                    return;
                }
                out = grown;
            }
        }
        copyBytes(out + written, text + copied, at - copied);
        written += at - copied;
        copyBytes(out + written, replacement, replacement_bytes);
        written += replacement_bytes;
        copied = at + pattern_bytes;
    }
    std::memcpy(out + written, text + copied, text_bytes - copied);
    written += text_bytes - copied;
    out[written] = 0;
    sqlite3_result_text(context, reinterpret_cast<const char*>(out), static_cast<int>(written),
                        sqlite3_free);
}

// ---- trim -----------------------------------------------------------------------------------

// A polynomial hash of byte strings, odd base drawn at start (no request's text can be made to
// collide on purpose), so that a string one byte longer or shorter hashes in one step.
class RollingHash {
  public:
    RollingHash() {
        std::random_device device;
        base_ = ((static_cast<uint64_t>(device()) << 32) ^ device()) | 1;
        inverse_ = base_;
        for (int step = 0; step < 6; ++step) {
            inverse_ *= 2 - base_ * inverse_;  // Newton's step: right to twice as many bits
        }
    }
    uint64_t append(uint64_t hash, unsigned char byte) const { return hash * base_ + byte + 1; }
    uint64_t dropLast(uint64_t hash, unsigned char byte) const {
        return (hash - byte - 1) * inverse_;
    }
    static uint64_t key(uint64_t hash, std::size_t length) {
        return hash ^ (static_cast<uint64_t>(length) * 0x9e3779b97f4a7c15ULL);
    }

  private:
    uint64_t base_ = 1;
    uint64_t inverse_ = 1;
};

const RollingHash& rollingHash() {
    static const RollingHash hash = [] {
        const ServiceMemory kept;
        return RollingHash();
    }();
    return hash;
}

// The characters of trim's second argument as SQLite splits them: a byte below 0xc0 alone, a byte
// from 0xc0 with the continuation bytes after it, up to the first NUL. A string of the text is
// trimmed when it equals one; of several, the first in the argument counts (its length decides
// how far trimming goes).
class TrimCharacters {
  public:
    static constexpr std::size_t kNone = SIZE_MAX;

    TrimCharacters(const unsigned char* set, StopChecks& checks) {
        const RollingHash& hashing = rollingHash();
        for (const unsigned char* at = set; *at != 0;) {
            if (checks.stopped()) {
                throw CallStopped{};
            }
            const unsigned char* begin = at;
            uint64_t hash = hashing.append(0, *at);
            if (*at++ >= 0xc0) {
                while (isContinuation(*at)) {
                    hash = hashing.append(hash, *at++);
                }
            }
            const auto length = static_cast<std::size_t>(at - begin);
            if (indexOf(begin, length, hash) == kNone) {  // else the earlier one counts
                by_key_.emplace(RollingHash::key(hash, length), characters_.size());
                characters_.push_back({begin, length});
                longest_ = std::max(longest_, length);
            }
        }
    }

    bool empty() const { return characters_.empty(); }
    std::size_t longest() const { return longest_; }

    // Where `bytes` (`length` of them, hashing to `hash`) is in the argument's order, or kNone.
    std::size_t indexOf(const unsigned char* bytes, std::size_t length, uint64_t hash) const {
        const auto [first, last] = by_key_.equal_range(RollingHash::key(hash, length));
        for (auto entry = first; entry != last; ++entry) {
            const Character& character = characters_[entry->second];
            if (character.length == length && std::memcmp(character.bytes, bytes, length) == 0) {
                return entry->second;
            }
        }
        return kNone;
    }

  private:
    struct Character {
        const unsigned char* bytes;
        std::size_t length;
    };

    std::vector<Character> characters_;                      // in the argument's order
    std::unordered_multimap<uint64_t, std::size_t> by_key_;  // hash and length -> index
    std::size_t longest_ = 0;
};

// How many bytes trimming takes from the start of `text` (`bytes` long). At a byte from 0xc0 the
// strings looked up are it with each count of the continuation bytes after it, as long as a
// character can be: those runs never overlap, so the text is read about once.
std::size_t trimmedFromStart(const TrimCharacters& set, const unsigned char* text,
                             std::size_t bytes, StopChecks& checks) {
    const RollingHash& hashing = rollingHash();
    std::size_t start = 0;
    while (start < bytes) {
        if (checks.stopped()) {
            throw CallStopped{};
        }
        uint64_t hash = hashing.append(0, text[start]);
        std::size_t best = set.indexOf(text + start, 1, hash);
        std::size_t best_length = 1;
        if (text[start] >= 0xc0) {
            for (std::size_t length = 2; length <= set.longest() && start + length <= bytes &&
                                         isContinuation(text[start + length - 1]);
                 ++length) {
                if (checks.stopped()) {
                    throw CallStopped{};
                }
                hash = hashing.append(hash, text[start + length - 1]);
                const std::size_t index = set.indexOf(text + start, length, hash);
                if (index < best) {
                    best = index;
                    best_length = length;
                }
            }
        }
        if (best == TrimCharacters::kNone) {
            break;
        }
        start += best_length;
    }
    return start;
}

// Where trimming ends the text from its end: `bytes` long, none taken at or below `floor`. The
// strings looked up at the end are its last byte and the character that ends there (a byte from
// 0xc0 and the continuation bytes after it). That character's hash is kept as its continuation
// bytes are trimmed one by one, so the text is read about once.
std::size_t keptFromEnd(const TrimCharacters& set, const unsigned char* text, std::size_t floor,
                        std::size_t bytes, StopChecks& checks) {
    const RollingHash& hashing = rollingHash();
    std::size_t end = bytes;
    bool lead_found = false;  // whether `lead` is where the character ending at `end` starts
    std::size_t lead = 0;
    bool lead_hashed = false;  // whether `lead_hash` is its hash
    uint64_t lead_hash = 0;
    while (end > floor) {
        if (checks.stopped()) {
            throw CallStopped{};
        }
        if (!lead_found) {
            lead = end - 1;
            while (lead > floor && isContinuation(text[lead])) {
                --lead;
            }
            lead_found = true;
            lead_hashed = false;
        }
        const std::size_t lead_length = end - lead;
        const bool whole = lead_length > 1 && text[lead] >= 0xc0 && lead_length <= set.longest();
        if (whole && !lead_hashed) {
            lead_hash = 0;
            for (std::size_t at = lead; at < end; ++at) {
                lead_hash = hashing.append(lead_hash, text[at]);
            }
            lead_hashed = true;
        }
        const std::size_t last = set.indexOf(text + end - 1, 1, hashing.append(0, text[end - 1]));
        const std::size_t character =
            whole ? set.indexOf(text + lead, lead_length, lead_hash) : TrimCharacters::kNone;
        if (last == TrimCharacters::kNone && character == TrimCharacters::kNone) {
            break;
        }
        if (character < last) {
            end = lead;
            lead_found = false;
        } else if (lead_length > 1) {
            // The character ending here now ends a byte sooner.
            if (lead_hashed) {
                lead_hash = hashing.dropLast(lead_hash, text[end - 1]);
            }
            --end;
        } else {
            --end;
            lead_found = false;
        }
    }
    return end;
}

void linearTrim(sqlite3_context* context, int /*count*/, sqlite3_value** args) {
    if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
        return;
    }
    const unsigned char* text = textOf(context, args[0]);
    if (text == nullptr) {
        return;
    }
    const auto bytes = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
    const unsigned char* set_text = textOf(context, args[1]);
    if (set_text == nullptr) {
        return;
    }
    StopChecks checks;
    const TrimCharacters set(set_text, checks);
    std::size_t start = 0;
    std::size_t end = bytes;
    if (!set.empty()) {
        const auto ends = static_cast<int>(reinterpret_cast<intptr_t>(sqlite3_user_data(context)));
        if ((ends & kTrimLeft) != 0) {
            start = trimmedFromStart(set, text, bytes, checks);
        }
        if ((ends & kTrimRight) != 0) {
            end = keptFromEnd(set, text, start, bytes, checks);
        }
    }
    sqlite3_result_text(context, reinterpret_cast<const char*>(text + start),
                        static_cast<int>(end - start), SQLITE_TRANSIENT);
}

// Runs `function`, answering a refusal of its memory, or its stop, as SQLite answers a failed
// allocation (SQLite's frames are not to be unwound).
template <void (*Function)(sqlite3_context*, int, sqlite3_value**)>
void refusalsAsNomem(sqlite3_context* context, int count, sqlite3_value** args) {
    try {
        Function(context, count, args);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    } catch (const CallStopped&) {
        sqlite3_result_error_nomem(context);
    }
}

}  // namespace

bool replaceSlowSqliteTextFunctions(sqlite3* db) {
    using Function = void (*)(sqlite3_context*, int, sqlite3_value**);
    struct Replacement {
        const char* name;
        int arguments;
        Function function;
        intptr_t ends;
    };
    const Replacement replacements[] = {
        {"instr", 2, &refusalsAsNomem<linearInstr>, 0},
        {"replace", 3, &refusalsAsNomem<linearReplace>, 0},
        {"trim", 2, &refusalsAsNomem<linearTrim>, kTrimLeft | kTrimRight},
        {"ltrim", 2, &refusalsAsNomem<linearTrim>, kTrimLeft},
        {"rtrim", 2, &refusalsAsNomem<linearTrim>, kTrimRight},
    };
    for (const Replacement& replacement : replacements) {
        if (sqlite3_create_function_v2(db, replacement.name, replacement.arguments,
                                       SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                       reinterpret_cast<void*>(replacement.ends),
                                       replacement.function, nullptr, nullptr,
                                       nullptr) != SQLITE_OK) {
            return false;
        }
    }
    return true;
}

}  // namespace korvax::data
