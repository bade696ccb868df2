// The streaming writer of stored JSON documents: byte for byte what the stored forms of a parsed
// document are (compact dump, the storage service's indented documents), the same errors as the
// document parser, and the same result read from a file as from memory.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../storage/capped_memory_limit.h"
#include "common/bounded_json.h"
#include "common/canonical_json.h"
#include "common/freed_memory.h"
#include "common/memory_account.h"
#include "common/peer_gone.h"
#include "long_json_strings.h"
#include "parser_refusal.h"
#include "storage/document_text.h"

namespace korvax::data {
namespace {

struct Written {
    std::string compact;
    std::string stored;
};

Written expectedFor(const std::string& text) {
    const nlohmann::json document = parseBoundedJson(text);
    return {document.dump(), documentText(document)};
}

Written writtenFor(const std::string& text) {
    return {canonicalJsonText(text, JsonLayout{}), canonicalJsonText(text, kStoredDocumentLayout)};
}

// An object of `count` members named in descending order, some names escaped, some repeated,
// long enough that names cross the pieces of the writer's buffer.
std::string manyMembers(int count) {
    std::string text = "{";
    for (int i = count; i > 0; --i) {
        text += (i < count ? "," : "") + std::string("\"name number ") + std::to_string(i % 4000) +
                (i % 7 == 0 ? "\\n\"" : "\"") + ":[" + std::to_string(i) + ",{\"b\":1,\"a\":2}]";
    }
    return text + "}";
}

// Documents of every shape the stored forms meet.
std::vector<std::pair<const char*, std::string>> documentCases() {
    return {
        {"many members, names across the buffer's pieces", manyMembers(6000)},
        {"many members inside an object", "{\"z\":" + manyMembers(3000) + ",\"a\":1}"},
        {"repeated and unsorted names",
         R"({"z":1,"k":1,"k":2,"a":{"y":[1,{"c":0,"b":1}],"x":null}})"},
        {"a repeated name whose values are objects", R"({"a":{"x":1},"b":2,"a":{"y":2}})"},
        {"a repeated name already in order", R"({"a":1,"a":2})"},
        {"sorted names stay", R"({"a":1,"b":[{"c":2,"d":{}}],"e":"f"})"},
        {"empty containers", R"([{}, [], {"a":[]}, [[]], {"b":{}}])"},
        {"empty top-level object", "{}"},
        {"empty top-level array", "[]"},
        {"nested beyond the indented levels",
         R"({"b":{"d":{"f":{"h":{"j":{"l":1,"k":[1,{"z":0,"y":1}]}}}}},"a":[[[[[1,2],{"q":1,"p":2}]]]]})"},
        {"names and strings that need escapes",
         "{\"\\u0001x\":\"a\\\"b\\\\c\\n\\t\\u001f\\u007f \xc3\xa9 \xf0\x9f\x98\x80\",\"\\\"\":1,"
         "\"\\/\":\"\\/\",\"\\u00e9\":\"\\ud83d\\ude00\"}"},
        {"names ordered by their bytes",
         "{\"\xc3\xa9\":1,\"z\":2,\"Z\":3,\"\":4,\"a\\u0000\":5,\"a\":6}"},
        {"numbers as the parser reads them",
         "[1.0, -0.0, 1e5, -1e-400, 12345678901234567890, -9223372036854775808, 0.1, "
         "3.141592653589793, 1.5e300, 0, -0, 18446744073709551616, 2.50]"},
        {"literals", "[true,false,null]"},
        {"a top-level string", "\"s\\n\""},
        {"a top-level number", " 5 "},
        {"a top-level null", "null"},
        {"blank runs between tokens",
         "{\n" + std::string(1000, ' ') + "\"b\" :\t1 ,\r\n \"a\":[ 1 , 2 ]}"},
        {"an array of objects with unsorted names",
         R"([{"b":1,"a":2},{"d":[{"f":1,"e":2}],"c":3},{"x":{"z":1,"y":{"w":1,"v":2}}}])"},
    };
}

// The writer keeps an open object's text in a ChunkedText: a text of any size holds at most a
// quarter of its bytes (or one small piece) unused, also just past a power of two, where pieces
// that doubled held nearly twice the text (a 129 KB document took 252 KiB).
TEST(CanonicalJsonTest, ChunkedTextHoldsLittleMoreThanItsBytes) {
    const size_t sizes[] = {1,      4096,   4097,    65537,   128903,  131073,
                            262145, 600000, 1048577, 1100000, 3000000, 8388609};
    const std::string piece(1000, 'c');
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        ChunkedText text;
        for (size_t left = size; left > 0;) {
            const size_t n = std::min(left, piece.size());
            text.append(piece.data(), n);
            left -= n;
        }
        ASSERT_EQ(text.size(), size);
        EXPECT_LE(text.room(), size + std::max<size_t>(size / 4, 4096));
        EXPECT_EQ(text.release(), std::string(size, 'c'));
    }
}

// A figure of /proc/self/status in bytes, by its label ("VmHWM:"); -1 when unknown.
long long statusBytes(const std::string& label) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, label.size(), label) == 0) {
            return std::stoll(line.substr(label.size())) * 1024;
        }
    }
    return -1;
}

