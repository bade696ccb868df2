#pragma once

// Path rules shared by every storage backend and by the storage service.

#include <string>

namespace korvax::data {

// Sanitises a tenant-relative path: leading "/" removed, "." and ".." components dropped (not
// resolved), a trailing "/" dropped, empty middle components kept. The result never starts with
// "/" and never holds a "." or ".." component, so it cannot climb out of the tenant's tree.
std::string sanitizeStoragePath(const std::string& path);

// True when the text can name exactly one directory entry: not empty, not "." or "..", and free
// of "/", "\\" and NUL. Tenant ids, swarm ids, task ids and artifact names must pass it before
// they become part of a path.
bool isSafePathComponent(const std::string& text);

// True when the text is valid UTF-8, the only names a JSON answer can carry unchanged. Paths
// and ids that are not are refused before anything is made under them.
bool isValidUtf8(const std::string& text);

// The last component of a path as the standard filesystem path type gives it ("a.txt" for
// "docs/a.txt", the empty string for "docs/").
std::string lastPathComponent(const std::string& path);

}  // namespace korvax::data
