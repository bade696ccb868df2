#pragma once

// SQLite's own allocations charged to the request whose statement makes them, as operator new's
// are (see memory_account.h): a statement whose values, sorts or temporary tables pass the
// request's share fails with SQLite's "out of memory" at that allocation, and the request is
// answered 413 or 503 for its budget. Outside a request (a database opened at start, a pooled
// connection's upkeep under ServiceMemory) nothing is counted. Header-only, so each program that
// links SQLite takes it without a new dependency.

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>

#include "common/memory_account.h"

namespace korvax::data {

namespace detail {

// The C library's chunks, which malloc_usable_size tells: a multiple of kMallocChunkAlignment
// bytes, at least kSmallestMallocChunk, kMallocChunkOverhead of them its own.
inline constexpr int kMallocChunkAlignment = 16;
inline constexpr int kMallocChunkOverhead = 8;
inline constexpr int kSmallestMallocChunk = 32;

inline void* sqliteMalloc(int bytes) {
    return accountedMalloc(static_cast<std::size_t>(bytes));
}

inline void sqliteFree(void* block) {
    accountedFree(block);
}

inline void* sqliteRealloc(void* block, int bytes) {
    return accountedRealloc(block, static_cast<std::size_t>(bytes));
}

inline int sqliteSize(void* block) {
    return static_cast<int>(malloc_usable_size(block));
}

// What malloc makes of `bytes` (SQLite asks no more than 2 GiB less 256 bytes): never less, so
// that SQLite, which keeps a block whose size this answers as it is, never keeps one too small
// (a sanitizer's allocator rounds less).
inline int sqliteRoundup(int bytes) {
    const int chunk =
        std::max(kSmallestMallocChunk, (bytes + kMallocChunkOverhead + kMallocChunkAlignment - 1) &
                                           -kMallocChunkAlignment);
    return chunk - kMallocChunkOverhead;
}

inline int sqliteMemoryInit(void* /*unused*/) {
    return SQLITE_OK;
}

inline void sqliteMemoryShutdown(void* /*unused*/) {}

}  // namespace detail

// Gives SQLite the allocator above, turns off its own count of memory (a lock around every
// allocation of the process's SQLite, read by nothing here) and starts SQLite, so that its own
// lasting structures are allocated now, for no request. Call at the start of main, before
// anything opens a database: false when SQLite had started already (its allocations then stay
// uncounted).
inline bool chargeSqliteMemoryToRequests() {
    static const sqlite3_mem_methods kMethods = {
        &detail::sqliteMalloc,         &detail::sqliteFree,
        &detail::sqliteRealloc,        &detail::sqliteSize,
        &detail::sqliteRoundup,        &detail::sqliteMemoryInit,
        &detail::sqliteMemoryShutdown, nullptr};
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods) == SQLITE_OK &&
           sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK &&
           sqlite3_initialize() == SQLITE_OK;
}

}  // namespace korvax::data
