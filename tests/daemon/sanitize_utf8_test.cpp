/*
 * Pins sanitize_utf8 as a byte-level repair that copies structurally whole sequences and turns
 * each byte outside one into a single "?".
 */
#include <gtest/gtest.h>

#include "daemon/sanitize_utf8.h"

namespace korvax::data {
namespace {

TEST(SanitizeUtf8, ReplacesEachBrokenByteAndKeepsWellFormedSequences) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Only the bad byte is replaced: C3 followed by "A" gives "?A", so the letter is not
    // swallowed. The NUL row passes its length, 3, since a plain literal would end at the NUL.
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii", "hello", "hello"},
        {"two-byte kept, 0xFF replaced",
         "a\xC3\xA9\xFF"
         "b",
         "a\xC3\xA9?b"},
        {"three-byte cut off: one ? per byte", "\xE2\x82", "??"},
        {"three-byte whole", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"four-byte whole", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"lone continuation byte", "\x80x", "?x"},
        {"lead with wrong continuation: next byte examined afresh",
         "\xC3"
         "A",
         "?A"},
        {"0xF8 and above replaced", "\xF8\xFE\xFF", "???"},
        {"overlong form passes (structure only)", "\xC0\x80", "\xC0\x80"},
        {"encoded surrogate passes", "\xED\xA0\x80", "\xED\xA0\x80"},
        {"NUL byte kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string clean = sanitize_utf8(c.input);
        EXPECT_EQ(clean, c.expected);
        // One "?" per byte can't lengthen the text; a three-byte U+FFFD in place of a lone 0xFF
        // would.
        EXPECT_LE(clean.size(), c.input.size());
    }
}

}  // namespace
}  // namespace korvax::data