// A large stored text (a vector batch's metadata of megabytes) is copied out of its pieces as
// they are given back. Pieces under the allocator's direct-block size stay resident in its arena
// once freed, so the copy grew beside all of them: the pieces' pages are now given back as each
// is copied, and the peak grows by about one piece, not by the text.
TEST(CanonicalJsonTest, ReleasedTextIsNotLeftResidentBesideItsCopy) {
#ifdef KQ_SANITIZER_ALLOCATOR
    GTEST_SKIP() << "a sanitizer's allocator keeps and pads freed blocks its own way";
#endif
    tuneAllocator();  // the daemon's allocator settings
    constexpr size_t kTextBytes = 3 * 1024 * 1024;
    const std::string piece(4096, 'm');
    ChunkedText text;
    while (text.size() < kTextBytes) {
        text.append(piece);
    }
    // The peak is measured from here ("5" resets VmHWM to the present size).
    ASSERT_TRUE(static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"));
    const long long before = statusBytes("VmHWM:");
    ASSERT_GT(before, 0);
    const std::string copy = text.release();
    const long long grown = statusBytes("VmHWM:") - before;
    EXPECT_EQ(copy, std::string(kTextBytes, 'm'));
    EXPECT_LT(grown, static_cast<long long>(kTextBytes / 2));
}

TEST(CanonicalJsonTest, WritesWhatTheParsedDocumentDumpsTo) {
    for (const auto& [name, text] : documentCases()) {
        SCOPED_TRACE(name);
        const Written expected = expectedFor(text);
        const Written written = writtenFor(text);
        EXPECT_EQ(written.compact, expected.compact);
        EXPECT_EQ(written.stored, expected.stored);
    }
}

// Random documents with names in any order, some repeated, at any depth.
std::string randomValue(std::mt19937& random, int depth) {
    const auto pick = [&random](int n) { return static_cast<int>(random() % n); };
    const int kind = depth > 6 ? pick(4) : pick(7);
    switch (kind) {
        case 0:
            return std::to_string(pick(1000) - 500);
        case 1:
            return std::to_string(pick(1000)) + "." + std::to_string(pick(100)) + "e" +
                   std::to_string(pick(10) - 5);
        case 2:
            return "\"s" + std::to_string(pick(50)) + (pick(5) == 0 ? "\\n\\u0002\"" : "\"");
        case 3:
            return pick(2) == 0 ? "null" : "true";
        case 4:
        case 5: {
            std::string text = "{";
            const int members = pick(7);
            for (int i = 0; i < members; ++i) {
                text += (i > 0 ? "," : "") + std::string("\"k") + std::to_string(pick(6)) +
                        "\":" + randomValue(random, depth + 1);
            }
            return text + "}";
        }
        default: {
            std::string text = "[";
            const int elements = pick(5);
            for (int i = 0; i < elements; ++i) {
                text += (i > 0 ? "," : "") + randomValue(random, depth + 1);
            }
            return text + "]";
        }
    }
}

TEST(CanonicalJsonTest, WritesRandomDocumentsAsTheirParsedFormsDump) {
    std::mt19937 random(68);
    for (int i = 0; i < 2000; ++i) {
        const std::string text = randomValue(random, 0);
        SCOPED_TRACE(text);
        const Written expected = expectedFor(text);
        const Written written = writtenFor(text);
        ASSERT_EQ(written.compact, expected.compact);
        ASSERT_EQ(written.stored, expected.stored);
    }
}

TEST(CanonicalJsonTest, RefusesWhatTheDocumentParserRefusesWithItsMessage) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a member without a value", R"({"a":})"},
        {"an array cut off", "[1,2"},
        {"nothing", ""},
        {"text after the value", R"({"a":1}x)"},
        {"a number beyond a double", "[1E400]"},
        {"bytes that are not UTF-8 in a string", "[\"\xff\"]"},
        {"nested too deep",
         std::string(kMaxJsonNestingDepth + 1, '[') + std::string(kMaxJsonNestingDepth + 1, ']')},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const std::string expected = parserRefusalOf(text);
        ASSERT_FALSE(expected.empty());
        JsonInput input(text.data(), text.size());
        TextJsonSink sink;
        const CanonicalPass pass = writeCanonicalJson(input, sink, JsonLayout{});
        EXPECT_EQ(pass.status, 400);
        EXPECT_EQ(pass.error, expected);
    }
}

