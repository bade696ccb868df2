/*
 * Runs a table of write requests through headerUnsafeWriteReason and compares the returned text
 * with the expected refusal, where an empty text means the request is accepted. Every refused row
 * spoils either the content type or the metadata, never both, so the message shows which check
 * answered.
 */
#include "storage/header_safe_text.h"

#include <string>

#include <gtest/gtest.h>

using korvax::data::headerUnsafeWriteReason;
using korvax::data::StorageWriteRequest;

namespace {

TEST(HeaderSafeText, RefusesWritesWhoseTextsCouldBreakAHeaderLine) {
    struct Case {
        std::string content_type;
        std::string meta_key;
        std::string meta_value;
        std::string expected;
    };
    const std::string kTypeError = "Content type must not contain CR, LF or NUL characters";
    const std::string kMetaError = "Metadata must not contain CR, LF or NUL characters";
    // Tabs pass. The explicit lengths 11 and 3 keep the NUL inside the string; without them it
    // would end at the NUL and look harmless.
    const Case cases[] = {
        {"text/plain", "owner", "ann", ""},
        {"", "", "", ""},
        {"text/plain; charset=utf-8\t", "k", "v\tw", ""},
        {"text/html\r\nSet-Cookie: a=b", "k", "v", kTypeError},
        {"text/html\nX: y", "k", "v", kTypeError},
        {std::string("text/html\0x", 11), "k", "v", kTypeError},
        {"text/plain", "k\r", "v", kMetaError},
        {"text/plain", "k", "line1\nline2", kMetaError},
        {"text/plain", "k", std::string("a\0b", 3), kMetaError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type + " | " + c.meta_key + " | " + c.meta_value);
        StorageWriteRequest request;
        request.content_type = c.content_type;
        if (!c.meta_key.empty()) {
            request.metadata[c.meta_key] = c.meta_value;
        }
        EXPECT_EQ(headerUnsafeWriteReason(request), c.expected);
    }
}

}  // namespace
