#pragma once

#include <string>

namespace korvax::data {

// The file-name form of a tenant or namespace id: plain ids stay as they are; "/", "\", "_",
// "%", NUL and other control bytes become "%XX", and the whole ids "." and ".." become "%2E" and
// "%2E%2E". Injective, and never a path component of its own, so "<tenant>_<namespace>.db"
// always names one file inside the vector directory and no two pairs share one.
std::string escapeVectorId(const std::string& id);

// "<escaped tenant>_<escaped namespace>.db".
std::string vectorDatabaseFileName(const std::string& tenant_id, const std::string& namespace_id);

}  // namespace korvax::data
