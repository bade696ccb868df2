/*
 * Checks ids that name stored documents and draws fresh ones; the only state is the replacement
 * source, which its setter and getter reach under one mutex.
 */
#include "agents/document_ids.h"

#include <mutex>

#include "common/resource_ids.h"

namespace korvax::data {
namespace {

// Guards replacement_source.
std::mutex source_mutex;
RandomIdSource replacement_source;

}  // namespace

bool isUsableDocumentId(const std::string& id) {
    if (id.find('\0') != std::string::npos) {
        return false;  // the file system would see only the text before it
    }
    size_t start = 0;
    // One component that is neither empty nor dots is enough. For "./.." both are passed over,
    // start becomes 5, beyond the size of 4, and the loop ends.
    while (start <= id.size()) {
        size_t end = id.find('/', start);
        if (end == std::string::npos) {
            end = id.size();
        }
        const std::string component = id.substr(start, end - start);
        if (!component.empty() && component != "." && component != "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string documentIdWriteProblem(const std::string& id, const std::string& invalid_message,
                                   size_t limit) {
    if (!isUsableDocumentId(id)) {
        return invalid_message;
    }
    // Read back through a request path, which refuses control bytes: refused here by that rule.
    if (std::string control = recordIdControlProblem(invalid_message, id); !control.empty()) {
        return control;
    }
    return recordIdLengthProblem(invalid_message, id, limit);
}

std::optional<std::string> drawUnusedId(const std::string& prefix, const RandomIdSource& source,
                                        const std::function<bool(const std::string&)>& taken) {
    for (int draw = 0; draw < kMaxGeneratedIdDraws; ++draw) {
        // `source` must hold a callable, since calling an empty std::function throws; an empty
        // result of documentIdSource() cannot be passed on as it is.
        const std::string id = prefix + source().substr(0, kGeneratedIdChars);
        if (!taken(id)) {
            return id;
        }
    }
    return std::nullopt;
}

void setDocumentIdSource(RandomIdSource source) {
    std::lock_guard<std::mutex> lock(source_mutex);
    replacement_source = std::move(source);
}

RandomIdSource documentIdSource() {
    std::lock_guard<std::mutex> lock(source_mutex);
    // Returns a copy made under the lock, so the caller runs it without the mutex and a later
    // replacement leaves it unchanged.
    return replacement_source;
}

}  // namespace korvax::data
