// Log quotes of stored values: control bytes written as escapes, so a value cannot cut or forge
// a log line; URLs masked first.
#include <gtest/gtest.h>

#include <cstdio>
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
        // C1 controls (U+0080..U+009F): a terminal acts on them as on the others.
        {"csi\xc2\x9b"
         "2J",
         "csi\\xc2\\x9b2J"},
        {"nel\xc2\x85", "nel\\xc2\\x85"},
        {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        // Their neighbours are letters and stay; a lone lead byte stays too.
        {"\xc2\xa0nbsp \xc2\xa9", "\xc2\xa0nbsp \xc2\xa9"},
        {"end\xc2", "end\xc2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.logged);
        EXPECT_EQ(logText(row.text), row.logged);
    }
    EXPECT_EQ(loggedUrl(std::string("http://u:SECRET@h.example/a\nb")),
              "http://***@h.example/a\\x0ab");
}

// Every line goes through one writer, which escapes the whole line: a value quoted raw (a peer's
// reply, a file name) cannot cut it or forge another, and the line ends in one new line.
TEST(LogTextTest, WrittenLinesAreEscapedWholeAndEndInOneNewLine) {
    struct Row {
        std::string line;
        std::string written;
    };
    const std::vector<Row> rows = {
        {"[Embedding] plain", "[Embedding] plain\n"},
        {"[Embedding] reply\n[VectorStorage] FORGED",
         "[Embedding] reply\\x0a[VectorStorage] FORGED\n"},
        {"cr\r[VectorStorage] FORGED", "cr\\x0d[VectorStorage] FORGED\n"},
        {"a value ending in a new line\n", "a value ending in a new line\\x0a\n"},
        {"c1\xc2\x9b"
         "2J \xc2\x85next",
         "c1\\xc2\\x9b2J \\xc2\\x85next\n"},
        {"back\\slash \x1b[2J", "back\\\\slash \\x1b[2J\n"},
        {"", "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.written);
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        writeLogLine(file, row.line);
        std::rewind(file);
        std::string written(row.written.size() + 16, '\0');
        written.resize(std::fread(written.data(), 1, written.size(), file));
        std::fclose(file);
        EXPECT_EQ(written, row.written);
    }
}

}  // namespace
}  // namespace korvax::data
