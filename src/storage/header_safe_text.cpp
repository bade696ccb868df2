/*
 * Checks the content type first and then each metadata pair, stopping at the first text with a
 * forbidden character and returning a fixed sentence that says which part failed.
 */
#include "storage/header_safe_text.h"

namespace korvax::data {

namespace {
constexpr char kHeaderBreakingChars[] = {'\r', '\n', '\0'};
}  // namespace

bool isHeaderSafeText(const std::string& text) {
    // The explicit length keeps NUL in the searched set instead of ending it there.
    return text.find_first_of(kHeaderBreakingChars, 0, sizeof(kHeaderBreakingChars)) ==
           std::string::npos;
}

std::string headerUnsafeWriteReason(const StorageWriteRequest& request) {
    if (!isHeaderSafeText(request.content_type)) {
        return "Content type must not contain CR, LF or NUL characters";
    }
    for (const auto& [key, value] : request.metadata) {
        if (!isHeaderSafeText(key) || !isHeaderSafeText(value)) {
            return "Metadata must not contain CR, LF or NUL characters";
        }
    }
    return "";
}

}  // namespace korvax::data
