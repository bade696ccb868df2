// The JSON form of upload bodies, read without building a document: which bodies are the form,
// what each member gives, and the same answers from a body held in a file.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/upload_form.h"

namespace korvax::data {
namespace {

using json = nlohmann::json;

// One body and what each way of reading it must report. metadata_texts is true only when metadata
// is present and holds nothing but texts.
struct FormCase {
    const char* name;
    std::string body;
    bool is_object;
    std::optional<std::string> data;  // none: no text "data"
    bool metadata_texts;
};

// Reads the body from a file with its "data" decoded into another file, and gives that text
// back in data.text, as the other readings give it.
UploadForm decodedToFile(const std::string& body, uint64_t* most_kept = nullptr) {
    // memfd_create gives a file without a path. After the write its offset stands at the end of
    // the body, and the descriptor is handed on without rewinding.
    const int fd = memfd_create("body", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    uint64_t kept = 0;
    UploadForm form = readUploadFormToFile(fd, UniqueFd(memfd_create("data", MFD_CLOEXEC)),
                                           [&kept](uint64_t bytes) {
                                               // Keeps the highest count reported, so a later,
                                               // smaller one cannot hide the peak. Returning true
                                               // lets the reading go on.
                                               kept = std::max(kept, bytes);
                                               return true;
                                           });
    ::close(fd);
    if (most_kept != nullptr) {
        *most_kept = kept;
    }
    // Decoded data must be in the file alone, with text left empty. It is copied back into text
    // here so that callers can compare all readings in the same way; a form without text "data"
    // skips this.
    if (form.data.in_file) {
        EXPECT_TRUE(form.data.text.empty());
        struct stat info {};
        EXPECT_EQ(::fstat(form.data_file.get(), &info), 0);
        form.data.text.resize(static_cast<size_t>(info.st_size));
        // Reads from offset 0 whatever the descriptor's own offset is, and a short read fails the
        // comparison with the file size.
        EXPECT_EQ(::pread(form.data_file.get(), form.data.text.data(), form.data.text.size(), 0),
                  info.st_size);
    }
    return form;
}

// Reads the body from a file too, but the decoded "data" comes back in memory, so no copying back
// is needed.
UploadForm fromFile(const std::string& body) {
    const int fd = memfd_create("body", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    UploadForm form = readUploadFormFromFile(fd);
    ::close(fd);
    return form;
}

TEST(UploadForm, ReadsTheFormFromMemoryAndFromFilesAlike) {
    // 200 nested arrays, balanced and valid as JSON, so only their depth can be the reason for
    // refusal.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const FormCase cases[] = {
        {"the form", R"({"data":"hello","content_type":"text/plain","metadata":{"k":"v"}})", true,
         "hello", true},
        {"escapes are decoded", R"({"data":"a\"b\u00e9\n"})", true, "a\"b\xc3\xa9\n", false},
        {"a byte order mark and blanks first", "\xEF\xBB\xBF \n{\"data\":\"x\"}", true, "x", false},
        {"the last of a repeated member", R"({"data":"one","data":"two"})", true, "two", false},
        {"data that is no text", R"({"data":5})", true, std::nullopt, false},
        {"metadata holding a number", R"({"data":"x","metadata":{"k":1}})", true, "x", false},
        {"metadata nested", R"({"data":"x","metadata":{"k":{"a":"b"}}})", true, "x", false},
        {"other members skipped, however nested", R"({"pad":[[{"data":"no"}]],"data":"yes"})", true,
         "yes", false},
        {"an array", R"(["data"])", false, std::nullopt, false},
        {"not JSON", R"({"data":"x")", false, std::nullopt, false},
        {"text after the object", R"({"data":"x"} {})", false, std::nullopt, false},
        {"nested too deep", "{\"pad\":" + deep + ",\"data\":\"x\"}", false, std::nullopt, false},
        // What the text of "data" may hold, decoded or refused as the parser does.
        {"every escape", R"({"data":"\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00"})", true,
         std::string("\"\\/\b\f\n\r\t") + std::string(1, '\0') +
             "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         false},
        {"UTF-8 as sent", "{\"data\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\x9f\xbf\"}", true,
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\x9f\xbf", false},
        {"a name written with escapes", R"({"\u0064ata":"x","content_type":"t"})", true, "x",
         false},
        {"data after a nested data", R"({"meta":{"data":"no","x":["data"]},"data":"yes"})", true,
         "yes", false},
        {"data then a number", R"({"data":"x","data":1})", true, std::nullopt, false},
        {"a lone low surrogate", R"({"data":"\udc00"})", false, std::nullopt, false},
        {"a high surrogate alone", R"({"data":"\ud800x"})", false, std::nullopt, false},
        {"an unknown escape", R"({"data":"\q"})", false, std::nullopt, false},
        {"a short \\u", R"({"data":"\u12"})", false, std::nullopt, false},
        {"a control byte", "{\"data\":\"a\tb\"}", false, std::nullopt, false},
        {"an overlong UTF-8 form", "{\"data\":\"\xc0\xaf\"}", false, std::nullopt, false},
        {"an encoded surrogate", "{\"data\":\"\xed\xa0\x80\"}", false, std::nullopt, false},
        {"UTF-8 cut by the quote", "{\"data\":\"\xe2\x82\"}", false, std::nullopt, false},
        {"past U+10FFFF", "{\"data\":\"\xf4\x90\x80\x80\"}", false, std::nullopt, false},
        {"an invalid skipped text", "{\"other\":\"\xff\",\"data\":\"x\"}", false, std::nullopt,
         false},
        {"data cut off", R"({"data":"abc)", false, std::nullopt, false},
    };
    for (const FormCase& c : cases) {
        // Each body goes through all three readers, which must agree: 0 from memory, 1 from a
        // file, 2 from a file with "data" decoded into another.
        for (const int how : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.name) + (how == 2   ? " (decoded to a file)"
                                                : how == 1 ? " (file)"
                                                           : " (memory)"));
            const UploadForm form = how == 2   ? decodedToFile(c.body)
                                    : how == 1 ? fromFile(c.body)
                                               : readUploadForm(c.body);
            EXPECT_EQ(form.is_object, c.is_object);
            EXPECT_EQ(form.data.is_text, c.data.has_value());
            if (c.data) {
                EXPECT_EQ(form.data.text, *c.data);
            }
            // Both flags are joined, so a body without metadata counts as false whatever
            // metadata_texts holds.
            EXPECT_EQ(form.metadata_present && form.metadata_texts, c.metadata_texts);
        }
    }
}

TEST(UploadForm, DataDecodedToAFileKeepsOnlyTheTextsTheFormGives) {
    // A large "data" and a large member the form never looks at cost nothing kept; the texts
    // it gives are charged as they are read.
    const std::string big(3 * 1024 * 1024, 'd');
    // The body carries two texts of 3 MiB each. Keeping either one would pass the 512 KiB bound
    // below about six times over.
    uint64_t kept = 0;
    const UploadForm form = decodedToFile(
        json{{"data", big}, {"junk", big}, {"content_type", "text/plain"}}.dump(), &kept);
    ASSERT_TRUE(form.is_object);
    EXPECT_TRUE(form.data.in_file);
    // Compared inside EXPECT_TRUE, since a failing EXPECT_EQ would print both 3 MiB texts.
    EXPECT_TRUE(form.data.text == big);
    EXPECT_EQ(form.content_type.text, "text/plain");
    EXPECT_LT(kept, 512u * 1024) << "neither data nor the skipped member were kept";
    uint64_t kept_metadata = 0;
    const UploadForm with_metadata =
        decodedToFile(json{{"data", "x"}, {"metadata", {{"k", big}}}}.dump(), &kept_metadata);
    EXPECT_TRUE(with_metadata.metadata_texts);
    // At least the size of the text, not exactly it, which leaves room for other bytes being
    // charged.
    EXPECT_GE(kept_metadata, big.size()) << "a text the form gives is charged";
    // A charge refused ends the reading.
    const int fd = memfd_create("body", MFD_CLOEXEC);
    const std::string body = json{{"data", "x"}, {"content_type", big}}.dump();
    ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    // The body is a valid form, so the refused charge is the only cause for is_object being false;
    // memory_refused tells this apart from a malformed body.
    const UploadForm refused = readUploadFormToFile(fd, UniqueFd(memfd_create("data", MFD_CLOEXEC)),
                                                    [](uint64_t) { return false; });
    ::close(fd);
    EXPECT_TRUE(refused.memory_refused);
    EXPECT_FALSE(refused.is_object);
}

TEST(UploadForm, OnlyBodiesThatOpenAnObjectAreCandidates) {
    // Only the opening counts: a lone brace passes although the object never closes. The 10000
    // blanks put the brace far into the body, where a look at just the first 4096 bytes would miss
    // it.
    const struct {
        std::string body;
        bool opens;
    } cases[] = {
        {"{}", true},   {" \t\r\n{", true}, {"\xEF\xBB\xBF{", true},
        {"[1]", false}, {"", false},        {std::string(10000, ' ') + "{", true},
        {"x{", false},
    };
    for (const auto& c : cases) {
        // Cuts the trace so that the long blank body does not flood it; substr(0, 20) is also
        // valid on an empty string.
        SCOPED_TRACE(c.body.substr(0, 20));
        EXPECT_EQ(startsAsJsonObject(c.body), c.opens);
        const int fd = memfd_create("body", MFD_CLOEXEC);
        ASSERT_EQ(::write(fd, c.body.data(), c.body.size()), static_cast<ssize_t>(c.body.size()));
        EXPECT_EQ(fileStartsAsJsonObject(fd), c.opens);
        ::close(fd);
    }
}

}  // namespace
}  // namespace korvax::data
