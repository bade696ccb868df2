#pragma once

// Which shared SQL data sources a tenant's API keys reach, from the tenant record's "db_access"
// list. Each entry names one source by its id, for queries only, or, with ":rw" after the id, for
// queries and statements (/data/execute); "*" names every source ("*:rw" every one for both).
// An empty list reaches none. Only requests whose tenant an API key named are held to it.

#include <optional>
#include <string>
#include <vector>

namespace korvax::data {

// The suffix that makes an entry read-write.
inline constexpr const char* kDbAccessWriteSuffix = ":rw";
// The entry that names every source.
inline constexpr const char* kDbAccessEverySource = "*";

enum class DbAccessMode { kRead, kWrite };

// Whether `db_access` lets a key of its tenant use `source_id` as `mode` asks. An entry is read
// as "<id>" or "<id>:rw", so a source whose own id ends in ":rw" is named "<id>:rw" with a
// further ":rw" (or through "*").
bool dbAccessAllows(const std::vector<std::string>& db_access, const std::string& source_id,
                    DbAccessMode mode);

// As dbAccessAllows for a request held to `db_access`; a request held to none (no list: no key
// named its tenant) may use every source both ways.
bool requestMayUse(const std::optional<std::vector<std::string>>& db_access,
                   const std::string& source_id, DbAccessMode mode);

}  // namespace korvax::data
