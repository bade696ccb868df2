#pragma once

#include <string>

namespace korvax::data {

// Replaces every byte that does not start a structurally complete UTF-8 sequence by "?", one
// "?" per rejected byte; the next byte is then examined afresh. Only the lead/continuation bit
// patterns are checked (overlong forms and surrogates pass). Never longer than its input.
std::string sanitize_utf8(const std::string& text);

}  // namespace korvax::data
