#pragma once

// Files the end-to-end tests lay out before a daemon reads them.

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>

namespace kq_test {

// A file of `bytes` bytes of 'x' at `path` (written a MiB at a time).
inline bool writeFileOfSize(const std::string& path, size_t bytes) {
    std::ofstream file(path, std::ios::binary);
    const std::string block(1024 * 1024, 'x');
    for (size_t written = 0; written < bytes && file; written += block.size()) {
        file.write(block.data(),
                   static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
    }
    return static_cast<bool>(file);
}

// A SQLite database at `path` made by `sql` (by default one empty table t).
inline bool makeDatabase(const std::string& path, const char* sql = "CREATE TABLE t(x)") {
    sqlite3* db = nullptr;
    const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

}  // namespace kq_test
