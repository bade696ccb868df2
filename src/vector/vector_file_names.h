#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvax::data {

// The file-name form of a tenant or namespace id: plain ids stay as they are; "/", "\", "_",
// "%", NUL and other control bytes become "%XX", and the whole ids "." and ".." become "%2E" and
// "%2E%2E". Injective, and never a path component of its own, so "<tenant>_<namespace>.db"
// always names one file inside the vector directory and no two pairs share one.
std::string escapeVectorId(const std::string& id);

// "<escaped tenant>_<escaped namespace>.db".
std::string vectorDatabaseFileName(const std::string& tenant_id, const std::string& namespace_id);

// A tenant and namespace pair.
struct VectorPair {
    std::string tenant_id;
    std::string namespace_id;
};

// The name an earlier build gave the pair's database: both ids joined with "_" unescaped. Only
// where that differs from vectorDatabaseFileName and is still one plain file name (ids whose
// only escaped byte is "_"); nothing otherwise. Several pairs may share one such name.
std::optional<std::string> earlierVectorDatabaseFileName(const std::string& tenant_id,
                                                         const std::string& namespace_id);

// Every pair whose earlier-build name (earlierVectorDatabaseFileName) `file_name` is: one per "_"
// of its name that splits it into two non-empty ids, in the order of those "_". More than one
// when the ids' own "_" leave the owner unknown (`a_b_c.db` is tenant "a" with namespace "b_c"
// or tenant "a_b" with "c"); none for a name of today or one no earlier build wrote.
std::vector<VectorPair> earlierVectorPairsOfFileName(const std::string& file_name);

// The pair whose database file `file_name` is (the inverse of vectorDatabaseFileName), or
// nothing when no pair has that file name: a name without ".db", with other than one "_", or
// whose parts are not exactly what escapeVectorId writes ("%41" for "A", a bad escape).
std::optional<VectorPair> vectorPairOfFileName(const std::string& file_name);

}  // namespace korvax::data