// A sink that takes a set number of bytes, then refuses.
class FullSink : public JsonSink {
  public:
    explicit FullSink(size_t room) : room_(room) {}
    bool write(const char* /*data*/, size_t size) override {
        if (size > room_) {
            return false;
        }
        room_ -= size;
        return true;
    }

  private:
    size_t room_;
};

TEST(CanonicalJsonTest, ReadsFromAFileAsFromMemoryAndReportsASinkThatRefuses) {
    // Longer than several reads, with strings and numbers across the read boundaries, objects
    // whose names come in reverse, and a long run of blanks.
    std::string text = "[";
    for (int i = 0; i < 12000; ++i) {
        text += (i > 0 ? "," : "") + std::string("{\"z\":\"value ") + std::to_string(i) +
                "\",\"a\":" + std::to_string(i * 7) + "}";
        if (i == 8000) {
            text += std::string(5000, ' ');
        }
    }
    text += "]";
    char name[] = "/tmp/canonical-json-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));

    JsonInput from_file(fd);
    TextJsonSink sink;
    const CanonicalPass pass = writeCanonicalJson(from_file, sink, JsonLayout{});
    EXPECT_EQ(pass.status, 0) << pass.error;
    EXPECT_EQ(sink.text(), expectedFor(text).compact);

    JsonInput again(fd);
    FullSink full(1000);
    const CanonicalPass refused = writeCanonicalJson(again, full, JsonLayout{});
    EXPECT_EQ(refused.status, 500);
    ::close(fd);
}

// Long strings read beside the parser from a file or from memory are written byte for byte as
// the parsed document dumps them, in both layouts; a text the parser
// refuses inside such a string is refused with the parser's own message (that string reaches
// the parser), and one refused after it is refused with the strings read aside counted, so the
// caller can read it again for the parser's place of the fault.
TEST(CanonicalJsonTest, LongStringsReadAsideAreWrittenAsTheParsedDocumentDumps) {
    for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {R"({"z":1,"doc":)", R"(,"a":[1]})"}, {"[[", "]]"}}) {
        for (const std::string& text : longJsonStringTexts(before, after)) {
            SCOPED_TRACE(text.substr(0, 40) + " ... " + text.substr(text.size() - 40));
            char name[] = "/tmp/canonical-long-XXXXXX";
            const int fd = ::mkstemp(name);
            ASSERT_GE(fd, 0);
            ::unlink(name);
            ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            const std::string refusal = parserRefusalOf(text);
            for (const JsonLayout layout : {JsonLayout{}, kStoredDocumentLayout}) {
                size_t read_aside_from_file = 0;
                for (const bool from_file : {true, false}) {
                    SCOPED_TRACE(from_file ? "from its file" : "from memory");
                    std::optional<JsonInput> input;
                    if (from_file) {
                        input.emplace(fd);
                    } else {
                        input.emplace(text.data(), text.size());
                    }
                    input->readLongStringsAside(kLongJsonStringBytes);
                    TextJsonSink sink;
                    const CanonicalPass pass = writeCanonicalJson(*input, sink, layout);
                    // The same strings are read aside wherever the text is.
                    if (from_file) {
                        read_aside_from_file = input->longStringsReadAside();
                    } else {
                        EXPECT_EQ(input->longStringsReadAside(), read_aside_from_file);
                    }
                    if (refusal.empty()) {
                        EXPECT_EQ(pass.status, 0) << pass.error;
                        const Written expected = expectedFor(text);
                        EXPECT_EQ(sink.text(),
                                  layout.indent == 0 ? expected.compact : expected.stored);
                    } else if (input->longStringsReadAside() == 0) {
                        EXPECT_EQ(pass.status, 400);
                        EXPECT_EQ(pass.error, refusal);
                    } else {
                        EXPECT_EQ(pass.status, 400);
                    }
                }
            }
            ::close(fd);
        }
    }
}

