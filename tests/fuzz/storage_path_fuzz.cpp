// Tenant-relative paths from requests: whatever they hold, the cleaned path stays in the tree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "storage/storage_paths.h"

namespace {

// Aborts (a finding) when a cleaned path could leave the tenant's tree.
void checkStaysInTree(const std::string& cleaned) {
    if (!cleaned.empty() && cleaned.front() == '/') {
        std::abort();
    }
    size_t start = 0;
    while (start <= cleaned.size()) {
        size_t slash = cleaned.find('/', start);
        if (slash == std::string::npos) {
            slash = cleaned.size();
        }
        const std::string component = cleaned.substr(start, slash - start);
        if (component == "." || component == "..") {
            std::abort();
        }
        start = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvax::data;
    const std::string path(reinterpret_cast<const char*>(data), size);
    const std::string cleaned = sanitizeStoragePath(path);
    checkStaysInTree(cleaned);
    checkStaysInTree(sanitizeStoragePath(cleaned));  // callers may clean a cleaned path again
    if (isSafePathComponent(path) &&
        (path.find('/') != std::string::npos || path == "." || path == "..")) {
        std::abort();
    }
    (void)lastPathComponent(cleaned);
    return 0;
}
