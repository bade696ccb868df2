#pragma once

#include <cstddef>

struct sqlite3;
struct sqlite3_context;
struct sqlite3_value;

namespace korvax::data {

// Characters a replaced LIKE or GLOB compares between two questions whether its statement is to
// stop: a few milliseconds of comparing at most, even where each character compared walks the
// whole of a 1,000-byte pattern, and too rare to show in an ordinary call.
inline constexpr std::size_t kLikeStopCheckCharacters = 64 * 1024;

// What a replaced LIKE or GLOB asks, while it compares, of the statement it runs for: whether the
// statement is to stop (its connection interrupted, its client gone, its time up). `to_stop` may
// be null: only the request's memory account is asked then.
struct SqliteStatementStop {
    bool (*to_stop)(void* subject) = nullptr;
    void* subject = nullptr;
};

// SQLite's like (of two and three arguments) and glob on one connection of users' SQL, replaced by
// functions of the same results that end a call once its statement is to stop.
//
// SQLite's own compare a value with a pattern in one call that neither allocates nor gives the
// statement a step in between, and take as long as the value's length times the pattern's: a
// value of 64 MB against a pattern of 1,000 bytes keeps a core busy for a minute after its client
// left, its time ran out or its memory was refused, and a statement can call one per row. The
// replacements compare as SQLite 3.40 does (the same wildcards, ESCAPE, ASCII-only case folding
// for LIKE, sets and ranges for GLOB, UTF-8 read as SQLite reads it, invalid bytes included, the
// same NULLs, errors and pattern limit, blobs as the linked SQLite takes them) and, every
// kLikeStopCheckCharacters characters compared over the connection's calls, ask whether the
// request's libraries are stopped (accountedRoomFor(0): the call fails for want of memory) and
// whether the statement is to stop (SqliteStatementStop: the call fails as interrupted).
//
// The connection's LIKE keeps the case sensitivity SQLite's own like has when they are put in
// place (PRAGMA case_sensitive_like). That pragma puts SQLite's own like back on the connection:
// replaceOn must be called again after any statement that ran it, or SQLite's own like runs from
// then on.
//
// SQLite narrows an indexed column's range for `col LIKE 'abc%'` and `col GLOB 'abc*'` only with
// its own functions: with these in place such a term is checked row by row.
//
// One per connection, living as long as the connection may call them; used by the one thread
// that uses the connection at a time.
class SqliteLikeFunctions {
  public:
    explicit SqliteLikeFunctions(SqliteStatementStop stop = {});
    SqliteLikeFunctions(const SqliteLikeFunctions&) = delete;
    SqliteLikeFunctions& operator=(const SqliteLikeFunctions&) = delete;

    // Puts the functions in place on `db`, LIKE as case-sensitive as the like on `db` now is
    // (asked of it with one statement). False when they could not be: `db` may then still run
    // SQLite's own.
    bool replaceOn(sqlite3* db);
    // The same, LIKE case-sensitive as `case_sensitive` says.
    bool replaceOn(sqlite3* db, bool case_sensitive);
    // Whether LIKE is case-sensitive as they were last put in place.
    bool caseSensitive() const { return case_sensitive_; }

  private:
    static void like(sqlite3_context* context, int count, sqlite3_value** args);
    static void glob(sqlite3_context* context, int count, sqlite3_value** args);
    // Counts `characters` compared; every kLikeStopCheckCharacters, false when the call is to
    // end (why noted in stopped_for_memory_).
    bool compared(std::size_t characters);
    // Fails the call of `context`, which compared() ended: for want of memory, or interrupted.
    void endStopped(sqlite3_context* context) const;

    friend class PatternComparison;

    const SqliteStatementStop stop_;
    bool case_sensitive_ = false;  // of LIKE, as last put in place
    // Characters left to compare before the next question (across calls: a statement of many
    // short calls is asked as often as one long call).
    std::size_t until_check_ = kLikeStopCheckCharacters;
    bool stopped_for_memory_ = false;  // the last call ended as its request's libraries stopped
};

}  // namespace korvax::data