// A sort file in a file of its own, its room `room` bytes, sorting in runs of `run_bytes`; it
// records the most its file held and what it holds now.
class TestSpill : public JsonSpill {
  public:
    explicit TestSpill(size_t run_bytes, uint64_t room = UINT64_MAX, bool openable = true)
        : run_bytes_(run_bytes), room_(room), openable_(openable) {}
    int openFile() override {
        if (!openable_) {
            errno = EMFILE;
            return -1;
        }
        char name[] = "/tmp/canonical-spill-XXXXXX";
        const int fd = ::mkstemp(name);
        ::unlink(name);
        return fd;
    }
    bool reserve(uint64_t total_bytes) override {
        if (total_bytes > room_) {
            return false;
        }
        held_ = total_bytes;
        most_ = std::max(most_, total_bytes);
        return true;
    }
    size_t runBytes() const override { return run_bytes_; }
    uint64_t most() const { return most_; }
    uint64_t held() const { return held_; }

  private:
    size_t run_bytes_;
    uint64_t room_;
    bool openable_;
    uint64_t most_ = 0;
    uint64_t held_ = 0;
};

Written spilledFor(const std::string& text, size_t run_bytes, uint64_t* spilled) {
    Written written;
    for (const JsonLayout layout : {JsonLayout{}, kStoredDocumentLayout}) {
        TestSpill spill(run_bytes);
        JsonInput input(text.data(), text.size());
        TextJsonSink sink;
        const CanonicalPass pass = writeCanonicalJson(input, sink, layout, &spill);
        EXPECT_EQ(pass.status, 0) << pass.error;
        EXPECT_EQ(spill.held(), 0u) << "the sort file's room is given back";
        *spilled = std::max(*spilled, spill.most());
        (layout.indent == 0 ? written.compact : written.stored) = std::move(sink.text());
    }
    return written;
}

// Objects whose members pass the spill's run size are sorted in runs in its file and merged:
// byte for byte what sorting them in memory writes, at every size of run (a run of one member,
// runs that split repeated names, escaped names and nested objects that are sorted in runs
// themselves), and the file's room given back after.
TEST(CanonicalJsonTest, ObjectsSortedInRunsInAFileAreWrittenAsInMemory) {
    std::vector<std::pair<const char*, std::string>> cases = documentCases();
    cases.emplace_back("members in ascending order", R"({"a":1,"b":{"c":[1,2],"d":3},"e":4})");
    cases.emplace_back("many object members, names repeated", [] {
        std::string text = "{";
        for (int i = 20000; i > 0; --i) {
            text += (i < 20000 ? "," : "") + std::string("\"k") + std::to_string(i % 7000) +
                    "\":{\"v\":" + std::to_string(i % 10) + "}";
        }
        return text + "}";
    }());
    for (const size_t run_bytes : {size_t{1}, size_t{64}, size_t{4096}}) {
        for (const auto& [name, text] : cases) {
            SCOPED_TRACE(std::string(name) + ", runs of " + std::to_string(run_bytes) + " bytes");
            const Written expected = expectedFor(text);
            uint64_t spilled = 0;
            const Written written = spilledFor(text, run_bytes, &spilled);
            EXPECT_EQ(written.compact, expected.compact);
            EXPECT_EQ(written.stored, expected.stored);
        }
    }
    uint64_t spilled = 0;
    (void)spilledFor(manyMembers(6000), 4096, &spilled);
    EXPECT_GT(spilled, 0u) << "the members went to the file";

    std::mt19937 random(68);
    for (int i = 0; i < 2000; ++i) {
        const std::string text = randomValue(random, 0);
        SCOPED_TRACE(text);
        const Written expected = expectedFor(text);
        const Written written = spilledFor(text, 1 + i % 40, &spilled);
        ASSERT_EQ(written.compact, expected.compact);
        ASSERT_EQ(written.stored, expected.stored);
    }
}

