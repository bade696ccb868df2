#pragma once

// What the document parser says of a text it refuses, for tests that hold a reader of the same
// text to the same message.

#include <exception>
#include <string>

#include "common/bounded_json.h"

namespace korvax::data {

// The message parseBoundedJson throws for `text`; empty when it parses.
inline std::string parserRefusalOf(const std::string& text) {
    try {
        (void)parseBoundedJson(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

}  // namespace korvax::data
