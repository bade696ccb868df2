// Log quotes of stored values: control bytes written as escapes, so a value cannot cut or forge
// a log line; URLs masked first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_text.h"

namespace korvax::data {
namespace {

TEST(LogTextTest, ControlBytesAndBackslashesAreEscapedAndAllElseKept) {
    struct Row {
        std::string text;
        std::string logged;
    };
    const std::vector<Row> rows = {
        {"plain text", "plain text"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"line\nFORGED", "line\\x0aFORGED"},
        {"cr\r\ttab", "cr\\x0d\\x09tab"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {"del\x7f", "del\\x7f"},
        {"back\\x00slash", "back\\\\x00slash"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x80\x8c", "\xc3\xa9t\xc3\xa9 \xe2\x80\x8c"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.logged);
        EXPECT_EQ(logText(row.text), row.logged);
    }
    EXPECT_EQ(loggedUrl(std::string("http://u:SECRET@h.example/a\nb")),
              "http://***@h.example/a\\x0ab");
}

}  // namespace
}  // namespace korvax::data