// A sort file that cannot be made or is refused room ends the pass with a 500 naming why, and
// its room is given back.
TEST(CanonicalJsonTest, ASortFileWithoutRoomEndsThePass) {
    const std::string text = manyMembers(2000);
    struct Case {
        const char* what;
        uint64_t room;
        bool openable;
    };
    const Case cases[] = {
        {"no file", UINT64_MAX, false},
        {"no room", 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSpill spill(256, c.room, c.openable);
        JsonInput input(text.data(), text.size());
        TextJsonSink sink;
        const CanonicalPass pass = writeCanonicalJson(input, sink, JsonLayout{}, &spill);
        EXPECT_EQ(pass.status, 500);
        EXPECT_FALSE(pass.error.empty());
        EXPECT_EQ(spill.held(), 0u);
    }
}

// A sink in a file of its own that takes back what it was given, as a stored document's file and
// an answer do; it counts the times it dropped bytes.
class TakeBackSink : public JsonSink {
  public:
    TakeBackSink() {
        char name[] = "/tmp/canonical-sink-XXXXXX";
        fd_ = ::mkstemp(name);
        ::unlink(name);
    }
    ~TakeBackSink() override { ::close(fd_); }
    TakeBackSink(const TakeBackSink&) = delete;
    TakeBackSink& operator=(const TakeBackSink&) = delete;
    bool write(const char* data, size_t size) override {
        if (::pwrite(fd_, data, size, static_cast<off_t>(size_)) != static_cast<ssize_t>(size)) {
            return false;
        }
        size_ += size;
        return true;
    }
    bool takesBack() const override { return true; }
    uint64_t writtenBytes() const override { return size_; }
    bool readBack(uint64_t offset, char* data, size_t size) override {
        return offset + size <= size_ &&
               ::pread(fd_, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    }
    bool dropFrom(uint64_t offset) override {
        ++drops_;
        size_ = std::min(size_, offset);
        return ::ftruncate(fd_, static_cast<off_t>(size_)) == 0;
    }
    std::string text() const {
        std::string text(size_, '\0');
        EXPECT_EQ(::pread(fd_, text.data(), size_, 0), static_cast<ssize_t>(size_));
        return text;
    }
    int drops() const { return drops_; }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    uint64_t size_ = 0;
    int drops_ = 0;
};

// `count` rows of a table as one array, the shape of a task's output.
std::string rowsArray(int count) {
    std::string text = "[";
    for (int i = 1; i <= count; ++i) {
        text +=
            (i > 1 ? ", " : "") + std::string("{\"id\": ") + std::to_string(i) + ", \"ok\": true}";
    }
    return text + "]";
}

// An object of `count` members named in ascending order ("k0000000", ...), from `first` on.
std::string ascendingMembers(int first, int count) {
    std::string text;
    char name[16];
    for (int i = first; i < first + count; ++i) {
        std::snprintf(name, sizeof name, "k%07d", i);
        text += (i > first ? "," : "") + std::string("\"") + name +
                "\":{\"v\":" + std::to_string(i) + ",\"w\":[1.5,\"x\"]}";
    }
    return text;
}

std::string fileHolding(const std::string& text, int* fd) {
    char name[] = "/tmp/canonical-text-XXXXXX";
    *fd = ::mkstemp(name);
    ::unlink(name);
    EXPECT_EQ(::write(*fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return text;
}

// An object whose names come in ascending order is sent on to a sink that takes back while it
// is read; a name that breaks the order later (at the end, in the middle, a repeated one, after
// a long string or a nested object, in an array's next object) takes it back and sorts it with
// the rest. Either way the text is byte for byte the parsed document's dump, in both layouts,
// read from memory or from a file (long strings read aside), sorted in memory or in runs.
TEST(CanonicalJsonTest, MembersSentOnInOrderAndTakenBackAreWrittenAsTheParsedDocumentDumps) {
    const std::string rows = rowsArray(5000);
    const std::string many = ascendingMembers(0, 3000);
    const std::string long_string = "\"" + std::string(100000, 'm') + "\\n\\u00e9\"";
    struct Case {
        const char* what;
        std::string text;
        bool taken_back;
    };
    const std::vector<Case> cases = {
        {"one member holding rows", "{\"rows\": " + rows + "}", false},
        {"many members in order", "{" + many + "}", false},
        {"rows, then a name before them", "{\"rows\": " + rows + ", \"a\": 1}", true},
        {"rows, then the same name again", "{\"rows\": " + rows + ", \"rows\": 2}", true},
        {"many members, then one before them", "{" + many + ",\"a\":[1,{\"z\":1,\"y\":2}]}", true},
        {"many members, one out of order among them, more after",
         "{" + ascendingMembers(0, 1500) + ",\"k0000700\":0," + ascendingMembers(1500, 1500) + "}",
         true},
        {"a long string, then a name before it", "{\"b\": " + long_string + ", \"a\": 1}", true},
        {"a long string in order", "{\"a\": 1, \"b\": " + long_string + "}", false},
        {"escaped names, numbers of every kind, then a name out of order",
         "{\"\\\"q\": [1.5, -0.0, 1e300, 12345678901234567890, -7, 0.1, " + rows +
             "], \"\\u00e9\\n\": \"x\\ty\", \"a\": null}",
         true},
        {"a nested object spanning the sends, then a name before all",
         "{\"a\": " + rows + ", \"b\": {\"y\": " + rows + ", \"x\": {\"d\": 1, \"c\": 2}}, " +
             "\"0\": []}",
         true},
        {"an array of objects: one taken back, one sent on",
         "[{\"z\": " + rows + ", \"a\": 1}, {\"a\": " + rows + ", \"b\": 2}]", true},
    };
    for (const Case& c : cases) {
        const Written expected = expectedFor(c.text);
        int fd = -1;
        fileHolding(c.text, &fd);
        for (const bool from_file : {false, true}) {
            for (const size_t run_bytes : {size_t{0}, size_t{4096}}) {
                for (const JsonLayout layout : {JsonLayout{}, kStoredDocumentLayout}) {
                    SCOPED_TRACE(std::string(c.what) + (from_file ? ", from a file" : "") +
                                 (run_bytes > 0 ? ", sorted in runs" : "") +
                                 (layout.indent > 0 ? ", indented" : ""));
                    TestSpill spill(run_bytes);
                    TakeBackSink sink;
                    JsonInput memory(c.text.data(), c.text.size());
                    JsonInput file(fd);
                    file.readLongStringsAside(kLongJsonStringBytes);
                    const CanonicalPass pass = writeCanonicalJson(
                        from_file ? file : memory, sink, layout, run_bytes > 0 ? &spill : nullptr);
                    ASSERT_EQ(pass.status, 0) << pass.error;
                    EXPECT_EQ(sink.text(), layout.indent == 0 ? expected.compact : expected.stored);
                    // An object already sorted in runs is not sent on, so not taken back.
                    EXPECT_TRUE(sink.drops() == 0 || c.taken_back);
                    if (run_bytes == 0) {
                        EXPECT_EQ(sink.drops() > 0, c.taken_back);
                    }
                    EXPECT_EQ(spill.held(), 0u);
                    // The same into a text in memory, sent on in small pieces.
                    TestSpill text_spill(run_bytes);
                    JsonInput memory_again(c.text.data(), c.text.size());
                    JsonInput file_again(fd);
                    file_again.readLongStringsAside(kLongJsonStringBytes);
                    JsonInput& again = from_file ? file_again : memory_again;
                    DocumentTextSink text(again);
                    const CanonicalPass text_pass = writeCanonicalJson(
                        again, text, layout, run_bytes > 0 ? &text_spill : nullptr);
                    ASSERT_EQ(text_pass.status, 0) << text_pass.error;
                    EXPECT_EQ(text.text(), layout.indent == 0 ? expected.compact : expected.stored);
                }
            }
        }
        ::close(fd);
    }
    std::mt19937 random(75);
    for (int i = 0; i < 300; ++i) {
        // Members in any order after a long one, so what precedes a name out of order was sent.
        std::string text = "{\"m\":" + rows;
        const int members = static_cast<int>(random() % 6);
        for (int k = 0; k < members; ++k) {
            text += std::string(",\"") + (random() % 2 == 0 ? "k" : "n") +
                    std::to_string(random() % 4) + "\":" + randomValue(random, 1);
        }
        text += "}";
        SCOPED_TRACE(text.substr(rows.size()));
        const Written expected = expectedFor(text);
        TakeBackSink sink;
        JsonInput input(text.data(), text.size());
        ASSERT_EQ(writeCanonicalJson(input, sink, JsonLayout{}).status, 0);
        ASSERT_EQ(sink.text(), expected.compact);
    }
}

// A document written to a text in memory (a small request body's stored form) is held about
// once: its members go to the text as they come while in order, into room made for the size the
// text is on course for (it was held in the writer's buffer and again in the text, twice, and a
// text that doubles would hold up to three times).
TEST(CanonicalJsonTest, ADocumentWrittenToATextInMemoryIsHeldAboutOnce) {
    constexpr int64_t kMiB = 1024 * 1024;
    const std::string rows = "{\"rows\": " + rowsArray(300000) + "}";
    const std::pair<const char*, JsonLayout> cases[] = {
        {"compact", JsonLayout{}},
        {"indented", kStoredDocumentLayout},
    };
    for (const auto& [what, layout] : cases) {
        SCOPED_TRACE(what);
        auto account = std::make_shared<MemoryAccount>(std::make_unique<CappedLimit>(256 * kMiB));
        std::string written;
        {
            const MemoryAccountScope scope(account);
            JsonInput input(rows.data(), rows.size());
            DocumentTextSink sink(input);
            const CanonicalPass pass = writeCanonicalJson(input, sink, layout);
            settleThreadMemory();
            EXPECT_EQ(pass.status, 0) << pass.error;
            EXPECT_LT(account->peak(), static_cast<int64_t>(sink.text().size()) * 3 / 2);
            written = std::move(sink.text());
        }
        const Written expected = expectedFor(rows);
        EXPECT_EQ(written, layout.indent == 0 ? expected.compact : expected.stored);
    }
}

// The stored form of `text`, read from a file with its long strings read aside (in `form`, where
// given) into a sink that takes back, under a request's account; the most the account held in
// `peak`.
std::string writtenFromFile(const std::string& text, const JsonShownForm* form, int64_t* peak) {
    constexpr int64_t kMiB = 1024 * 1024;
    int fd = -1;
    fileHolding(text, &fd);
    auto account = std::make_shared<MemoryAccount>(std::make_unique<CappedLimit>(64 * kMiB));
    std::string written;
    {
        const MemoryAccountScope scope(account);
        TakeBackSink sink;
        JsonInput input(fd);
        input.readLongStringsAside(kLongJsonStringBytes);
        const CanonicalPass pass = writeCanonicalJson(input, sink, JsonLayout{}, nullptr, form);
        settleThreadMemory();
        EXPECT_EQ(pass.status, 0) << pass.error;
        *peak = account->peak();
        written = sink.text();
    }
    ::close(fd);
    return written;
}

// What the writer holds of a document read from a file in its stored order, for a sink that takes
// back: a piece, not the document (it held the whole document until its end: 8 MB of rows, a
// string of 8 MB).
TEST(CanonicalJsonTest, ADocumentInOrderIsHeldAPieceAtATime) {
    constexpr int64_t kMiB = 1024 * 1024;
    const std::pair<const char*, std::string> cases[] = {
        {"8 MB of rows in one member", "{\"rows\": " + rowsArray(300000) + "}"},
        {"a string of 8 MB", "{\"a\": 1, \"doc\": \"" + std::string(8 * kMiB, 'm') + "\"}"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        int64_t peak = 0;
        EXPECT_EQ(writtenFromFile(text, nullptr, &peak), expectedFor(text).compact);
        EXPECT_LT(peak, 2 * kMiB);
    }
}

// A document shown in a form (an object only, one member's string rewritten) holds its long
// strings a piece at a time as the stored form does, and shows what the parsed document shows
// with the same change: only the string a form rewrites is held whole (it held every long
// string whole, and the parser's copies of it besides).
TEST(CanonicalJsonTest, LongStringsPassAShownFormAPieceAtATime) {
    constexpr int64_t kMiB = 1024 * 1024;
    const std::string long_text(8 * kMiB, 'm');
    JsonShownForm form;
    form.object_only = true;
    form.outer_string =
        JsonShownForm::StringRewrite{{"url"}, [](const std::string& /*name*/, std::string& value) {
                                         value = "<" + std::to_string(value.size()) + ">";
                                     }};
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
        int64_t most_held;  // of the request's memory
    };
    const Case cases[] = {
        {"a long string of a member the form leaves",
         R"({"a":{"url":"v"},"doc":")" + long_text + R"(","url":"u"})",
         R"({"a":{"url":"v"},"doc":")" + long_text + R"(","url":"<1>"})", 2 * kMiB},
        {"in an array", R"({"doc":[")" + long_text + R"("],"url":"u"})",
         R"({"doc":[")" + long_text + R"("],"url":"<1>"})", 2 * kMiB},
        {"a long string the form rewrites", R"({"url":")" + long_text + R"("})",
         R"({"url":"<8388608>"})", 3 * 8 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t peak = 0;
        const std::string written = writtenFromFile(c.text, &form, &peak);
        EXPECT_TRUE(written == c.shown) << written.substr(0, 100);
        EXPECT_LT(peak, c.most_held);
    }
}

// Members a form sets take the place of those stored under their names (whatever their values,
// a name repeated), or are added, in the stored order: what the parsed document with the same
// members set dumps to; a document in order with a long string is still held a piece at a time.
TEST(CanonicalJsonTest, MembersAFormSetsReplaceTheStoredOnes) {
    constexpr int64_t kMiB = 1024 * 1024;
    JsonShownForm form;
    form.outer_members = {{"enabled", "true"}, {"status", R"("enabled")"}};
    const std::string long_text(8 * kMiB, 'm');
    const std::string texts[] = {
        "{}",
        R"({"id":"a"})",
        R"({"enabled":false,"id":"a","status":"disabled"})",
        R"({"status":{"enabled":[1,{"status":2}]},"a":[{"enabled":0}],"enabled":null,"z":1})",
        R"({"enabled":1,"enabled":[2],"x":{"status":3},"status":4,"status":"s"})",
        R"({"zz":1,"aa":2,"status":[[]],"mm":{"b":1,"a":2}})",
        R"({"id":"big","x":")" + long_text + R"("})",
        R"({"enabled":")" + long_text + R"(","id":"big"})",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        nlohmann::json expected = parseBoundedJson(text);
        expected["enabled"] = true;
        expected["status"] = "enabled";
        int64_t peak = 0;
        EXPECT_TRUE(writtenFromFile(text, &form, &peak) == expected.dump());
        EXPECT_LT(peak, 2 * kMiB);
    }
    // Any other document is refused, as not an object.
    for (const std::string text : {"[1]", "\"s\"", "null"}) {
        JsonInput input(text.data(), text.size());
        TextJsonSink sink;
        const CanonicalPass pass = writeCanonicalJson(input, sink, JsonLayout{}, nullptr, &form);
        EXPECT_EQ(pass.status, 400) << text;
        EXPECT_EQ(pass.error, kJsonNotAnObject);
    }
}

// A pass whose client has gone stops at the next asking of its stop check, while it reads the
// text or while it merges the runs of its sort file, instead of running to its end for nobody:
// it reports the stop, has read at most one check's bytes more, and has closed its sort file and
// given its room back. While the client stays, the same pass writes the whole text.
TEST(CanonicalJsonTest, APassStopsOnceItsClientHasGone) {
    // Members in descending order, so that all of them are sorted in runs in the file and merged
    // once the text has been read.
    std::string text = "{";
    char name[32];
    for (int i = 400000; i > 0; --i) {
        std::snprintf(name, sizeof name, "member %07d", i);
        text += (i < 400000 ? "," : "") + std::string("\"") + name + "\":[" + std::to_string(i) +
                ",true]";
    }
    text += "}";
    ASSERT_GT(text.size(), 8 * kPassStopCheckBytes);
    const std::string expected = expectedFor(text).compact;
    enum class Leaves { kNever, kAtFirstCheck, kOnceTheTextIsRead };
    struct Case {
        const char* what;
        Leaves leaves;
    };
    const Case cases[] = {
        {"the client stays", Leaves::kNever},
        {"the client has gone while the text is read", Leaves::kAtFirstCheck},
        {"the client has gone while the runs are merged", Leaves::kOnceTheTextIsRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int text_fd = -1;
        fileHolding(text, &text_fd);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        const int daemon_end = ends[0];
        int client_end = ends[1];
        JsonInput input(text_fd);
        TestSpill spill(256 * 1024);
        TextJsonSink sink;
        int checks = 0;
        int checks_when_gone = 0;
        // The check a request's pass is given, with the client leaving where the case says.
        const auto client_gone = [&] {
            ++checks;
            const bool leaves =
                c.leaves == Leaves::kAtFirstCheck ||
                (c.leaves == Leaves::kOnceTheTextIsRead && input.bytesRead() == input.size());
            if (leaves && client_end >= 0) {
                ::close(client_end);
                client_end = -1;
                checks_when_gone = checks;
            }
            return peerHasGone(daemon_end);
        };
        const CanonicalPass pass =
            writeCanonicalJson(input, sink, JsonLayout{}, &spill, nullptr, client_gone);
        EXPECT_EQ(spill.held(), 0u) << "the sort file's room is given back";
        if (c.leaves == Leaves::kNever) {
            EXPECT_EQ(pass.status, 0) << pass.error;
            EXPECT_FALSE(pass.stopped);
            EXPECT_EQ(sink.text(), expected);
            EXPECT_GT(checks, 8) << "asked as the text and the runs were read";
        } else {
            ASSERT_GT(checks_when_gone, 0) << "the client left";
            EXPECT_TRUE(pass.stopped);
            EXPECT_EQ(pass.status, 500);
            EXPECT_EQ(pass.error, kJsonPassStopped);
            // Stopped at the check that found the client gone, having written at most what one
            // check's reading brings.
            EXPECT_EQ(checks, checks_when_gone);
            EXPECT_LE(sink.text().size(), kPassStopCheckBytes);
            if (c.leaves == Leaves::kAtFirstCheck) {
                EXPECT_LE(input.bytesRead(), kPassStopCheckBytes + kJsonFileReadBytes);
            } else {
                EXPECT_EQ(input.bytesRead(), input.size());
            }
        }
        if (client_end >= 0) {
            ::close(client_end);
        }
        ::close(daemon_end);
        ::close(text_fd);
    }
}

}  // namespace
}  // namespace korvax::data
