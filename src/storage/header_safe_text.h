#pragma once

// Texts that a stored file carries into response headers later (its content type) or that
// describe it beside its bytes (its metadata) must never hold the characters that end a header
// line. Writes are refused before anything is stored, so no stored file can inject a header.

#include <string>

#include "storage/storage_types.h"

namespace korvax::data {

// True when the text holds no CR, LF or NUL.
bool isHeaderSafeText(const std::string& text);

// Empty when the request's content type and every metadata key and value are header-safe;
// otherwise the reason, ready to be the error of a refused write.
std::string headerUnsafeWriteReason(const StorageWriteRequest& request);

}  // namespace korvax::data
